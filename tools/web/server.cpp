#include "tools/web/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace zkmweb {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kDefaultAddress[] = "127.0.0.1";
constexpr char kIndexPath[] = "/index.html";
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kIntDigitsMax = 12;
constexpr int kListenBacklog = 64;
// The page's own files only: no inline script, nothing from elsewhere.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// A connection's socket, read through a byte budget and a deadline for the
// whole request, so a client that never ends its headers or trickles them
// byte by byte costs a bounded amount of memory and time.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, const ServerLimits& limits)
      : fd_(fd),
        budget_(limits.requestBytes),
        deadline_(SteadyClock::now() + std::chrono::seconds(limits.requestSeconds)),
        writeMs_(limits.writeSeconds * 1000) {}

  bool is_readable() const override { return pos_ < len_ || Wait(POLLIN, RemainingMs()); }
  bool is_writable() const override { return Wait(POLLOUT, writeMs_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ == len_) {
      if (budget_ == 0 || !Wait(POLLIN, RemainingMs())) return -1;
      const ssize_t got = recv(fd_, buffer_, std::min(sizeof buffer_, budget_), 0);
      if (got <= 0) return got;
      budget_ -= static_cast<std::size_t>(got);
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!Wait(POLLOUT, writeMs_)) return -1;
    return send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Name(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Name(getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int RemainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool Wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = -1;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  const int fd_;
  std::size_t budget_;
  const SteadyClock::time_point deadline_;
  const int writeMs_;
  char buffer_[kReadChunk];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Set on the accepting thread while it turns away a connection the workers
// have no room for.
thread_local bool tRejecting = false;

// A fixed set of workers and a bounded queue. The accepting thread hands
// every connection here; when the queue is full it answers 503 itself.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t queued) : queued_(queued) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.size() < queued_) {
        jobs_.push_back(std::move(fn));
        wake_.notify_one();
        return;
      }
    }
    tRejecting = true;
    fn();
    tRejecting = false;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const std::size_t queued_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

void SetError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", text}}.dump() + "\n", kJsonType);
}

}  // namespace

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
  if (!ok || std::stoi(digits) > 65535) {
    error = "not a port number 0..65535: \"" + digits + "\"";
    return false;
  }
  address = host;
  port = std::stoi(digits);
  return true;
}

class Server::Impl : public httplib::Server {
 public:
  explicit Impl(const ServerLimits& limits) : limits_(limits) {
    new_task_queue = [this] { return new BoundedPool(limits_.workers, limits_.queued); };
    // Only address reuse: a second server on the same port must fail to
    // bind, not share the port (the library's default also sets SO_REUSEPORT).
    set_socket_options([](socket_t sock) {
      const int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_payload_max_length(limits_.requestBytes);
    set_read_timeout(limits_.requestSeconds, 0);
    set_write_timeout(limits_.writeSeconds, 0);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Route(req, res);
      return HandlerResponse::Handled;
    });
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      SetError(res, 500, "internal error");
    });
  }

  std::map<std::string, const Asset*> assets;
  std::map<std::string, JsonHandler> json;
  std::vector<std::pair<std::string, ItemJsonHandler>> items;

  // The library listens with a backlog of five; a page reloaded by a few
  // browsers at once would see connections wait for a retransmission.
  // Listening again on the bound socket only lengthens the queue.
  void WidenBacklog() { ::listen(svr_sock_, kListenBacklog); }

  // Closes the listening socket whether or not the accepting loop has
  // begun: the loop ends as soon as it sees it gone.
  void CloseListener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

 private:
  void Route(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      SetError(res, 405, "read-only: " + req.method + " is not served");
      return;
    }
    if (auto it = json.find(req.path); it != json.end()) {
      Answer(res, [&] { return it->second(Query(req.params)); });
      return;
    }
    for (const auto& [prefix, handler] : items) {
      if (req.path.size() <= prefix.size() || req.path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string item = req.path.substr(prefix.size());
      if (item.find('/') != std::string::npos) continue;
      Answer(res, [&] { return handler(item, Query(req.params)); });
      return;
    }
    const std::string path = req.path == "/" ? kIndexPath : req.path;
    if (auto it = assets.find(path); it != assets.end()) {
      const Asset& a = *it->second;
      res.status = 200;
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.contentType);
      res.set_header("Content-Security-Policy", kContentSecurityPolicy);
      return;
    }
    res.status = 404;
    res.set_content("not found\n", kTextType);
  }

  template <class Body>
  static void Answer(httplib::Response& res, Body&& body) {
    try {
      const nlohmann::json out = body();
      res.status = 200;
      res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", kJsonType);
    } catch (const HttpError& e) {
      SetError(res, e.Status(), e.what());
    }
  }

  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (tRejecting) {
      static constexpr char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";
      ok = ::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    } else {
      BoundedStream stream(sock, limits_);
      bool closed = false;
      ok = process_request(stream, true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const ServerLimits limits_;
};

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() { Stop(); }

void Server::AddAssets(std::span<const Asset> assets) {
  for (const Asset& a : assets) impl_->assets[a.path] = &a;
}

void Server::AddJson(const std::string& path, JsonHandler handler) { impl_->json[path] = std::move(handler); }

void Server::AddJsonItems(const std::string& prefix, ItemJsonHandler handler) {
  impl_->items.emplace_back(prefix, std::move(handler));
}

bool Server::Start(const std::string& address, int port, std::string& error) {
  const std::string where = address + ":" + std::to_string(port);
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    error = "cannot listen on " + where + ": not a dotted IPv4 address";
    return false;
  }
  errno = 0;
  const int bound = port == 0 ? impl_->bind_to_any_port(address) : (impl_->bind_to_port(address, port) ? port : -1);
  if (bound <= 0) {
    error = "cannot listen on " + where + ": " + (errno != 0 ? std::strerror(errno) : "bind failed");
    return false;
  }
  port_ = bound;
  impl_->WidenBacklog();
  thread_ = std::thread([this] { impl_->listen_after_bind(); });
  return true;
}

void Server::Stop() {
  impl_->CloseListener();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zkmweb
