// zkm-pkg: inspects firmware packages and writes sample packages.
//   zkm-pkg info FILE [--json]
//   zkm-pkg make-sample OUT [--geometry 512|2048] [--blocks N] [--image-kib N] ...
// Exit codes: 0 ok, 1 a malformed package or a file that cannot be written,
// 2 usage errors and a package file that cannot be opened.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/catalogue.h"
#include "package/fs_split.h"
#include "package/le_bytes.h"
#include "package/package_reader.h"
#include "package/slot_distribution.h"
#include "tools/common/tool_version.h"
#include "tools/zkm-pkg/sample_package.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kMaxSubHeaders = 10;
constexpr uint32_t kRemapSampleReserve = 6;  // --remap without --reserve: room for replacements in both regions

using nlohmann::ordered_json;

std::string Hex(uint32_t v, int width = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", width, v);
  return text;
}

const char* RoleOf(size_t index, uint8_t type) {
  if (index == 0) return "not used";
  if (index == 1) return "bootloader 1 (record type 0)";
  if (index == 2) return "bootloader 2 (record type 1)";
  switch (HandlingOfType(type)) {
    case EntryHandling::kNfb: return "NFB image";
    case EntryHandling::kFs: return "FS image";
    case EntryHandling::kIgnored: return "ignored";
    case EntryHandling::kRejected: return "rejected";
  }
  return "";
}

// The 56-byte image header of a bootloader or NFB image and its sub-header chain.
ordered_json ImageHeaderFields(const std::vector<uint8_t>& data) {
  ordered_json j;
  if (data.size() < kImageHeaderBytes) return j;
  const uint8_t* h = data.data();
  j["headerSize"] = pkg::LoadU32(h + 4) & 0xFFFF;
  j["headerType"] = Hex(pkg::LoadU32(h + 4) >> 16, 4);
  j["field24"] = Hex(pkg::LoadU16(h + 24), 4);
  j["startAddress"] = Hex(pkg::LoadU32(h + 28));
  j["length"] = pkg::LoadU32(h + 32);
  j["field36"] = Hex(pkg::LoadU32(h + 36));
  j["field40"] = Hex(pkg::LoadU32(h + 40));
  ordered_json chain = ordered_json::array();
  size_t offset = 0;
  for (uint32_t k = 0; k < kMaxSubHeaders && data.size() >= 8 && offset <= data.size() - 8; ++k) {
    const uint32_t word = pkg::LoadU32(h + offset + 4);
    chain.push_back({{"offset", offset}, {"type", Hex(word >> 16, 4)}, {"size", word & 0xFFFF}});
    if ((word & 0xFFFF) == 0) break;
    offset += word & 0xFFFF;
  }
  j["subHeaders"] = chain;
  return j;
}

ordered_json Slot(const char* name, const ImageSlot& slot, const std::vector<ImageRecord>& catalogue) {
  ordered_json j{{"slot", name}, {"length", slot.length}, {"address", Hex(slot.address)}};
  for (size_t k = 0; k < catalogue.size(); ++k)
    if (slot.data != nullptr && catalogue[k].data.data() == slot.data) j["record"] = k;
  if (slot.data == nullptr) j["record"] = nullptr;
  return j;
}

