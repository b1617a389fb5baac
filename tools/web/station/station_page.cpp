/*
 * Registers the assets and two JSON endpoints before the server starts; its workers may call both
 * sources at once, so these must tolerate concurrent calls.
 */
#include "tools/web/station/station_page.h"

#include "tools/web/shared_assets.h"

namespace stationweb {

void AddStationPage(zkmweb::Server& server, StateSource state, PhonesSource phones) {
  server.AddAssets(zkmweb::SharedPageAssets());
  server.AddAssets(PageAssets());
  server.AddJson("/api/state", [state = std::move(state)](const zkmweb::Query&) { return state(); });
  server.AddJson("/api/phones", [phones = std::move(phones)](const zkmweb::Query& query) {
    // A limit of 0 or 1001 throws BadRequest before phones runs, so the cast cannot narrow.
    return phones(static_cast<int>(query.Int("limit", kPhonesDefault, 1, kPhonesMax)));
  });
}

}  // namespace stationweb
