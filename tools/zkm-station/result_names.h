// Names of the library's result codes, from its table of codes, for the
// records and the display. A number several steps use is named by the stage
// the phone failed in.
#pragma once
#include <string>

namespace station {

struct ResultWords {
  std::string name;  // "FS_OUT_OF_RESERVE"; empty when unknown
  std::string text;  // "FS image: out of reserved blocks: ..."; empty when the stage does not single out a row
};

// The station's stage names: "Boot ROM", "agent", "bootloader", "NFB", "FS image 2", "countdown".
ResultWords WordsForResult(int code, const std::string& stage);

}  // namespace station
