/*
 * Serves read-only HTTP, one request per connection. A single thread runs the sockets: it accepts,
 * reads the request head, picks a handler by path and writes the answer, while a fixed pool of
 * workers runs the handlers and posts their answers back. A connection's phase tells late timer
 * and socket callbacks whether they still apply. Lists of connections that may be closed early let
 * a new one in when a limit is reached. Handlers and assets must be registered before Start, since
 * the socket thread reads those tables without a lock.
 */
#include "tools/web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zkmweb {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr char kDefaultAddress[] = "127.0.0.1";
constexpr char kIndexPath[] = "/index.html";
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
// Twelve digits reach 999999999999, which a 64-bit long holds, so std::stol stays in range there.
constexpr std::size_t kIntDigitsMax = 12;
// A request target longer than this is answered 414 (it must fit in the
// request bytes too).
constexpr std::size_t kTargetMax = 8192;
// After the answer, what the client still sends (a body it announced, say)
// is read and dropped for a while, so that closing does not reset the
// connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 65536;
constexpr auto kLinger = std::chrono::seconds(1);
// Accepting waits this long when the process has no descriptor left and no
// connection can make room.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The page's own files only: no inline script, nothing from elsewhere.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
// Written at once, without waiting, to a connection turned away.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nX-Content-Type-Options: "
    "nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
// Sent when the time for the head is up after part of a request has arrived.
constexpr std::string_view kTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nX-Content-Type-Options: nosniff\r\nCache-Control: "
    "no-store\r\nConnection: close\r\n\r\n";

// One answer, ready to be written.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
  const Asset* asset = nullptr;  // the body instead, for a file of the page
  std::string allow;             // for 405
  bool retryAfter = false;       // for 503

  // The view points into this Answer or into the asset, so it holds only while the Answer stays in
  // place and unchanged.
  std::string_view Body() const {
    return asset ? std::string_view(reinterpret_cast<const char*>(asset->data), asset->size) : body;
  }
};

Answer ErrorAnswer(int status, const std::string& text) {
  Answer a;
  a.status = status;
  a.contentType = kJsonType;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw, and this
  // text can quote what the client sent.
  a.body = nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return a;
}

Answer TextAnswer(int status, const char* text) {
  Answer a;
  a.status = status;
  a.contentType = kTextType;
  a.body = text;
  return a;
}

Answer BusyAnswer() {
  Answer a;
  a.status = 503;
  a.retryAfter = true;
  return a;
}

std::string Head(const Answer& a) {
  // A status outside 100..599, which a thrown HttpError could carry, goes out as 500 so that the
  // status line keeps three digits.
  const int status = a.status >= 100 && a.status <= 599 ? a.status : 500;
  std::string h = "HTTP/1.1 " + std::to_string(status) + " ";
  const beast::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  if (!a.contentType.empty()) h += "Content-Type: " + a.contentType + "\r\n";
  // The body is counted for a HEAD request too, although Send then leaves the body itself out.
  h += "Content-Length: " + std::to_string(a.Body().size()) + "\r\n";
  h += "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
  if (a.asset) h += std::string("Content-Security-Policy: ") + kContentSecurityPolicy + "\r\n";
  if (!a.allow.empty()) h += "Allow: " + a.allow + "\r\n";
  if (a.retryAfter) h += "Retry-After: 1\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded (a '%' not followed by two hex digits stays as it is).
std::string Decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // %2F gives 2 * 16 + 15 = 47, a '/'. Both digits are skipped, so a decoded '%' is not
        // decoded a second time.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

// Splits at '&' and '=' before decoding, so an encoded %26 or %3D stays inside its value. "a=1&&b"
// gives a = "1" and b = "": empty pieces are skipped, and a name without '=' gets an empty value.
// Repeated names are all kept, for Query::Int to refuse.
std::multimap<std::string, std::string> ParseQuery(std::string_view text) {
  std::multimap<std::string, std::string> params;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    params.emplace(Decode(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1), true));
  }
  return params;
}

// Keeps a program executed from this process from inheriting the socket, which would hold the port
// or the connection open.
void CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Half the soft limit on open files: the rest of the program keeps the other half.
std::size_t DescriptorShare() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // A limit of 1024 gives 512; a limit of 1 would give 0 and is raised to 1.
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur / 2));
}

}  // namespace

