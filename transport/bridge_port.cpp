// Bridge mode: for each port number the plug-in listens on TCP port
// number + 3960 and a bridge program that owns the serial line connects.
//
//   plug-in -> bridge  0B 0A 00 00 00            once, after accept
//   bridge  -> plug-in 4 bytes                   answer, not examined
//   plug-in -> bridge  01 <n:u32le> <n bytes>    every PortWrite
//   plug-in -> bridge  00 <n:u32le>              read request: n bytes wanted
//   bridge  -> plug-in raw bytes from the phone
#include <atomic>
#include <cstring>

#include "base/failure_note.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/stop.h"
#include "transport/port_problem.h"
#include "transport/transport_impl.h"

namespace {

constexpr uint32_t kFirstPortNumber = 41;
constexpr uint32_t kSlotCount = 16;
constexpr uint32_t kTcpPortOffset = 3960;
constexpr int kListenBacklog = 4;
constexpr long kAcceptWaitMs = 1000;
// The open answer is not examined; a bridge that never sends it must not hold
// the job forever.
constexpr long kOpenAnswerWaitMs = 5000;

constexpr uint8_t kFrameRead = 0x00;
constexpr uint8_t kFrameWrite = 0x01;
constexpr uint8_t kFrameOpen = 0x0B;
constexpr uint32_t kOpenValue = 10;

enum ListenerState : int32_t { kNoListener = 0, kSocketCreated = 1, kListening = 2 };
constexpr int32_t kConnected = 3;

struct BridgeSlot {
  platform::Socket listener = platform::kInvalidSocket;
  int32_t listenerState = kNoListener;
  // Read by the lookups of every job; written only by this slot's job.
  std::atomic<PortHandle> connection{kNoPort};
  int32_t connectionState = 0;
  uint32_t readTimeoutMs = 0;
  uint32_t writeTimeoutMs = 0;
  bool readPending = false;
};

BridgeSlot g_slots[kSlotCount];

BridgeSlot* SlotOfPort(uint32_t portNumber) {
  if (portNumber < kFirstPortNumber || portNumber >= kFirstPortNumber + kSlotCount) return nullptr;
  return &g_slots[portNumber - kFirstPortNumber];
}

BridgeSlot* SlotOfHandle(PortHandle handle) {
  for (auto& slot : g_slots)
    if (slot.connection.load() == handle) return &slot;
  return nullptr;
}

BridgeSlot* ConnectedSlot(PortHandle handle) {
  BridgeSlot* slot = handle == kNoPort ? nullptr : SlotOfHandle(handle);
  if (slot == nullptr || slot->connection.load() == kNoPort || slot->connectionState != kConnected) return nullptr;
  return slot;
}

void ResetSlot(BridgeSlot& slot) {
  slot.listener = platform::kInvalidSocket;
  slot.listenerState = kNoListener;
  slot.connection.store(kNoPort);
  slot.connectionState = 0;
  slot.readTimeoutMs = 0;
  slot.writeTimeoutMs = 0;
  slot.readPending = false;
}

void DropListener(BridgeSlot& slot) {
  platform::CloseSocket(slot.listener);
  slot.listener = platform::kInvalidSocket;
  slot.listenerState = kNoListener;
}

void PutU32Le(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

// Words for the failure note when the connection itself failed.
constexpr char kClosedByBridge[] = "line closed by the bridge";
constexpr char kConnectionFailed[] = "the bridge connection failed";
constexpr char kStopped[] = "stopped by the host";
constexpr char kNothingTaken[] = "the bridge took nothing in time";
constexpr char kFrameCut[] = "the bridge stopped taking a frame half-way";

void NoteWaitFailed() { note::Line(platform::StopRequested() ? kStopped : kConnectionFailed); }

enum class Sent { All, Nothing, Failed };

// A frame header and its data leave in one gathered send where the system
// takes them at once; the rest follows as the bridge takes it, within the
// write timeout (0: no limit). A frame the bridge stops taking half-way
// breaks the framing: that is a failed line, not a write that sent nothing.
Sent SendFrame(platform::Socket s, uint8_t type, uint32_t count, const void* data, uint32_t dataLen,
               uint32_t timeoutMs) {
  uint8_t header[5];
  header[0] = type;
  PutU32Le(header + 1, count);
  const size_t total = 5u + dataLen;
  const uint32_t start = platform::TickCount();
  size_t done = 0;
  while (done < total) {
    long wait = -1;
    if (timeoutMs != 0) {
      const uint32_t spent = platform::TickCount() - start;
      wait = spent >= timeoutMs ? 0 : static_cast<long>(timeoutMs - spent);
    }
    switch (platform::WaitWritable(s, wait)) {
      case platform::WaitResult::Ready:
        break;
      case platform::WaitResult::Timeout:
        note::Line(done == 0 ? kNothingTaken : kFrameCut);
        return done == 0 ? Sent::Nothing : Sent::Failed;
      case platform::WaitResult::Failed:
        NoteWaitFailed();
        return Sent::Failed;
    }
    platform::ConstBuffer pieces[2];
    size_t n = 0;
    if (done < 5) pieces[n++] = {header + done, 5 - done};
    if (dataLen != 0) {
      const size_t dataDone = done < 5 ? 0 : done - 5;
      pieces[n++] = {static_cast<const uint8_t*>(data) + dataDone, dataLen - dataDone};
    }
    const long sent = platform::SendGatheredNow(s, pieces, n);
    if (sent < 0) {
      note::Line(kClosedByBridge);
      return Sent::Failed;
    }
    done += static_cast<size_t>(sent);
  }
  return Sent::All;
}

// Raw bytes (the open message) on the same terms as a frame.
Sent SendFrameBytes(platform::Socket s, const uint8_t* bytes, size_t n, long timeoutMs) {
  const uint32_t start = platform::TickCount();
  size_t done = 0;
  while (done < n) {
    const uint32_t spent = platform::TickCount() - start;
    const long wait = spent >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<long>(spent);
    if (platform::WaitWritable(s, wait) != platform::WaitResult::Ready) return done == 0 ? Sent::Nothing : Sent::Failed;
    const platform::ConstBuffer piece{bytes + done, n - done};
    const long sent = platform::SendGatheredNow(s, &piece, 1);
    if (sent < 0) return Sent::Failed;
    done += static_cast<size_t>(sent);
  }
  return Sent::All;
}

long TimeoutOf(uint32_t ms) { return ms == 0 ? -1 : static_cast<long>(ms); }

}  // namespace

int32_t BridgeSlotInit(uint32_t portNumber) {
  BridgeSlot* slot = SlotOfPort(portNumber);
  if (slot == nullptr) return PORT_ERROR;
  ResetSlot(*slot);
  return PORT_OK;
}

int32_t BridgeSlotReset(uint32_t portNumber) { return BridgeSlotInit(portNumber); }

int32_t BridgeSlotRelease(uint32_t portNumber) {
  BridgeSlot* slot = SlotOfPort(portNumber);
  if (slot == nullptr) return PORT_ERROR;
  // The slot lets go of the connection before the system does: see PortClose.
  const PortHandle connection = slot->connection.exchange(kNoPort);
  if (connection != kNoPort) platform::CloseSocket(connection);
  if (slot->listener != platform::kInvalidSocket) platform::CloseSocket(slot->listener);
  ResetSlot(*slot);
  return PORT_OK;
}

// A listener that cannot be made says why on the port, until one can.
bool NoteListenProblem(uint32_t portNumber, platform::ListenResult why) {
  const unsigned tcpPort = portNumber + kTcpPortOffset;
  switch (why) {
    case platform::ListenResult::Ok:
      ClearPortProblem(portNumber);
      return true;
    case platform::ListenResult::InUse:
      SetPortProblem(portNumber, kPortBusy, "bridge port %u is used by another program", tcpPort);
      return false;
    case platform::ListenResult::Denied:
      SetPortProblem(portNumber, kPortDenied, "bridge port %u: permission denied", tcpPort);
      return false;
    case platform::ListenResult::Failed:
      break;
  }
  SetPortProblem(portNumber, kPortOpenFailed, "bridge port %u cannot be listened on", tcpPort);
  return false;
}

int32_t BridgePortOpen(PortHandle* handle, uint32_t portNumber) {
  BridgeSlot* slot = SlotOfPort(portNumber);
  if (slot == nullptr) return PORT_ERROR;

  if (slot->listenerState == kNoListener) {
    platform::Socket s = platform::TcpSocket();
    if (s != platform::kInvalidSocket && !platform::SetReuseAddress(s)) {
      platform::CloseSocket(s);
      s = platform::kInvalidSocket;
    }
    if (s == platform::kInvalidSocket) {
      NoteListenProblem(portNumber, platform::ListenResult::Failed);
      return PORT_ERROR;
    }
    slot->listener = s;
    slot->listenerState = kSocketCreated;
  }
  if (slot->listenerState == kSocketCreated) {
    // Tried again at every open: a port another program holds is taken as
    // soon as it is free.
    const platform::ListenResult listened =
        platform::Listen(slot->listener, static_cast<uint16_t>(portNumber + kTcpPortOffset), kListenBacklog);
    if (!NoteListenProblem(portNumber, listened)) {
      DropListener(*slot);
      return PORT_ERROR;
    }
    slot->listenerState = kListening;
  }
  if (slot->connectionState != 0) return PORT_OK;

  if (platform::WaitReadable(slot->listener, kAcceptWaitMs) != platform::WaitResult::Ready) {
    DropListener(*slot);
    return PORT_ERROR;
  }
  const platform::Socket c = platform::Accept(slot->listener);
  if (c == platform::kInvalidSocket) return PORT_ERROR;

  slot->connection.store(c);
  slot->connectionState = kConnected;
  slot->readTimeoutMs = 0;
  slot->writeTimeoutMs = 0;
  *handle = c;
  platform::SetNoDelay(c);

  // The open message and its answer are bounded like everything else: a
  // bridge that takes or answers nothing does not hold the job.
  uint8_t open[5];
  open[0] = kFrameOpen;
  PutU32Le(open + 1, kOpenValue);
  if (SendFrameBytes(c, open, sizeof open, kOpenAnswerWaitMs) != Sent::All) return PORT_ERROR;
  uint8_t answer[4];
  if (platform::WaitReadable(c, kOpenAnswerWaitMs) == platform::WaitResult::Ready)
    platform::Receive(c, answer, sizeof answer);
  return PORT_OK;
}

int32_t BridgePortClose(PortHandle* handle) {
  BridgeSlot* slot = *handle == kNoPort ? nullptr : SlotOfHandle(*handle);
  if (slot == nullptr) return PORT_ERROR;
  const PortHandle connection = slot->connection.load();
  if (connection != kNoPort && slot->connectionState == kConnected) {
    // Cleared before the socket is closed: once closed, the system may hand
    // the same number to another port's accept at once, and a slot still
    // holding it would be found first by that port's lookup, so its close
    // would reset this slot instead of its own and leave it stuck listening.
    slot->connection.store(kNoPort);
    platform::CloseSocket(connection);
    slot->connectionState = 0;
    slot->readTimeoutMs = 0;
    slot->writeTimeoutMs = 0;
    slot->readPending = false;
  }
  if (slot->listener != platform::kInvalidSocket && slot->listenerState == kListening) DropListener(*slot);
  return PORT_OK;
}

int32_t BridgePortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t writeMs) {
  BridgeSlot* slot = handle == kNoPort ? nullptr : SlotOfHandle(handle);
  if (slot == nullptr) return PORT_ERROR;
  slot->readTimeoutMs = readMs;
  slot->writeTimeoutMs = writeMs;
  return PORT_OK;
}

