// A real PostgreSQL 15 server for one test: a fresh cluster in a temporary
// directory with its own socket directory and no TCP listener, password
// authentication for the user "zkm", run as "nobody" when the test runs as
// root. A guardian process stops it and removes the directory when the test
// process ends, however it ends.
#pragma once
#include <string>

namespace zkmtest {

class PgServer {
 public:
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Creates the cluster on first use and starts the server; false with error.
  bool Start(std::string& error);
  // A fast shutdown: connections are cut, as a server going down does.
  bool Stop(std::string& error);
  bool Running() const { return running_; }

  // A libpq connection string for the server, with the given password.
  std::string Target(const std::string& password) const;
  std::string Target() const { return Target(Password()); }
  std::string Url(const std::string& password) const;  // the same as postgresql:// URL
  static const std::string& Password();
  const std::string& Dir() const { return dir_; }
  const std::string& LogFile() const { return log_; }

 private:
  bool Pg(const std::string& tool, const std::string& args, int timeoutS, std::string& error);

  std::string dir_;
  std::string log_;
  int guardian_ = -1;  // write end of the guardian's pipe
  bool created_ = false;
  bool running_ = false;
};

// Whether the PostgreSQL 15 server programs are installed here.
bool PgServerAvailable();

}  // namespace zkmtest