// Takes digits only, so a sign, a space or an empty text is refused. With min 1 and max 100, "50"
// returns 50, "101" and "-5" throw BadRequest, and a missing name returns fallback without a range
// check.
long Query::Int(const std::string& name, long fallback, long min, long max) const {
  const auto count = params_.count(name);
  if (count == 0) return fallback;
  if (count > 1) throw BadRequest(name + ": given more than once");
  const std::string& text = params_.find(name)->second;
  const std::string shown = text.size() > 32 ? text.substr(0, 32) + "..." : text;
  bool digits = !text.empty() && text.size() <= kIntDigitsMax;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw BadRequest(name + ": not a whole number: \"" + shown + "\"");
  const long value = std::stol(text);
  if (value < min || value > max) {
    throw BadRequest(name + ": " + text + " is outside " + std::to_string(min) + ".." + std::to_string(max));
  }
  return value;
}

bool ParseListenAddress(const std::string& text, std::string& address, int& port, std::string& error) {
  const std::size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? kDefaultAddress : text.substr(0, colon);
  const std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    error = "not a dotted IPv4 address: \"" + host + "\"";
    return false;
  }
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  // The five-digit cap is tested first and keeps std::stoi in range: 99999 is parsed and then
  // refused.
  if (!ok || std::stoi(digits) > 65535) {
    error = "not a port number 0..65535: \"" + digits + "\"";
    return false;
  }
  address = host;
  port = std::stoi(digits);
  return true;
}

// One thread runs every socket: accepting, reading request heads, writing
// answers. A complete request for a handler goes to the workers; its answer
// comes back to that thread to be written. Everything below but the workers'
// queue is touched on that thread only.
class Server::Impl {
 public:
  class Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;
  using Waiting = std::list<Connection*>;

  explicit Impl(const ServerLimits& limits) : limits_(limits) {}

  std::map<std::string, JsonHandler> json;
  std::map<std::string, std::pair<TextHandler, std::string>> text;
  std::vector<std::pair<std::string, ItemJsonHandler>> items;
  std::map<std::string, const Asset*> assets;

  bool Listen(const std::string& address, int port, std::string& error);
  int Port() const { return port_; }
  void Run();
  void Stop();

 private:
  // Connections that may be closed to make room: those still waiting for
  // their request head, and those done but for the client's last bytes.
  struct Client {
    std::size_t open = 0;
    Waiting waiting;  // oldest first
  };

  // A fixed set of threads running handlers, and the complete requests
  // waiting for one of them. Each answer, or what the handler threw, goes
  // back to the socket thread.
  class Workers {
   public:
    struct Job {
      ConnectionPtr connection;
      std::function<Answer()> work;
    };
    using Deliver = std::function<void(ConnectionPtr, std::optional<Answer>)>;

    void Start(std::size_t threads, std::size_t queued, Deliver deliver) {
      stopping_ = false;
      // With 4 threads and 16 queued, 20 jobs may be in hand and the 21st is refused.
      capacity_ = threads + queued;
      deliver_ = std::move(deliver);
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    // False when every worker is busy and the queue is full.
    bool Offer(Job job) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || inHand_ >= capacity_) return false;
      ++inHand_;
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return true;
    }
    // The requests still waiting are closed unanswered; the running ones end.
    void Stop() {
      std::deque<Job> dropped;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Taken out under the lock but delivered after it, so deliver_ does not run with the mutex
        // held.
        dropped.swap(jobs_);
        inHand_ -= dropped.size();
      }
      wake_.notify_all();
      for (Job& job : dropped) deliver_(std::move(job.connection), std::nullopt);
      // Waits for a running handler however long it takes. A handler must not call Stop, because
      // its thread would then join itself.
      for (std::thread& t : threads_) t.join();
      threads_.clear();
    }

   private:
    void Work() {
      for (;;) {
        Job job;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          // Empty here means stopping: Stop has taken the waiting jobs, and Offer accepts no more.
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        std::optional<Answer> answer;
        try {
          answer = job.work();
        } catch (const HttpError& e) {
          answer = ErrorAnswer(e.Status(), e.what());
        } catch (const std::exception&) {
          answer = ErrorAnswer(500, "internal error");
        }
        deliver_(std::move(job.connection), std::move(answer));
        // What the handler captured is released outside the lock and before the slot is given
        // back.
        job.work = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        --inHand_;
      }
    }

    std::size_t capacity_ = 0;
    std::size_t inHand_ = 0;  // running and waiting
    Deliver deliver_;
    std::vector<std::thread> threads_;
    std::deque<Job> jobs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
  };

  void Accept();
  void Admit(tcp::socket socket);
  bool MakeRoom(Waiting& waiting);
  void Dispatch(const ConnectionPtr& c);
  void Deliver(ConnectionPtr c, std::optional<Answer> answer);
  void Shutdown();
  void Forget(Connection& c);
  void Wait(Connection& c);
  void StopWaiting(Connection& c);

  const ServerLimits limits_;
  std::size_t maxConnections_ = 0;
  std::size_t maxPerClient_ = 0;
  std::chrono::seconds headTime_{0};
  int port_ = 0;
  bool stopping_ = false;

  // The context first: what follows holds sockets and timers of it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer acceptRetry_{io_};
  std::list<ConnectionPtr> open_;
  std::unordered_map<std::uint32_t, Client> clients_;
  Waiting waiting_;  // of every client, oldest first
  // Shared by the lingering connections: its content is overwritten and not looked at.
  std::array<char, 4096> discard_{};
  Workers workers_;
};

