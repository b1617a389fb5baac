// Text for a terminal: what comes from outside (unit codes, library texts,
// paths) made safe to print, measured in the columns a terminal gives it and
// cut to a width without splitting a character.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace station {

// The text with every control character (C0, DEL, C1) shown as '?' and every
// byte that is no part of valid UTF-8 shown as U+FFFD; a tab becomes a space.
std::string CleanText(std::string_view text);

// The columns a terminal gives clean text: wide (East Asian) characters two,
// combining marks none.
size_t DisplayWidth(std::string_view clean);

// The longest head of clean text that takes at most `columns` columns.
std::string CutToWidth(std::string_view clean, size_t columns);

// The longest tail of clean text that takes at most `columns` columns.
std::string TailToWidth(std::string_view clean, size_t columns);

// Clean text cut to `columns` and padded with spaces to exactly that width.
std::string PadToWidth(std::string_view clean, size_t columns);

}  // namespace station
