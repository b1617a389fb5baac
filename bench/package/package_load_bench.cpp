// Package load against a plain read of the same 64 MiB file, and zkm-pkg
// info's piece-by-piece description of it.
//   bench_package_load [--benchmark_filter=...]
// The sample is written once to $TMPDIR/zkm-bench-package-64m.bin and reused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "package/catalogue.h"
#include "package/package_reader.h"
#include "tools/zkm-pkg/describe.h"
#include "tools/zkm-pkg/sample_package.h"

// Every allocation of the process is counted, so that a load's peak is what
// it really held on the heap at its highest, not an estimate from sizes.
namespace heap {
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
constexpr size_t kHeader = alignof(std::max_align_t);

void* Take(size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  const size_t now = live.fetch_add(n) + n;
  size_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return p + kHeader;
}

void Give(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  live.fetch_sub(*reinterpret_cast<size_t*>(p));
  std::free(p);
}

// The peak from here on.
void ResetPeak() { peak.store(live.load()); }
}  // namespace heap

void* operator new(size_t n) { return heap::Take(n); }
void* operator new[](size_t n) { return heap::Take(n); }
void operator delete(void* p) noexcept { heap::Give(p); }
void operator delete[](void* p) noexcept { heap::Give(p); }
void operator delete(void* p, size_t) noexcept { heap::Give(p); }
void operator delete[](void* p, size_t) noexcept { heap::Give(p); }

namespace {

zkmpkg::SampleOptions SixtyFourMiB() {
  zkmpkg::SampleOptions o = zkmpkg::LargePageSample();  // 135168 bytes per block
  o.imageKiB = 2048;                                    // 16 blocks for each of the five images
  o.blocksPerRegion = 207;                              // 498 blocks in all: 64.2 MiB
  o.seed = 64;
  return o;
}

constexpr uintmax_t kSampleBytes = 498ull * 135168;

const std::string& SamplePath() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "zkm-bench-package-64m.bin";
    // Written when missing; a run that finds it holds no sample in memory, so
    // its peak resident size is that of the load alone.
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) != kSampleBytes || ec) zkmpkg::WriteSamplePackage(p.string(), SixtyFourMiB());
    return p.string();
  }();
  return path;
}

void BM_PlainRead(benchmark::State& state) {
  const std::string& path = SamplePath();
  const size_t size = std::filesystem::file_size(path);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    const size_t n = std::fread(buffer.get(), 1, size, f);
    std::fclose(f);
    benchmark::DoNotOptimize(buffer.get());
    if (n != size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadPackage(benchmark::State& state) {
  const std::string& path = SamplePath();
  const size_t size = std::filesystem::file_size(path);
  size_t peak = 0;
  for (auto _ : state) {
    const size_t before = heap::live.load();
    heap::ResetPeak();
    {
      std::vector<ImageRecord> catalogue;
      if (!ReadPackage(path, catalogue)) state.SkipWithError("package rejected");
      benchmark::DoNotOptimize(catalogue.data());
    }
    peak = std::max(peak, heap::peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // The most the load held on the heap at once, the catalogue it returns included.
  state.counters["peak_over_file"] = static_cast<double>(peak) / static_cast<double>(size);
}

void BM_LoadImageCatalogue(benchmark::State& state) {
  const std::string& path = SamplePath();
  for (auto _ : state) {
    if (!LoadImageCatalogue(path, &bootloaderImage1, &bootloaderImage2, &nfbImage1, &nfbImage2, &nfbImage3, fsImages))
      state.SkipWithError("package rejected");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

// zkm-pkg info's description of the same file: its heap peak against the
// largest image it describes (the goal: at most 1.1 times that).
void BM_DescribePackage(benchmark::State& state) {
  const std::string& path = SamplePath();
  size_t peak = 0;
  uint64_t largest = 0;
  for (auto _ : state) {
    const size_t before = heap::live.load();
    heap::ResetPeak();
    {
      zkmpkg::PackageDescription d;
      std::string why;
      if (zkmpkg::DescribePackage(path, d, why) != zkmpkg::Verdict::kDescribed) state.SkipWithError(why.c_str());
      for (const auto& r : d.records) largest = std::max(largest, r.length);
    }
    peak = std::max(peak, heap::peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_over_largest_image"] = static_cast<double>(peak) / static_cast<double>(largest);
}

}  // namespace

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadPackage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoadImageCatalogue)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DescribePackage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