class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection moves only forward through these and may skip some, as when a bad head leads from
  // Head straight to Writing. Closed is final. Callbacks compare the phase with the one they
  // belong to and do nothing if it has changed.
  enum class Phase { Head, Handling, Writing, Lingering, Closed };

  // The buffer may grow to requestBytes and no further, so an oversized head fails with
  // buffer_overflow or header_limit, which OnHead answers alike.
  Connection(Impl& server, tcp::socket socket, std::uint32_t client)
      : client(client),
        server_(server),
        socket_(std::move(socket)),
        timer_(server.io_),
        buffer_(server.limits_.requestBytes) {}

  Phase phase = Phase::Head;
  const std::uint32_t client;
  std::list<ConnectionPtr>::iterator openAt;
  bool waiting = false;
  Waiting::iterator waitingAt, clientWaitingAt;
  bool headOnly = false;

  void ReadHead() {
    phase = Phase::Head;
    // Until its head is complete the connection stays in the waiting lists, where a newcomer may
    // push it out.
    server_.Wait(*this);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.limits_.requestBytes, UINT32_MAX)));
    parser_->body_limit(UINT64_MAX);  // never read: only the head is
    // Armed once for the whole head, so a client sending a byte at a time does not gain more time.
    Arm(server_.headTime_, Phase::Head, [](Connection& c) {
      // Someone who sent part of a request learns why it ends; a connection
      // opened ahead of need and never used is closed without a word.
      if (c.buffer_.size() > 0) c.Blurt(kTimeout);
      c.Close();
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
  }

  const http::request_parser<http::empty_body>::value_type& Request() const { return parser_->get(); }

  // Turned away without waiting: a short answer if the socket takes it now.
  void Shed() {
    if (phase == Phase::Head) Blurt(kBusy);
    Close();
  }

  void Send(Answer answer, bool linger) {
    phase = Phase::Writing;
    linger_ = linger;
    // Moved into members before the buffers are built, because async_write only refers to these
    // bytes and they must stay in place until it completes.
    answer_ = std::move(answer);
    head_ = Head(answer_);
    // One deadline covers the whole write, so a client that stops reading is dropped after
    // writeSeconds.
    Arm(std::chrono::seconds(server_.limits_.writeSeconds), Phase::Writing, [](Connection& c) { c.Close(); });
    const std::array<asio::const_buffer, 2> parts = {
        asio::buffer(head_),
        headOnly ? asio::const_buffer() : asio::buffer(answer_.Body().data(), answer_.Body().size())};
    asio::async_write(socket_, parts, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase != Phase::Writing) return;
      // While stopping, lingering is skipped, so that the socket thread can end with the last
      // answer.
      if (ec || !self->linger_ || self->server_.stopping_) return self->Close();
      self->Linger();
    });
  }

  // The phase changes first, so callbacks cancelled below find Closed and a second call returns at
  // once. Forget drops the shared_ptr held in open_, so the caller must hold one of its own.
  void Close() {
    if (phase == Phase::Closed) return;
    phase = Phase::Closed;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_.Forget(*this);
  }

 private:
  // A new expiry cancels the previous wait, so a connection has one deadline at a time. The phase
  // test covers a wait that had expired and was already queued when the phase moved on.
  template <class Expired>
  void Arm(std::chrono::steady_clock::duration after, Phase in, Expired expired) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), in, expired](error_code ec) {
      if (!ec && self->phase == in) expired(*self);
    });
  }

  // Non-blocking, so a full send buffer cannot stall the socket thread. The text may then be cut
  // or lost; both callers close the connection right after.
  void Blurt(std::string_view text) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.write_some(asio::buffer(text.data(), text.size()), ignored);
  }

  void OnHead(error_code ec) {
    if (phase != Phase::Head) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Fail(431, "request head larger than " + std::to_string(server_.limits_.requestBytes) + " bytes");
    }
    // The HTTP parser's errors share this category, while socket errors have others. A client that
    // closes before or within its head, seen as end_of_stream or partial_message, gets no answer.
    static const boost::system::error_category& kParseErrors =
        http::make_error_code(http::error::bad_method).category();
    if (ec && ec.category() == kParseErrors && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Fail(400, "not an HTTP request");
    }
    if (ec) return Close();
    server_.StopWaiting(*this);
    // The head timer is still armed but does nothing once the phase has changed, so a running
    // handler has no deadline here.
    phase = Phase::Handling;
    server_.Dispatch(shared_from_this());
  }

  void Fail(int status, const std::string& text) {
    server_.StopWaiting(*this);
    Send(ErrorAnswer(status, text), false);
  }

  void Linger() {
    phase = Phase::Lingering;
    error_code ignored;
    // Closing only the sending side tells the client that the answer is complete, while its own
    // bytes can still be read.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    server_.Wait(*this);
    Arm(kLinger, Phase::Lingering, [](Connection& c) { c.Close(); });
    Drain();
  }

  // Keeps one read pending at a time, until the client closes, the kLinger timer fires or more
  // than kLingerBytes have come in all.
  void Drain() {
    socket_.async_read_some(asio::buffer(server_.discard_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->phase != Phase::Lingering) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->Close();
      self->Drain();
    });
  }

  Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  Answer answer_;
  std::string head_;
  bool linger_ = false;
  std::size_t lingered_ = 0;
};

