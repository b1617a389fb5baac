// Lines appended to a file whole or not at all: the port logs, the trace
// file and the --report file all write this way, so a full disk or a crash
// never leaves half a line that a reader would choke on.
#pragma once
#include <string>
#include <string_view>

namespace station {

// Appends text to the end of the file (opened with O_APPEND) in one write().
// When the write is cut short (disk full, I/O error) the file is cut back to
// its size before it, so the text is there whole or not at all. False with
// the reason ("No space left on device") and, when asked for, its errno code.
bool AppendWhole(int fd, std::string_view text, std::string& error, int* code = nullptr);

// Cuts the file back to just after its last newline: what an earlier crash
// left of a line that was never finished goes. False with the reason.
bool DropTornTail(int fd, std::string& error);

}  // namespace station
