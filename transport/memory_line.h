// The in-memory line: a third implementation of the port operations, for the
// fuzz targets and the tests only (the library ships the serial and bridge
// lines). Linked instead of them (zkm_transport_memory), it holds each port's
// line in memory: the phone's bytes in, the host's bytes out.
//
// A read takes the phone's bytes in order. When too few are there it waits,
// up to the read timeout (0: without end), while the phone may still send;
// after Hangup, or at once when the line has a responder, a short read fails
// as a dropped line does (PORT_ERROR, the bytes that were there consumed).
// Writes are always taken.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "transport/port.h"

namespace memline {

// Answers the host in the same call: gets every write's bytes and may Send
// the phone's reply. With a responder nothing arrives but what it sends, so
// a read that finds too few bytes ends as a hang-up.
using Responder = std::function<void(const uint8_t* hostBytes, size_t count)>;

// A fresh line for the port number (the phone's bytes, the host's bytes and
// the read record emptied), opened by the next PortOpen of that number. With
// keepHostBytes false the host's bytes are dropped after the responder saw
// them (a fuzz target has no use for them).
void Attach(uint32_t portNumber, Responder responder = nullptr, bool keepHostBytes = true);

// The line back to nothing, its buffers freed.
void Detach(uint32_t portNumber);

// Phone side: bytes for the host; the end of the phone's side.
void Send(uint32_t portNumber, const uint8_t* data, size_t count);
void Hangup(uint32_t portNumber);

// Phone side: the next count bytes the host wrote, waiting up to timeoutMs
// for them; fewer (or none) when they did not come in time.
std::vector<uint8_t> TakeHostBytes(uint32_t portNumber, size_t count, int timeoutMs);

// The byte count of every PortRead the host made, in order (the integer
// reads are reads of 1, 2 or 4).
std::vector<uint32_t> Reads(uint32_t portNumber);

}  // namespace memline
