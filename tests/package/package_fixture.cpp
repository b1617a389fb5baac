/*
 * Writes test bytes to a file in a temporary directory of this process's own, named by its process
 * id.
 */
#include "package_fixture.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace pkgtest {

std::string WriteTemp(const Bytes& bytes, const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("zkm-package-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  // A second write under the same name replaces the first.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

}  // namespace pkgtest