// Reads, checks and describes the package; false with the reason in `why`.
// False with the reason; `opened` tells a file that could not be read from a malformed one.
bool Describe(const std::string& path, ordered_json& out, std::string& why, bool& opened) {
  std::vector<uint8_t> file;
  opened = ReadPackageFile(path, file, &why);
  if (!opened) return false;
  PackageLayout layout;
  if (!ParsePackageLayout(file, layout, &why)) return false;
  std::vector<ImageRecord> catalogue;
  PackageDiagnostics diagnostics;
  if (!ReadPackageFromMemory(file.data(), file.size(), catalogue, &diagnostics)) {
    why = diagnostics.error;
    return false;
  }
  DownloadSlots slots;
  if (!DistributeImages(catalogue, slots, &why)) return false;

  const NandGeometry& g = layout.geometry;
  out["file"] = path;
  out["size"] = file.size();
  out["geometry"] = {{"pageSize", g.pageSize},
                     {"spareSize", g.spareSize},
                     {"blockDataBytes", g.blockDataBytes},
                     {"imageBlockBytes", g.imageBlockBytes},
                     {"pagesPerBlock", g.blockDataBytes / g.pageSize}};
  ordered_json entries = ordered_json::array();
  ordered_json fsImages = ordered_json::array();
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const PackageEntry& e = layout.entries[i];
    entries.push_back({{"index", i},
                       {"type", e.type},
                       {"startBlock", e.startBlock},
                       {"blockCount", e.blockCount},
                       {"role", RoleOf(i, e.type)}});
    if (i < 3 || HandlingOfType(e.type) != EntryHandling::kFs) continue;
    const uint64_t start = uint64_t{e.startBlock} * g.imageBlockBytes;
    ordered_json fs{{"entry", i}};
    FsSplitPlan plan;
    if (!HasRegionList(g, file, start) || !PlanFsSplit(g, file, start, plan)) {
      fs["regionList"] = false;
      fs["split"] = "copied raw";
      fsImages.push_back(fs);
      continue;
    }
    fs["regionList"] = true;
    fs["tableBlockOffset"] = plan.tableOffset;
    fs["poolCount"] = plan.poolCount;
    fs["reserveCount"] = plan.reserveCount;
    fs["reserveAddress"] = Hex(plan.reserveAddress);
    fs["counterEnd"] = plan.counterEnd;
    fs["tableAreaBlocks"] = plan.tableAreaBlocks;
    ordered_json regions = ordered_json::array();
    for (const FsRegionPlan& r : plan.regions)
      regions.push_back({{"start", Hex(r.regionStart)},
                         {"length", r.regionLength},
                         {"dataBlocks", r.dataBlocks},
                         {"headerBlocks", r.headerBlocks},
                         {"dataOffset", r.dataOffset},
                         {"builtBytes", r.builtBytes}});
    fs["regions"] = regions;
    fsImages.push_back(fs);
  }
  out["entries"] = entries;

  ordered_json images = ordered_json::array();
  for (size_t k = 0; k < catalogue.size(); ++k) {
    const ImageRecord& r = catalogue[k];
    ordered_json j{{"record", k},
                   {"type", r.type},
                   {"entry", diagnostics.origins[k].entry},
                   {"length", r.data.size()}};
    if (diagnostics.origins[k].region >= 0) j["region"] = diagnostics.origins[k].region;
    if (r.type != kTypeFs) j["header"] = ImageHeaderFields(r.data);
    images.push_back(j);
  }
  out["images"] = images;
  out["fsImages"] = fsImages;

  ordered_json slotList = ordered_json::array();
  slotList.push_back(Slot("bootloaderImage1", slots.bootloader1, catalogue));
  slotList.push_back(Slot("bootloaderImage2", slots.bootloader2, catalogue));
  slotList.push_back(Slot("nfbImage1", slots.nfb1, catalogue));
  slotList.push_back(Slot("nfbImage2", slots.nfb2, catalogue));
  slotList.push_back(Slot("nfbImage3", slots.nfb3, catalogue));
  for (uint32_t k = 0; k < kFsImageAddressCount; ++k) {
    const std::string name = "fsImages[" + std::to_string(k) + "]";
    slotList.push_back(Slot(name.c_str(), slots.fs[k], catalogue));
  }
  out["slots"] = slotList;
  return true;
}