int32_t BridgePortWrite(PortHandle handle, const void* data, uint32_t count) {
  BridgeSlot* slot = ConnectedSlot(handle);
  if (slot == nullptr) return PORT_ERROR;
  switch (SendFrame(handle, kFrameWrite, count, data, count, slot->writeTimeoutMs)) {
    case Sent::All:
      return PORT_OK;
    case Sent::Nothing:
      return PORT_NOT_SENT;
    case Sent::Failed:
      break;
  }
  return PORT_ERROR;
}

int32_t BridgePortRead(PortHandle handle, void* buffer, uint32_t count) {
  BridgeSlot* slot = ConnectedSlot(handle);
  if (slot == nullptr) return PORT_ERROR;
  if (count == 0) {
    slot->readPending = false;
    return PORT_OK;
  }
  // While an earlier read's request is still open at the bridge, it supplies
  // the bytes: no new request goes out.
  const bool requestOpen = slot->readPending;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t wanted = count;
  while (wanted > 0) {
    if (!requestOpen && SendFrame(handle, kFrameRead, wanted, nullptr, 0, slot->writeTimeoutMs) != Sent::All)
      return PORT_ERROR;
    switch (platform::WaitReadable(handle, TimeoutOf(slot->readTimeoutMs))) {
      case platform::WaitResult::Ready:
        break;
      case platform::WaitResult::Timeout:
        slot->readPending = true;
        return PORT_TIMEOUT;
      case platform::WaitResult::Failed:
        NoteWaitFailed();
        return PORT_ERROR;
    }
    const long got = platform::Receive(handle, out, wanted);
    if (got <= 0) {
      note::Line(got == 0 ? kClosedByBridge : kConnectionFailed);
      return PORT_ERROR;
    }
    out += got;
    wanted -= static_cast<uint32_t>(got);
  }
  slot->readPending = false;
  return PORT_OK;
}
