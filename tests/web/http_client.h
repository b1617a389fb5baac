// A plain HTTP/1.1 client over a real loopback socket, for the server tests:
// sends the bytes it is given, reads the answer to the end of the connection.
#pragma once
#include <map>
#include <string>

namespace webtest {

struct Reply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends raw bytes and reads until the server closes (bounded by timeoutMs).
Reply Exchange(const std::string& address, int port, const std::string& request, int timeoutMs = 5000);
// A GET (or another method) of target with Connection: close.
Reply Request(const std::string& address, int port, const std::string& method, const std::string& target);

// text in a URL's own form: every byte but the unreserved ones as %XX.
std::string UrlEncoded(const std::string& text);

// A connected socket, or -1.
int Connect(const std::string& address, int port);
Reply ReadReply(int fd, int timeoutMs);

}  // namespace webtest
