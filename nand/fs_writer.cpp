// Placeholder until the FS image writer lands.
#include "nand/fs_writer.h"

int32_t WriteFsImage(const uint8_t*, uint32_t, PortHandle, uint32_t) { return 4008; }
