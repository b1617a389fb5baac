// zkm-bridge learn-slots: walks the technician through the bench, slot after
// slot, and learns which USB port each slot's phone is plugged into.
#pragma once

namespace zkmbridge {

// The subcommand's own command line (argv[0] is "learn-slots"); the result
// is the exit code: 0 all slots learned, 1 a slot was not, 2 usage or set-up.
int RunLearnSlots(int argc, char** argv);

}  // namespace zkmbridge
