// A fresh directory under /tmp for one test's files, removed with the object.
#pragma once
#include <string>

namespace zkmtest {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zkm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zkmtest
