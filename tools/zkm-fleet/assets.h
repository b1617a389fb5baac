// The fleet page's files, compiled into the program: a line has no internet.
#pragma once
#include <span>

#include "tools/web/server.h"

namespace fleet {

std::span<const zkmweb::Asset> PageAssets();

}  // namespace fleet
