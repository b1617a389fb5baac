/*
 * Gives the command-line tools one way to set up help, parse arguments, check paths and report
 * errors. SetUpTool has to run before ParseCommandLine, because it registers the --version flag
 * that parsing answers. The path checks run inside the parse as validators, so a bad path ends as
 * a parse error with kExitUsage. A value from ParseCommandLine is the exit code to end with;
 * nullopt means the work can start, under RunGuarded.
 */
#include "tools/common/tool_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "tools/common/tool_version.h"

namespace zkmtool {

std::string ExitStatusText(const std::string& ok, const std::string& fault) {
  return "Exit status: 0 " + ok + "; 1 " + fault +
         "; 2 a usage, configuration or set-up error (an unknown option, a bad value, a missing or unreadable file, "
         "a directory given as a file), before any work.\n";
}

// A tool name without a space is used whole: find gives npos, and substr then runs to the end.
void SetUpTool(CLI::App& app, const std::string& tool, const std::string& ok, const std::string& fault,
               const std::string& footer) {
  // The program's own name, without a subcommand ("zkm-pkg info" -> "zkm-pkg").
  app.set_version_flag("--version", VersionText(tool.substr(0, tool.find(' '))));
  app.footer((footer.empty() ? "" : footer + "\n") + ExitStatusText(ok, fault));
}

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  // CLI::Success derives from CLI::ParseError, so its handler must stay first; otherwise --help
  // would be reported as an error with exit code 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --help-all, --version
    app.exit(e);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const std::string name = app.get_name().empty() ? "error" : app.get_name();
    std::fprintf(stderr, "%s: error: %s\nRun %s --help for more information.\n", name.c_str(), e.what(), name.c_str());
    return kExitUsage;
  }
  return std::nullopt;
}

namespace {

// "out/a.bin" gives "out", "a.bin" gives ".", and "/a.bin" gives "/" rather than an empty string.
std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ErrnoProblem(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
      return path + ": no such file";
    case ENOTDIR:
      return path + ": no such file (a part of the path is not a directory)";
    case EACCES:
      return path + ": permission denied";
    default:
      return path + ": " + std::strerror(error);
  }
}

}  // namespace

std::string InputFileProblem(const std::string& path) {
  if (path.empty()) return "an empty path is not a file";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoProblem(path, errno);
  if (S_ISDIR(st.st_mode)) return path + ": is a directory";
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file (a pipe, a socket or a device)";
  if (::access(path.c_str(), R_OK) != 0) return ErrnoProblem(path, errno);
  return "";
}

// Nothing is opened or created here. A path that exists only has to be writable and not a
// directory, so a device such as /dev/null passes too.
std::string OutputFileProblem(const std::string& path) {
  if (path.empty()) return "an empty path is not a file";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + ": is a directory";
    if (::access(path.c_str(), W_OK) != 0) return ErrnoProblem(path, errno);
    return "";
  }
  // ENOENT covers both a missing file, which can still be created, and a missing folder; the
  // folder check below tells them apart.
  if (errno != ENOENT) return ErrnoProblem(path, errno);
  const std::string folder = Folder(path);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + ": no such directory " + folder;
  // Creating a file needs write and search permission on its folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return path + ": permission denied (in " + folder + ")";
  return "";
}

CLI::Validator InputFile() {
  return CLI::Validator([](std::string& path) { return InputFileProblem(path); }, "FILE");
}

CLI::Validator OutputFile() {
  return CLI::Validator([](std::string& path) { return OutputFileProblem(path); }, "FILE");
}

int UsageError(const std::string& tool, const std::string& text) {
  std::fprintf(stderr, "%s: error: %s\n", tool.c_str(), text.c_str());
  return kExitUsage;
}

// std::bad_alloc derives from std::exception, so it is caught first to get its own message. Both
// handlers fall through to the kExitUsage at the end.
int RunGuarded(const std::string& tool, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: error: out of memory (an allocation failed)\n", tool.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: error: %s\n", tool.c_str(), e.what());
  }
  return kExitUsage;
}

}  // namespace zkmtool