bool Server::Impl::Listen(const std::string& address, int port, std::string& error) {
  const std::string where = address + ":" + std::to_string(port);
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    error = "cannot listen on " + where + ": not a dotted IPv4 address";
    return false;
  }
  if (port < 0 || port > 65535) {
    error = "cannot listen on " + where + ": not a port number 0..65535";
    return false;
  }
  const tcp::endpoint endpoint(asio::ip::make_address_v4(address), static_cast<unsigned short>(port));
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Only address reuse: a second server on the same port must fail to bind,
  // not share the port.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where + ": " + ec.message();
    error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  CloseOnExec(acceptor_.native_handle());
  // With port 0 the system picks the port; this reads back the real one.
  port_ = acceptor_.local_endpoint(ec).port();

  maxConnections_ = std::max<std::size_t>(1, std::min(limits_.connections, DescriptorShare()));
  const std::size_t workers = std::max<std::size_t>(1, limits_.workers);
  // With no client limit set, one client gets as many connections as the pool takes jobs: 4
  // workers and 16 queued give 20.
  maxPerClient_ = limits_.clientConnections != 0 ? limits_.clientConnections : workers + limits_.queued;
  headTime_ = std::chrono::seconds(std::max(0, std::min(limits_.headSeconds, limits_.requestSeconds)));
  stopping_ = false;  // serving again after a Stop
  io_.restart();
  // Keeps run() from returning while nothing is pending; Stop removes it.
  busy_.emplace(io_.get_executor());
  workers_.Start(workers, limits_.queued,
                 [this](ConnectionPtr c, std::optional<Answer> answer) { Deliver(std::move(c), std::move(answer)); });
  Accept();
  return true;
}

void Server::Impl::Run() {
  for (;;) {
    try {
      // After an exception run() may be entered again without a restart. It returns normally once
      // busy_ is gone and no work is left.
      io_.run();
      return;
    } catch (const std::exception&) {
      // A failed allocation in one connection's handler: the others go on.
    }
  }
}

