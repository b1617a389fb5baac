// How images travel from the package to the download code.
#pragma once
#include <cstdint>
#include <vector>

// An image handed to the download code: borrowed bytes, their length, and the
// flash address (or the load address of a Download Agent stage; 0 where none).
struct ImageSlot {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t address = 0;
};

// One firmware image of the catalogue: 0 and 1 bootloader, 4, 5, 8 NFB, 10 FS.
struct ImageRecord {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};
