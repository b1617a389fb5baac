// The station's memory over a long run: zkm-station with simulated phones on
// every port, no pauses, phone after phone, its resident memory sampled as
// the phones go by. Goal: flat within 5 % over the second half of the phones.
//
//   bench_station_soak [PHONES_PER_PORT [PORTS]]   (default 2000 per port on 1-16)
//
// Prints the memory at every tenth of the phones (resident, and what the
// allocator has handed out, from the station's live state), then the second
// half's spread and what the station holds once every port has finished;
// exit 1 when the spread is over the goal (or the station failed to run).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/station_soak.h"
#include "support/temp_dir.h"
#include "tools/zkm-pkg/sample_package.h"

namespace {

constexpr double kGoalSpread = 0.05;
constexpr unsigned kDefaultPhonesPerPort = 2000;
constexpr double kSecondsPerPhoneBound = 5;  // the bound on the whole run, per phone of a port

int PortCount(const std::string& ports) {
  // "1-16" or "1-4": the bench takes only a range.
  const size_t dash = ports.find('-');
  return dash == std::string::npos ? 1 : std::stoi(ports.substr(dash + 1)) - std::stoi(ports.substr(0, dash)) + 1;
}

}  // namespace

int main(int argc, char** argv) {
  zkmtest::SoakSettings settings;
  settings.station = ZKM_STATION_EXE;
  settings.phonesPerPort = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : kDefaultPhonesPerPort;
  if (argc > 2) settings.ports = argv[2];
  if (settings.phonesPerPort == 0) {
    std::fprintf(stderr, "usage: %s [PHONES_PER_PORT [FIRST-LAST]]\n", argv[0]);
    return 2;
  }
  zkmtest::TempDir dir("zkm-soak");
  settings.dir = dir.Path();
  settings.package = dir.File("sample.pkg");
  std::string why;
  if (!zkmpkg::WriteSamplePackage(settings.package, zkmpkg::SmallPageSample(), &why)) {
    std::fprintf(stderr, "cannot write the sample package: %s\n", why.c_str());
    return 2;
  }
  const long long total = static_cast<long long>(settings.phonesPerPort) * PortCount(settings.ports);
  std::printf("zkm-station soak: %lld phones (%u per port on ports %s), simulated, no pauses\n", total,
              settings.phonesPerPort, settings.ports.c_str());
  std::printf("%10s %10s %10s %10s\n", "phones", "seconds", "RSS MiB", "held MiB");
  long long nextShown = 0;
  const zkmtest::SoakResult r = zkmtest::RunStationSoak(
      settings, kSecondsPerPhoneBound * settings.phonesPerPort + 60, [&](const zkmtest::SoakSample& s) {
        if (s.phones < nextShown) return;
        std::printf("%10lld %10.1f %10.1f %10.1f\n", s.phones, s.seconds, s.rssKb / 1024.0, s.heapKb / 1024.0);
        std::fflush(stdout);
        nextShown = s.phones + total / 10;
      });
  if (r.exitCode != 0 && r.exitCode != 1) {
    std::fprintf(stderr, "the station ended with %d after %lld phones:\n%s", r.exitCode, r.phones, r.lastLines.c_str());
    return 1;
  }
  const zkmtest::SecondHalf half = zkmtest::SecondHalfOf(r);
  const zkmtest::SecondHalf held = zkmtest::SecondHalfOf(r, &zkmtest::SoakSample::heapKb);
  std::printf("%lld phones in %.0f s (%.1f phones/s)\n", r.phones, r.seconds, r.phones / r.seconds);
  std::printf(
      "second half, resident (%zu samples): first %.1f MiB, last %.1f MiB, smallest %.1f MiB, largest %.1f MiB, "
      "spread %.2f %% (goal: at most %.0f %%)\n",
      half.samples, half.firstKb / 1024.0, half.lastKb / 1024.0, half.smallestKb / 1024.0, half.largestKb / 1024.0,
      100 * half.Spread(), 100 * kGoalSpread);
  std::printf(
      "second half, held by the allocator (%zu samples): first %.2f MiB, last %.2f MiB, largest %.2f MiB; "
      "with every port finished %.2f MiB\n",
      held.samples, held.firstKb / 1024.0, held.lastKb / 1024.0, held.largestKb / 1024.0, r.idleHeapKb / 1024.0);
  return r.phones == total && half.Spread() <= kGoalSpread ? 0 : 1;
}
