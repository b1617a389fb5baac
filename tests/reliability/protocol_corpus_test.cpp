// The protocol stages' fuzz inputs, replayed in the ordinary build: the seed
// corpus and every input that once crashed or hung the library
// (fuzz/protocol/regressions). Each must end within a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kBoundSeconds = 20;

std::vector<std::filesystem::path> Inputs() {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {ZKM_FUZZ_PROTOCOL_DIR "/corpus", ZKM_FUZZ_PROTOCOL_DIR "/regressions"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ProtocolCorpus, EveryInputEndsWithAResult) {
  const std::vector<std::filesystem::path> files = Inputs();
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto run = std::async(std::launch::async, [&bytes] { return LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); });
    if (run.wait_for(std::chrono::seconds(kBoundSeconds)) != std::future_status::ready) {
      ADD_FAILURE() << "the stage did not end within " << kBoundSeconds << " s";
      std::_Exit(1);
    }
    EXPECT_EQ(run.get(), 0);
  }
}

}  // namespace
