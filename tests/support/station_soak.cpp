/*
 * Runs a station program as a child process and records its memory while it works through
 * simulated phones. One thread reads the station's standard error for the phone count, the page's
 * port and the end of the work. The main loop samples resident memory from /proc and heap size
 * over HTTP until the station exits, goes idle or passes the time bound. SecondHalfOf then
 * condenses the samples into a few figures.
 */
#include "support/station_soak.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace zkmtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLastLines = 30;
constexpr int kPageEvery = 4;  // samples between two reads of the page's data
constexpr int kPageTimeoutMs = 3000;
constexpr int kIdleReads = 5;                                  // with no phone at work: the least of these reads
constexpr auto kIdleSettle = std::chrono::milliseconds(2500);  // the station's idle work done first

// One GET with Connection: close; the answer's body.
std::string Fetch(const std::string& address, int port, const std::string& target) {
  std::string answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the station into an error here instead of a
    // SIGPIPE that would end the test.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      pollfd p{fd, POLLIN, 0};
      ssize_t n = 0;
      // The timeout applies to each wait, not to the whole answer. The loop normally ends when the
      // station closes the connection.
      while (poll(&p, 1, kPageTimeoutMs) > 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  // Without the blank line that ends the headers there is no body, and the caller gets an empty
  // string.
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

long HeapKb(const std::string& state) {
  // Parsing without exceptions turns bad or empty text into a discarded value, which is not an
  // object and so gives -1.
  const nlohmann::json parsed = nlohmann::json::parse(state, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("memory") || !parsed["memory"].is_object()) return -1;
  const nlohmann::json& heap = parsed["memory"]["heap_kb"];
  return heap.is_number_integer() ? heap.get<long>() : -1;
}

// What the station writes to standard error, read as it comes.
class ErrorReader {
 public:
  explicit ErrorReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  // The thread must be done before its descriptor is closed. The join returns only when the pipe's
  // write end is closed everywhere.
  ~ErrorReader() {
    Join();
    close(fd_);
  }
  // Waits for the end of the station's standard error.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  long long Phones() const { return phones_.load(); }
  bool Finished() const { return finished_.load(); }
  int PagePort() const { return pagePort_.load(); }
  std::string Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : last_) text += line + "\n";
    return text;
  }

 private:
  // Splits the stream into lines. A read may stop in the middle of one, so the unfinished tail
  // stays in pending until the next read completes it.
  void Run() {
    static const std::regex page("operator page at http://[0-9.]+:([0-9]+)/");
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        Line(pending.substr(start, end - start), page);
      }
      pending.erase(0, start);
    }
  }
  void Line(const std::string& line, const std::regex& page) {
    if (line.find(": PASS in ") != std::string::npos || line.find(": FAIL in ") != std::string::npos)
      phones_.fetch_add(1);
    if (line.find("every port finished") != std::string::npos) finished_.store(true);
    std::smatch m;
    if (pagePort_.load() == 0 && std::regex_search(line, m, page)) pagePort_.store(std::stoi(m[1]));
    // The counters are atomic, so the mutex guards only the recent lines.
    std::lock_guard<std::mutex> lock(mutex_);
    last_.push_back(line);
    if (last_.size() > kLastLines) last_.pop_front();
  }

  const int fd_;
  std::atomic<long long> phones_{0};
  std::atomic<int> pagePort_{0};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::deque<std::string> last_;
  // Declared last so that the members the thread uses are initialized before it starts.
  std::thread thread_;
};

}  // namespace

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // From "VmRSS:    1234 kB" stol skips the spaces, stops at the unit and gives 1234. A process
    // that has exited but is not yet waited for has no such line, which gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Samples until one of three ends: the station exits by itself, it finishes its ports in an idle
