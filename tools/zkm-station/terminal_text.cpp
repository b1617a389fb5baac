/*
 * Makes outside text printable and measures it in terminal columns. CleanText runs first; the
 * width functions expect its result. They share Pieces, which splits the text into code points
 * with their byte ranges and columns, so each cut falls between code points.
 */
#include "tools/zkm-station/terminal_text.h"

#include <utf8proc.h>

#include <vector>

namespace station {

namespace {

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

struct Piece {
  size_t begin;
  size_t length;
  size_t columns;
};

// Clean text as characters with their columns.
std::vector<Piece> Pieces(std::string_view clean) {
  std::vector<Piece> pieces;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(clean.data());
  size_t at = 0;
  while (at < clean.size()) {
    utf8proc_int32_t code = 0;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(clean.size() - at), &code);
    if (length <= 0) length = 1;  // not clean after all: one column per byte
    // utf8proc reports an undecodable byte as a negative code, which has no width to look up.
    const int columns = length == 1 && code < 0 ? 1 : utf8proc_charwidth(code);
    pieces.push_back({at, static_cast<size_t>(length), static_cast<size_t>(columns < 0 ? 0 : columns)});
    at += static_cast<size_t>(length);
  }
  return pieces;
}

}  // namespace

std::string CleanText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    // Only one byte is skipped, so decoding resumes at the next: 0xff 0xfe 'A' gives two
    // replacements and then 'A'.
    if (length <= 0) {
      clean += kReplacement;
      ++at;
      continue;
    }
    if (code == '\t')
      clean += ' ';
    else if (code < 0x20 || (code >= 0x7f && code < 0xa0))
      clean += '?';
    else
      clean.append(text.substr(at, static_cast<size_t>(length)));
    at += static_cast<size_t>(length);
  }
  return clean;
}

size_t DisplayWidth(std::string_view clean) {
  size_t columns = 0;
  for (const Piece& piece : Pieces(clean)) columns += piece.columns;
  return columns;
}

std::string CutToWidth(std::string_view clean, size_t columns) {
  size_t used = 0;
  size_t end = 0;
  for (const Piece& piece : Pieces(clean)) {
    // A wide character that would straddle the limit is left out: three of two columns each, cut
    // to 5, keep two and take 4. Combining marks after the last fitting character stay, as they
    // add nothing.
    if (used + piece.columns > columns) break;
    used += piece.columns;
    end = piece.begin + piece.length;
  }
  return std::string(clean.substr(0, end));
}

std::string TailToWidth(std::string_view clean, size_t columns) {
  const std::vector<Piece> pieces = Pieces(clean);
  size_t used = 0;
  // Stays at the end when no piece fits, which makes the tail empty.
  size_t begin = clean.size();
  size_t first = pieces.size();
  while (first > 0 && used + pieces[first - 1].columns <= columns) {
    used += pieces[first - 1].columns;
    --first;
  }
  // A combining mark left at the front belongs to a character cut away.
  while (first < pieces.size() && pieces[first].columns == 0) ++first;
  if (first < pieces.size()) begin = pieces[first].begin;
  return std::string(clean.substr(begin));
}

std::string PadToWidth(std::string_view clean, size_t columns) {
  std::string text = CutToWidth(clean, columns);
  // CutToWidth never exceeds columns, so the subtraction cannot wrap.
  text.append(columns - DisplayWidth(text), ' ');
  return text;
}

}  // namespace station
