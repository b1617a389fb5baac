/*
 * Implements the port functions over byte queues in memory, with the other end of the line played
 * by code in the same process. PortWrite queues the host's bytes for TakeHostBytes and passes them
 * to the line's responder, if it has one; Send queues the phone's bytes for PortRead. Attach
 * starts a line afresh and comes before PortOpen, since it also leaves the line closed. These
 * functions have the same names as those in line_select.cpp, so a program links one or the other.
 */
#include "transport/memory_line.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace memline {
namespace {

struct Line {
  Responder responder;
  bool keepHostBytes = true;
  bool hungUp = false;
  bool open = false;
  // 0 waits without limit; a line with a responder never waits at all.
  uint32_t readTimeoutMs = 0;
  std::vector<uint8_t> phone;  // from the phone, read from phoneAt on
  size_t phoneAt = 0;
  std::deque<uint8_t> host;  // from the host, not yet taken
  std::vector<uint32_t> reads;
};

// One line per port number (COM port numbers and the bridge's 41..56 are
// all below 256); lines live until the process ends, so a handle never dangles.
constexpr uint32_t kLineCount = 256;
std::mutex g_mutex;
// Shared by all lines, so a wake-up may be for another one: each waiter tests its own condition
// again.
std::condition_variable g_changed;
Line g_lines[kLineCount];
Line g_noLine;  // port numbers beyond the table: never opens

Line& LineOf(uint32_t portNumber) { return portNumber < kLineCount ? g_lines[portNumber] : g_noLine; }

// The handle is the port number itself, valid only while its line is open. Call with g_mutex held.
Line* OpenLine(PortHandle handle) {
  if (handle < 0 || handle >= static_cast<PortHandle>(kLineCount)) return nullptr;
  Line& line = g_lines[handle];
  return line.open ? &line : nullptr;
}

size_t PhoneBytesLeft(const Line& line) { return line.phone.size() - line.phoneAt; }

}  // namespace

void Attach(uint32_t portNumber, Responder responder, bool keepHostBytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Line& line = LineOf(portNumber);
  // Everything goes: unread bytes both ways, the hang-up, the timeout, the list of reads and the
  // open state.
  line = Line{};
  line.responder = std::move(responder);
  line.keepHostBytes = keepHostBytes;
}

void Detach(uint32_t portNumber) { Attach(portNumber); }

void Send(uint32_t portNumber, const uint8_t* data, size_t count) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Line& line = LineOf(portNumber);
    // The buffer is emptied only once all of it is read; until then new bytes go behind the unread
    // ones and phoneAt stays right.
    if (line.phoneAt == line.phone.size()) {
      line.phone.clear();
      line.phoneAt = 0;
    }
    line.phone.insert(line.phone.end(), data, data + count);
  }
  g_changed.notify_all();
}

void Hangup(uint32_t portNumber) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    LineOf(portNumber).hungUp = true;
  }
  g_changed.notify_all();
}

std::vector<uint8_t> TakeHostBytes(uint32_t portNumber, size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Line& line = LineOf(portNumber);
  // A timeout is no error: with 4 bytes asked for and 3 there, the 3 are taken. On a line that
  // does not keep host bytes, any count above 0 waits out the full time and gets nothing.
  g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return line.host.size() >= count; });
  const size_t n = std::min(count, line.host.size());
  std::vector<uint8_t> out(line.host.begin(), line.host.begin() + static_cast<long>(n));
  line.host.erase(line.host.begin(), line.host.begin() + static_cast<long>(n));
  return out;
}

std::vector<uint32_t> Reads(uint32_t portNumber) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return LineOf(portNumber).reads;
}

}  // namespace memline

using memline::Line;

int32_t PortOpen(PortHandle* handle, uint32_t, uint32_t portNumber) {
  if (handle == nullptr || portNumber >= memline::kLineCount) return PORT_ERROR;
  std::lock_guard<std::mutex> lock(memline::g_mutex);
  // Only the open flag changes, so bytes sent before the open can still be read, and a line that
  // was hung up stays so until the next Attach.
  memline::LineOf(portNumber).open = true;
  *handle = static_cast<PortHandle>(portNumber);
  return PORT_OK;
}

int32_t PortClose(PortHandle* handle) {
  if (handle == nullptr) return PORT_ERROR;
  {
    std::lock_guard<std::mutex> lock(memline::g_mutex);
    if (Line* line = memline::OpenLine(*handle)) line->open = false;
  }
  *handle = kNoPort;
  return PORT_OK;
}

int32_t PortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t) {
  std::lock_guard<std::mutex> lock(memline::g_mutex);
  Line* line = memline::OpenLine(handle);
  if (line == nullptr) return PORT_ERROR;
  // The write timeout is dropped because PortWrite never waits for room.
  line->readTimeoutMs = readMs;
  return PORT_OK;
}

int32_t PortWrite(PortHandle handle, const void* data, uint32_t count) {
  if (data == nullptr && count != 0) return PORT_ERROR;
  const memline::Responder* responder = nullptr;
  {
    std::lock_guard<std::mutex> lock(memline::g_mutex);
    Line* line = memline::OpenLine(handle);
    if (line == nullptr) return PORT_ERROR;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (line->keepHostBytes) line->host.insert(line->host.end(), bytes, bytes + count);
    if (line->responder) responder = &line->responder;
  }
  memline::g_changed.notify_all();
  // Outside the lock: the responder sends its answer through the line. (It
  // stays in place: a line is attached again only between runs.)
  if (responder != nullptr && count != 0) (*responder)(static_cast<const uint8_t*>(data), count);
  return PORT_OK;
}

int32_t PortRead(PortHandle handle, void* buffer, uint32_t count) {
  if (buffer == nullptr && count != 0) return PORT_ERROR;
  std::unique_lock<std::mutex> lock(memline::g_mutex);
  Line* line = memline::OpenLine(handle);
  if (line == nullptr) return PORT_ERROR;
  // Noted before any wait, so reads that time out or fail are listed too.
  line->reads.push_back(count);
  auto enough = [&] { return memline::PhoneBytesLeft(*line) >= count || line->hungUp || !line->open; };
  // A responder answers inside PortWrite, so what it has not sent by now is not awaited: the read
  // fails at once instead of blocking.
  if (!line->responder && !enough()) {
    if (line->readTimeoutMs == 0) {
      memline::g_changed.wait(lock, enough);
    } else if (!memline::g_changed.wait_for(lock, std::chrono::milliseconds(line->readTimeoutMs), enough)) {
      // Nothing is consumed here: with 10 bytes wanted and 6 there, the 6 stay for the next read.
      return PORT_TIMEOUT;
    }
  }
  const size_t n = std::min<size_t>(count, memline::PhoneBytesLeft(*line));
  if (n != 0) std::memcpy(buffer, line->phone.data() + line->phoneAt, n);
  line->phoneAt += n;
  // A short read, as after a hang-up, still copies and consumes what was left: 6 of 10 bytes reach
  // the buffer, yet the answer is PORT_ERROR.
  return n == count ? PORT_OK : PORT_ERROR;
}

int32_t PortFlush(PortHandle handle) {
  std::lock_guard<std::mutex> lock(memline::g_mutex);
  // Checks the handle only; queued bytes stay where they are.
  return memline::OpenLine(handle) != nullptr ? PORT_OK : PORT_ERROR;
}

// Bridge slots mean nothing to a line in memory.
int32_t BridgeSlotInit(uint32_t) { return PORT_OK; }
int32_t BridgeSlotReset(uint32_t) { return PORT_OK; }
int32_t BridgeSlotRelease(uint32_t) { return PORT_OK; }