// The order matters. Shutdown ends accepting and the idle connections, then the pool waits for
// running handlers, whose answers are posted to io_. busy_ goes last, so that those posts still
// find the context running.
void Server::Impl::Stop() {
  asio::post(io_, [this] { Shutdown(); });
  workers_.Stop();
  // Every request is answered or closed now; the thread ends with the last
  // answer written.
  asio::post(io_, [this] { busy_.reset(); });
}

void Server::Impl::Accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping_) return;
    const bool outOfDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
    if (!ec) {
      Admit(std::move(socket));
    } else if (outOfDescriptors && MakeRoom(waiting_)) {
      // Out of descriptors before the cap: room made as for the cap.
    } else if (ec != asio::error::connection_aborted) {
      // The pause keeps an error that persists from turning into a busy loop of failing accepts.
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](error_code e) {
        if (!e && !stopping_) Accept();
      });
      return;
    }
    Accept();
  });
}

void Server::Impl::Admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  CloseOnExec(socket.native_handle());
  const std::uint32_t key = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  bool room = true;
  // A client at its own limit gives up its own oldest waiting connection, not another client's.
  // Closing that one also shortens open_, so the total needs no second test.
  if (auto it = clients_.find(key); it != clients_.end() && it->second.open >= maxPerClient_) {
    room = MakeRoom(it->second.waiting);
  } else if (open_.size() >= maxConnections_) {
    room = MakeRoom(waiting_);
  }
  if (!room) {
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket), key);
  // Listed and counted before ReadHead, because a later Close relies on openAt and on the client's
  // count.
  open_.push_front(c);
  c->openAt = open_.begin();
  ++clients_[key].open;
  c->ReadHead();
}

bool Server::Impl::MakeRoom(Waiting& waiting) {
  if (waiting.empty()) return false;
  // Shed removes the connection from open_ and may erase the client entry that owns the list, so a
  // shared_ptr is held here and the list is not touched afterwards.
  const ConnectionPtr oldest = waiting.front()->shared_from_this();
  oldest->Shed();
  return true;
}

// Appending to both lists keeps each one oldest first; the stored positions let StopWaiting erase
// without a search.
void Server::Impl::Wait(Connection& c) {
  if (c.waiting) return;
  c.waiting = true;
  c.waitingAt = waiting_.insert(waiting_.end(), &c);
  Waiting& own = clients_[c.client].waiting;
  c.clientWaitingAt = own.insert(own.end(), &c);
}

void Server::Impl::StopWaiting(Connection& c) {
  if (!c.waiting) return;
  c.waiting = false;
  waiting_.erase(c.waitingAt);
  clients_[c.client].waiting.erase(c.clientWaitingAt);
}

void Server::Impl::Forget(Connection& c) {
  // Comes first because it needs the client's entry, which the next line may erase.
  StopWaiting(c);
  if (auto it = clients_.find(c.client); it != clients_.end() && --it->second.open == 0) clients_.erase(it);
  open_.erase(c.openAt);  // the caller holds the connection until it returns
}

