// The station's page over fixed JSON, for the browser test's cases the
// simulated station cannot show on demand (result codes with their texts,
// hostile texts).
//   fixed_state_server ADDR STATE.json PHONES.json
// Prints "serving http://ADDR:PORT/" and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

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
  zkmweb::Server server;
  stationweb::AddStationPage(server, [&] { return state; }, [&](int) { return phones; });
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
