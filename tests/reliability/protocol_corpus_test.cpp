// The protocol stages' fuzz inputs, replayed in the ordinary build over the
// in-memory line: every named seed gives the result fuzz/protocol/expected.txt
// names for it, and every input of the corpus (the ones the fuzzer found too)
// ends within a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/protocol/protocol_stages.h"

namespace {

constexpr int kBoundSeconds = 20;
const std::filesystem::path kCorpus = ZKM_FUZZ_PROTOCOL_DIR "/corpus";

std::vector<uint8_t> Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<std::string, int32_t> Expected() {
  std::map<std::string, int32_t> expected;
  std::ifstream in(ZKM_FUZZ_PROTOCOL_DIR "/expected.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    int32_t result = 0;
    if (fields >> name >> result) expected[name] = result;
  }
  return expected;
}

// Runs one input on its own thread; a stage that does not end within the
// bound ends the test program (it would hold the line for ever).
int32_t RunBounded(const std::vector<uint8_t>& bytes) {
  auto run = std::async(std::launch::async, [&bytes] { return RunProtocolStage(bytes.data(), bytes.size()); });
  if (run.wait_for(std::chrono::seconds(kBoundSeconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the stage did not end within " << kBoundSeconds << " s";
    std::_Exit(1);
  }
  return run.get();
}

TEST(ProtocolCorpus, EveryNamedSeedGivesItsResult) {
  const auto expected = Expected();
  ASSERT_GE(expected.size(), 10u);
  for (const auto& [name, result] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::is_regular_file(kCorpus / name));
    EXPECT_EQ(RunBounded(Bytes(kCorpus / name)), result);
  }
}

TEST(ProtocolCorpus, EveryInputEndsWithAResult) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_NE(RunBounded(Bytes(file)), kNoStage);
  }
}

}  // namespace
