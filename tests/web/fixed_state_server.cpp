// The station's page over fixed JSON, for the browser test's cases the
// simulated station cannot show on demand (result codes with their texts,
// hostile texts).
//   fixed_state_server ADDR STATE.json PHONES.json
// Prints "serving http://ADDR:PORT/" and serves until SIGTERM or SIGINT.
// STATE.json is read again for every /api/state, so a test can change the
// state under a page that stays open (replace the file whole, by rename); a
// file that does not parse keeps the last state.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/web/server.h"
#include "tools/web/station/station_page.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDR STATE.json PHONES.json\n", argv[0]);
    return 2;
  }
  nlohmann::json state;
  nlohmann::json phones;
  try {
    state = nlohmann::json::parse(std::ifstream(argv[2]));
    phones = nlohmann::json::parse(std::ifstream(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const std::string statePath = argv[2];
  std::mutex mutex;
  zkmweb::Server server;
  stationweb::AddStationPage(
      server,
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        nlohmann::json now = nlohmann::json::parse(std::ifstream(statePath), nullptr, false);
        if (!now.is_discarded()) state = std::move(now);
        return state;
      },
      [&](int) { return phones; });
  std::string error;
  if (!server.Start(argv[1], 0, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("serving http://%s:%d/\n", argv[1], server.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
