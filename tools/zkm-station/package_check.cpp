/*
 * Decides whether a package can be flashed and collects its facts on the way. CheckPackage reads
 * the catalogue, applies the download rule, sums the image sizes into weights and last hashes the
 * file; the first step that fails sets the error and ends the check. The facts are complete only
 * when it returns true.
 */
#include "tools/zkm-station/package_check.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "package/package_reader.h"
#include "tools/common/download_rule.h"

namespace station {

namespace {

constexpr uint32_t kTypeBootloader2 = 1;

// Each byte becomes two digits with a leading zero, so 0x0a gives "0a" and a 32-byte digest gives
// 64 characters; the third char of the buffer holds the terminator.
std::string Hex(const unsigned char* digest, unsigned int length) {
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace

bool CheckPackage(const std::string& path, PackageFacts& facts, std::string& error) {
  // The file is read piece by piece, never held whole: through the library's
  // own reader, then once more for its SHA-256.
  std::vector<ImageRecord> catalogue;
  PackageDiagnostics diagnostics;
  if (!ReadPackage(path, catalogue, &diagnostics)) {
    if (!diagnostics.opened)
      error = "package " + path + ": " + diagnostics.error;
    else
      error = "package " + path +
              " rejected: " + (diagnostics.error.empty() ? "not a firmware package" : diagnostics.error);
    return false;
  }
  // A package the reader takes but the download cannot flash would wake
  // every phone only to end it with 4100.
  if (const std::string problem = zkmtool::DownloadProblem(zkmtool::RecordSizes(catalogue)); !problem.empty()) {
    error = "package " + path + " cannot be flashed: " + problem;
    return false;
  }
  // The sums below add to what is there, so facts used for an earlier package must start again
  // from zero.
  facts.weights = {};
  // File system images are kept one by one in catalogue order, because PhoneStages finds the size
  // of the n-th image by its position.
  for (const ImageRecord& image : catalogue) {
    if (image.type <= kTypeBootloader2)
      facts.weights.bootloaderBytes += image.data.size();
    else if (image.type == kTypeFs)
      facts.weights.fsBytes.push_back(image.data.size());
    else if (HandlingOfType(static_cast<uint8_t>(image.type)) == EntryHandling::kNfb)
      facts.weights.nfbBytes += image.data.size();
  }
  // The records are dropped before the second pass over the file, as only their sizes are still
  // needed.
  catalogue = {};
  facts.sha256 = FileSha256(path);
  if (facts.sha256.empty()) {
    error = "package " + path + ": cannot read " + path;
    return false;
  }
  return true;
}

std::string FileSha256(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<unsigned char> buffer(1 << 16);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    EVP_DigestUpdate(context.get(), buffer.data(), n);
  // fread returns 0 at the end of the file and on an error alike; without this check a half-read
  // file would get a hash.
  if (std::ferror(file.get())) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return "";
  return Hex(digest, length);
}

// Upper-case digits pass too, while FileSha256 writes lower case, so a comparison of the two has
// to settle the case first.
bool IsSha256Hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace station
