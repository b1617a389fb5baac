// The station's operator page and its JSON endpoints on a zkmweb::Server:
//   /              the page (live tiles, totals, charts of the last hour)
//   /api/state     the station's live state
//   /api/phones    the most recent phones, newest first (?limit=1..kPhonesMax)
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <span>

#include "tools/web/server.h"

namespace stationweb {

constexpr int kPhonesDefault = 100;
constexpr int kPhonesMax = 1000;

using StateSource = std::function<nlohmann::json()>;
using PhonesSource = std::function<nlohmann::json(int limit)>;

// The page's files, compiled in.
std::span<const zkmweb::Asset> PageAssets();

void AddStationPage(zkmweb::Server& server, StateSource state, PhonesSource phones);

}  // namespace stationweb
