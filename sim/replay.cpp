/*
 * Plays a recorded transcript from the phone's side: it walks the lines in order, sends what the
 * phone sent, reads as many bytes as each host line holds, and reports where they differ.
 */
#include "sim/device.h"

#include "sim/phone_io.h"

namespace zkmsim {

void RunReplay(PhoneLink& link, const std::vector<TranscriptLine>& lines, TranscriptWriter* transcript,
               const std::atomic<bool>& stop, SessionReport& report) {
  PhoneIo io(link, transcript, -1, "", report);
  size_t index = 0;
  try {
    for (; index < lines.size(); ++index) {
      const TranscriptLine& line = lines[index];
      report.lastStage = line.stage;
      if (!line.fromHost) {
        io.Send(line.bytes);
        continue;
      }
      const Bytes got = io.Recv(line.bytes.size());
      if (got != line.bytes) {
        // The scan has no length check: it relies on both buffers being equally long, so that the
        // difference lies inside them.
        size_t at = 0;
        while (got[at] == line.bytes[at]) ++at;
        report.Problem("replay line " + std::to_string(index + 1) + " (" + line.stage + "): byte " +
                       std::to_string(at) + " was " + HexValue(got[at]) + ", recorded " + HexValue(line.bytes[at]));
      }
    }
    // Also reached after mismatches, which are reported without ending the replay.
    report.completed = true;
  } catch (const LinkClosed&) {
    report.Problem("replay: the host stopped at line " + std::to_string(index + 1) + " of " +
                   std::to_string(lines.size()));
  } catch (const SimStopped&) {
  } catch (const LineDropped&) {
  }
  (void)stop;
}

}  // namespace zkmsim
