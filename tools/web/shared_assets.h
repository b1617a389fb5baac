// The page helpers the station's and the fleet's pages share, compiled in
// once: /shared/page.js, loaded by each page before its own script.
#pragma once
#include <span>

#include "tools/web/server.h"

namespace zkmweb {

std::span<const Asset> SharedPageAssets();

}  // namespace zkmweb