// run and is stopped with SIGINT, or boundS passes and it is killed. A failed pipe or fork returns
// the result as it was initialized.
SoakResult RunStationSoak(const SoakSettings& s, double boundS,
                          const std::function<void(const SoakSample&)>& progress) {
  SoakResult result;
  // Port 0 in the last argument lets the system pick a free port, which ErrorReader then learns
  // from the station's output.
  std::vector<std::string> args = {s.station,
                                   "--package",
                                   s.package,
                                   "--simulate",
                                   "--fast",
                                   "--mode",
                                   "serial",
                                   "--ports",
                                   s.ports,
                                   "--phones",
                                   std::to_string(s.phonesPerPort),
                                   "--db",
                                   s.dir + "/soak.db",
                                   "--http",
                                   s.address + ":0"};
  if (s.idleFigure) args.push_back("--hold");
  // These pointers lead into the strings of args, so args must not change from here to execv.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int errors[2];
  // Close-on-exec drops both pipe ends at execv, while the copy that dup2 makes as standard error
  // stays open in the station.
  if (pipe2(errors, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    if (chdir(s.dir.c_str()) != 0) _exit(127);
    for (const std::string& setting : s.environment) putenv(const_cast<char*>(setting.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With this copy open, the reader would never see the end of the pipe.
  close(errors[1]);
  if (pid < 0) {
    close(errors[0]);
    return result;
  }
  const auto start = Clock::now();
  int status = 0;
  {
    ErrorReader reader(errors[0]);
    for (int sample = 0;; ++sample) {
      std::this_thread::sleep_for(std::chrono::milliseconds(s.sampleMs));
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const long rss = ResidentKb(pid);
      // The page as it is watched: the live state, and now and then the latest phones.
      long heap = -1;
      if (reader.PagePort() != 0) {
        heap = HeapKb(Fetch(s.address, reader.PagePort(), "/api/state"));
        // The answer is dropped: the request is made for the load it puts on the station.
        if (sample % kPageEvery == 0) Fetch(s.address, reader.PagePort(), "/api/phones?limit=1000");
      }
      // A station that has just exited gives no resident figure and adds no sample.
      if (rss > 0) {
        result.samples.push_back({seconds, reader.Phones(), rss, heap});
        if (progress) progress(result.samples.back());
      }
      if (s.idleFigure && reader.Finished() && reader.PagePort() != 0) {
        // Every port finished: what it holds now is what it keeps of its phones.
        std::this_thread::sleep_for(kIdleSettle);
        for (int i = 0; i < kIdleReads; ++i) {
          const long kb = HeapKb(Fetch(s.address, reader.PagePort(), "/api/state"));
          // Keeps the smallest valid reading; a negative idleHeapKb means none so far.
          if (kb >= 0 && (result.idleHeapKb < 0 || kb < result.idleHeapKb)) result.idleHeapKb = kb;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGINT);
        waitpid(pid, &status, 0);
        break;
      }
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (seconds > boundS) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        // Marks the time bound, so that the exit code becomes -1 and not the 137 of a SIGKILL.
        status = -1;
        break;
      }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The pipe ends with its writer, the station.
    reader.Join();
    result.phones = reader.Phones();
    result.lastLines = reader.Last();
  }
  // A signal is reported as a shell does it: signal 11 gives 139.
  result.exitCode = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Summarizes one figure, chosen by member pointer, over the later part of the run, where start-up
// growth weighs less.
SecondHalf SecondHalfOf(const SoakResult& r, long SoakSample::*figure) {
  SecondHalf half;
  const long long total = r.samples.empty() ? 0 : r.samples.back().phones;
  for (const SoakSample& sample : r.samples) {
    const long kb = sample.*figure;
    // The half is measured in phones, not in time: with 10 phones in the last sample, those from 5
    // on count. Samples whose figure could not be read are left out.
    if (sample.phones * 2 < total || kb < 0) continue;
    // The first sample kept seeds the minimum and maximum, so samples == 0 in the result means the
    // figures were never set here.
    if (half.samples == 0) half.firstKb = half.smallestKb = half.largestKb = kb;
    half.lastKb = kb;
    half.smallestKb = std::min(half.smallestKb, kb);
    half.largestKb = std::max(half.largestKb, kb);
    ++half.samples;
  }
  return half;
}

}  // namespace zkmtest
