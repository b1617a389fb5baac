#include "tools/zkm-station/process_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace station {

nlohmann::json MemoryJson() {
  long resident = -1;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    long pages = 0;
    if (std::fscanf(statm, "%ld %ld", &size, &pages) == 2) resident = pages * (sysconf(_SC_PAGESIZE) / 1024);
    std::fclose(statm);
  }
  // What the program holds, whatever the allocator keeps for later besides.
  const struct mallinfo2 heap = mallinfo2();
  return {{"resident_kb", resident}, {"heap_kb", (heap.uordblks + heap.hblkhd) / 1024}};
}

}  // namespace station