// Tries exact JSON paths, then text paths, then item prefixes in the order they were added, then
// the assets. Each way out either sends an answer or hands a job to the workers.
void Server::Impl::Dispatch(const ConnectionPtr& c) {
  const auto& req = c->Request();
  const http::verb verb = req.method();
  c->headOnly = verb == http::verb::head;
  if (verb == http::verb::unknown) return c->Send(TextAnswer(400, "unknown method\n"), false);
  if (verb != http::verb::get && verb != http::verb::head) {
    Answer a = ErrorAnswer(
        405, "read-only: " + std::string(req.method_string().data(), req.method_string().size()) + " is not served");
    a.allow = "GET, HEAD";
    // Lingers, because the client of a refused POST may still be sending its body.
    return c->Send(std::move(a), true);
  }
  const std::string_view target(req.target().data(), req.target().size());
  if (target.size() > kTargetMax) return c->Send(TextAnswer(414, "request target too long\n"), false);
  const std::size_t mark = target.find('?');
  const std::string path = Decode(target.substr(0, mark), false);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  // A handler's work, on a worker: its answer, or what it threw.
  std::function<Answer()> work;
  if (auto it = json.find(path); it != json.end()) {
    // The handler is captured by reference to its map entry, but the query is parsed into a copy,
    // since its view points into the connection's parser.
    work = [&handler = it->second, params = ParseQuery(query)] {
      Answer a;
      a.contentType = kJsonType;
      a.body = handler(Query(params)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      return a;
    };
  } else if (auto t = text.find(path); t != text.end()) {
    work = [&entry = t->second] {
      Answer a;
      a.contentType = entry.second;
      a.body = entry.first();
      return a;
    };
  } else {
    // An item is cut from the path as the client sent it, then decoded: an
    // encoded '/' (%2F) belongs to the item, a plain one ends it.
    const std::string_view raw = target.substr(0, mark);
    for (const auto& [prefix, handler] : items) {
      // Only a longer path matches, so an empty item does not. With the prefix "/items/",
      // "/items/a%2Fb" gives the item "a/b", while "/items/a/b" is passed over.
      if (raw.size() <= prefix.size() || raw.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string_view segment = raw.substr(prefix.size());
      if (segment.find('/') != std::string_view::npos) continue;
      std::string item = Decode(segment, false);
      work = [&handler = handler, item = std::move(item), params = ParseQuery(query)] {
        Answer a;
        a.contentType = kJsonType;
        a.body = handler(item, Query(params)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        return a;
      };
      break;
    }
  }
  if (!work) {
    // The page's files are in memory: answered here, without a worker.
    if (auto it = assets.find(path == "/" ? kIndexPath : path); it != assets.end()) {
      Answer a;
      a.contentType = it->second->contentType;
      a.asset = it->second;
      return c->Send(std::move(a), true);
    }
    return c->Send(TextAnswer(404, "not found\n"), true);
  }
  // Offer does not wait for a free worker, so a full pool is answered 503 at once.
  if (!workers_.Offer({c, std::move(work)})) c->Send(BusyAnswer(), false);
}

// Called on worker threads and from Stop. Posting moves the rest to the socket thread, so the
// answer cannot overtake a Dispatch that is still running. No answer means that the job was
// dropped.
void Server::Impl::Deliver(ConnectionPtr c, std::optional<Answer> answer) {
  asio::post(io_, [c = std::move(c), answer = std::move(answer)]() mutable {
    if (c->phase != Connection::Phase::Handling) return;
    if (!answer) return c->Close();
    c->Send(std::move(*answer), true);
  });
}

void Server::Impl::Shutdown() {
  // From here on a pending accept or retry does nothing, and a finished write closes without
  // lingering.
  stopping_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  // Those waiting for their head, or lingering, end now; those in hand get
  // their answer first.
  while (!waiting_.empty()) waiting_.front()->shared_from_this()->Close();
}

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

// The socket thread uses impl_ through a plain pointer, so it must have ended before impl_ is
// destroyed.
Server::~Server() { Stop(); }

void Server::AddAssets(std::span<const Asset> assets) {
  // Stores the address, not a copy: the assets behind the span must outlive the server. A path
  // added twice serves the later one.
  for (const Asset& a : assets) impl_->assets[a.path] = &a;
}

void Server::AddJson(const std::string& path, JsonHandler handler) { impl_->json[path] = std::move(handler); }

void Server::AddText(const std::string& path, TextHandler handler, std::string contentType) {
  // The value goes into the response head as it is, where a line break would begin another header.
  if (contentType.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("content type with a line break: " + path);
  }
  impl_->text[path] = {std::move(handler), std::move(contentType)};
}

void Server::AddJsonItems(const std::string& prefix, ItemJsonHandler handler) {
  impl_->items.emplace_back(prefix, std::move(handler));
}

// Binding happens on the caller's thread, so a failure is returned here, and the socket thread
// starts only once the port is listening.
bool Server::Start(const std::string& address, int port, std::string& error) {
  if (thread_.joinable()) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": already serving";
    return false;
  }
  if (!impl_->Listen(address, port, error)) return false;
  port_ = impl_->Port();
  thread_ = std::thread([impl = impl_.get()] { impl->Run(); });
  return true;
}

// Once joined, the thread is no longer joinable, so a second call returns at once and Start may be
// called again.
void Server::Stop() {
  if (!thread_.joinable()) return;
  impl_->Stop();
  thread_.join();
}

}  // namespace zkmweb
