// What every tool's command line shares: one rule for exit codes, said in
// every --help; a parse error of any kind turned into one message and exit
// code 2; one check of a path given as a file; allocation failures and other
// escaped exceptions turned into a message instead of an abort.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

namespace zkmtool {

enum ExitCode : int {
  kExitOk = 0,     // the work was done and found no fault
  kExitFault = 1,  // the work ran and found a fault (a malformed package, a failed phone)
  kExitUsage = 2,  // usage, configuration or set-up error: the work did not start
};

// "Exit status: 0 <ok>; 1 <fault>; 2 usage, configuration or set-up error ..."
// as every --help footer and man page says it.
std::string ExitStatusText(const std::string& ok, const std::string& fault);

// Sets --version and ends the footer with `footer` and the exit rule. For a
// subcommand, `tool` is the program's name ("zkm-pkg info").
void SetUpTool(CLI::App& app, const std::string& tool, const std::string& ok, const std::string& fault,
               const std::string& footer = "");

// Parses the command line. --help and --version print and give 0; every
// parse error (unknown option, bad value, missing argument) prints
// "TOOL: error: ..." and a pointer to --help and gives kExitUsage. nullopt
// when the program goes on.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv);

// The problem with a path given as a file to read: "" for a readable
// regular file, else "PATH: no such file", "PATH: is a directory",
// "PATH: permission denied", "PATH: not a regular file" (a pipe, a device).
std::string InputFileProblem(const std::string& path);
// The same for a file to write or create: "" when the path is a regular file
// or can be made in an existing folder; "PATH: is a directory", "PATH: no
// such directory DIR", "PATH: permission denied".
std::string OutputFileProblem(const std::string& path);
// CLI11 checks that give those messages (a value from a --config file is
// checked by them as well).
CLI::Validator InputFile();
CLI::Validator OutputFile();

// "TOOL: error: TEXT" on standard error; answers kExitUsage.
int UsageError(const std::string& tool, const std::string& text);

// Runs a tool's main body: an allocation that fails anywhere, or another
// exception that would end the program, is a message naming the tool and
// exit code 2 (set-up), never an abort.
int RunGuarded(const std::string& tool, const std::function<int()>& body);

}  // namespace zkmtool