std::string Text(const ordered_json& j) {
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

void PrintText(const ordered_json& d) {
  const auto& g = d["geometry"];
  std::printf("package %s, %s bytes\n", Text(d["file"]).c_str(), Text(d["size"]).c_str());
  std::printf("geometry: page size %s, spare %s, block data %s bytes, %s bytes per block, %s pages\n",
              Text(g["pageSize"]).c_str(), Text(g["spareSize"]).c_str(), Text(g["blockDataBytes"]).c_str(),
              Text(g["imageBlockBytes"]).c_str(), Text(g["pagesPerBlock"]).c_str());
  std::printf("entries:\n  %5s %5s %10s %10s  %s\n", "index", "type", "start", "blocks", "role");
  for (const auto& e : d["entries"])
    std::printf("  %5s %5s %10s %10s  %s\n", Text(e["index"]).c_str(), Text(e["type"]).c_str(),
                Text(e["startBlock"]).c_str(), Text(e["blockCount"]).c_str(), Text(e["role"]).c_str());
  std::printf("images:\n");
  for (const auto& r : d["images"]) {
    std::printf("  record %s: type %s from entry %s", Text(r["record"]).c_str(), Text(r["type"]).c_str(),
                Text(r["entry"]).c_str());
    if (r.contains("region")) std::printf(" region %s", Text(r["region"]).c_str());
    std::printf(", %s bytes\n", Text(r["length"]).c_str());
    if (!r.contains("header") || r["header"].empty()) continue;
    const auto& h = r["header"];
    std::printf("    header: size %s type %s, field24 %s, start %s, length %s, field36 %s, field40 %s\n",
                Text(h["headerSize"]).c_str(), Text(h["headerType"]).c_str(), Text(h["field24"]).c_str(),
                Text(h["startAddress"]).c_str(), Text(h["length"]).c_str(), Text(h["field36"]).c_str(),
                Text(h["field40"]).c_str());
    std::printf("    sub-headers:");
    for (const auto& s : h["subHeaders"])
      std::printf(" %s@%s", Text(s["type"]).c_str(), Text(s["offset"]).c_str());
    std::printf("\n");
  }
  std::printf("FS images:\n");
  for (const auto& fs : d["fsImages"]) {
    if (!fs["regionList"].get<bool>()) {
      std::printf("  entry %s: no region list, copied raw\n", Text(fs["entry"]).c_str());
      continue;
    }
    std::printf("  entry %s: region list, poolCount %s, reserveCount %s at %s, counterEnd %s, table block at "
                "offset %s\n",
                Text(fs["entry"]).c_str(), Text(fs["poolCount"]).c_str(), Text(fs["reserveCount"]).c_str(),
                Text(fs["reserveAddress"]).c_str(), Text(fs["counterEnd"]).c_str(),
                Text(fs["tableBlockOffset"]).c_str());
    size_t e = 0;
    for (const auto& r : fs["regions"])
      std::printf("    region %zu: start %s, length %s -> %s data blocks after %s header blocks and %s table "
                  "block, %s bytes\n",
                  e++, Text(r["start"]).c_str(), Text(r["length"]).c_str(), Text(r["dataBlocks"]).c_str(),
                  Text(r["headerBlocks"]).c_str(), Text(fs["tableAreaBlocks"]).c_str(),
                  Text(r["builtBytes"]).c_str());
  }
  std::printf("download slots:\n");
  for (const auto& s : d["slots"])
    std::printf("  %-17s length %10s  address %s  record %s\n", Text(s["slot"]).c_str(), Text(s["length"]).c_str(),
                Text(s["address"]).c_str(), s["record"].is_null() ? "-" : Text(s["record"]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Inspects ZKM410 firmware packages and writes sample packages.", "zkm-pkg"};
  app.set_version_flag("--version", zkmtool::VersionText("zkm-pkg"));
  app.require_subcommand(1);

  std::string infoFile;
  bool json = false;
  CLI::App* info = app.add_subcommand("info", "Show geometry, entries, images, FS splits and download slots");
  info->add_option("FILE", infoFile, "Firmware package")->required();
  info->add_flag("--json", json, "Print the description as JSON");

  std::string outFile;
  uint32_t geometry = 512;
  uint32_t blockKiB = 0;
  zkmpkg::SampleOptions options;
  CLI::App* make = app.add_subcommand("make-sample", "Write a valid sample package");
  make->add_option("OUT", outFile, "Output file")->required();
  make->add_option("--geometry", geometry, "512 (512-byte pages, 16 KiB blocks) or 2048 (2048, 128 KiB)")
      ->check(CLI::IsMember({512, 2048}))
      ->capture_default_str();
  make->add_option("--block-kib", blockKiB, "Override the block size of the geometry (KiB)");
  make->add_option("--blocks", options.blocksPerRegion, "Data blocks per FS region")->capture_default_str();
  make->add_option("--image-kib", options.imageKiB, "Size of each bootloader and NFB image")
      ->capture_default_str();
  make->add_option("--reserve", options.reserveBlocks, "Reserve blocks of the FS image (6 with --remap)")
      ->capture_default_str();
  make->add_option("--pools", options.pools, "Pools of the FS image (1..8)")->capture_default_str();
  make->add_option("--seed", options.seed, "Seed of the content bytes")->capture_default_str();
  make->add_flag("--raw-fs", options.rawFs,
                 "One region in the region list and a second FS entry without region list");
  make->add_flag("--remap", options.remapRegion0,
                 "The table remaps a region-0 data block into the reserve, as in a package from a unit with a "
                 "bad block");
  make->add_flag("--zero-counters", options.zeroCounters, "Pool counters 0, except the remapped block's pool");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  if (*info) {
    ordered_json description;
    std::string why;
    bool opened = false;
    if (!Describe(infoFile, description, why, opened)) {
      if (!opened) {
        std::fprintf(stderr, "zkm-pkg: %s\n", why.empty() ? ("cannot open " + infoFile).c_str() : why.c_str());
        return kExitUsage;
      }
      std::fprintf(stderr, "zkm-pkg: %s: malformed package: %s\n", infoFile.c_str(), why.c_str());
      return kExitFailed;
    }
    if (json)
      std::cout << description.dump(2) << "\n";
    else
      PrintText(description);
    return kExitOk;
  }

  const zkmpkg::SampleOptions preset = geometry == 2048 ? zkmpkg::LargePageSample() : zkmpkg::SmallPageSample();
  options.pageSize = preset.pageSize;
  options.blockKiB = blockKiB != 0 ? blockKiB : preset.blockKiB;
  if (options.remapRegion0 && make->count("--reserve") == 0) options.reserveBlocks = kRemapSampleReserve;
  std::string why;
  if (const std::string problem = zkmpkg::CheckSampleOptions(options); !problem.empty()) {
    std::fprintf(stderr, "zkm-pkg: %s\n", problem.c_str());
    return kExitUsage;
  }
  if (!zkmpkg::WriteSamplePackage(outFile, options, &why)) {
    std::fprintf(stderr, "zkm-pkg: %s\n", why.c_str());
    return kExitFailed;
  }
  return kExitOk;
}
