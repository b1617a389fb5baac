// A station as the line tests run it: its database file, its shipper, and
// a thread per port ending seeded phones at a steady pace.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line-db/station_store.h"
#include "tools/line-db/shipper.h"

namespace linetest {

struct Station {
  // The database file is `file` in dir (by default the name: give another for a name that is no file name);
  // `records`, when given, is the state of its records its heartbeat carries.
  // `retry`, when given, is the shipper's pause between tries, first and longest alike.
  Station(const std::string& dir, const std::string& name, const std::string& target, const std::string& file = "",
          nlohmann::json records = nullptr, std::chrono::milliseconds retry = std::chrono::milliseconds(0))
      : store(dir + "/" + (file.empty() ? name : file) + ".db"), name(name) {
    linedb::ShipperSettings s;
    s.target = target;
    s.stationDb = store.Path();
    s.station = name;
    s.address = name + ".line.local";
    s.heartbeat = std::chrono::milliseconds(300);
    s.firstRetry = std::chrono::milliseconds(100);
    s.maxRetry = std::chrono::milliseconds(800);
    if (retry.count() > 0) s.firstRetry = s.maxRetry = retry;
    s.state = [name, records] {
      nlohmann::json ports = nlohmann::json::array();
      // A failed port with its cause, one counting down to its reset, some at work.
      const nlohmann::json failed = {{"phone", 3},
                                     {"result", "failed"},
                                     {"code", 4014},
                                     {"code_name", "BOOTLOADER_FAILED"},
                                     {"code_text", "bootloader: the phone did not answer"},
                                     {"stage", "Bootloader"},
                                     {"cause_class", "phone"},
                                     {"remedy", "put the phone aside for repair"}};
      for (int p = 1; p <= 16; ++p) {
        if (p == 2) {
          ports.push_back({{"port", p},
                           {"state", "failed"},
                           {"phone", 3},
                           {"failures", 1},
                           {"last", failed},
                           {"flag", "check the cable / fixture of slot 2"}});
        } else if (p == 4) {
          ports.push_back({{"port", p},
                           {"state", "resetting"},
                           {"stage", "Waiting for Reset 48 sec.."},
                           {"progress", 100},
                           {"countdown_s", 48}});
        } else {
          ports.push_back({{"port", p}, {"state", p % 3 == 0 ? "working" : "idle"}});
        }
      }
      nlohmann::json state{{"station", name},
                           {"started_at", IsoNow()},
                           {"package", {{"path", "/srv/fw.pkg"}, {"sha256", "ab12"}}},
                           {"library", {{"path", "/opt/libzkm410.so"}, {"version", "0.1.0"}}},
                           {"ports", ports}};
      if (!records.is_null()) state["records"] = records;
      return state;
    };
    shipper = std::make_unique<linedb::Shipper>(s);
    shipper->Start();
  }
  ~Station() { StopPorts(); }

  // Sixteen ports, each ending a phone every `pace`, until StopPorts.
  void RunPorts(std::chrono::milliseconds pace, unsigned seed, int phonesPerPort = 0) {
    for (int port = 1; port <= 16; ++port) {
      ports.emplace_back([this, port, pace, seed, phonesPerPort] {
        std::mt19937_64 rng(seed * 100 + static_cast<unsigned>(port));
        for (int phone = 1; !stopping.load() && (phonesPerPort == 0 || phone <= phonesPerPort); ++phone) {
          store.Add(SeededPhone(rng, name, port, phone));
          shipper->Wake();
          endedOn[port].fetch_add(1);
          std::this_thread::sleep_for(pace);
        }
      });
    }
  }
  void StopPorts() {
    stopping.store(true);
    JoinPorts();
  }
  // Waits for ports that end a fixed number of phones.
  void JoinPorts() {
    for (std::thread& t : ports) t.join();
    ports.clear();
  }
  bool Drained() { return store.Count("SELECT count(*) FROM outbox") == 0; }
  // Phones ended so far, by port (1..16), and in all.
  std::array<long long, 17> EndedByPort() const {
    std::array<long long, 17> n{};
    for (size_t p = 1; p < n.size(); ++p) n[p] = endedOn[p].load();
    return n;
  }
  long long Ended() const {
    long long n = 0;
    for (const auto& e : endedOn) n += e.load();
    return n;
  }

  StationStore store;
  std::string name;
  std::unique_ptr<linedb::Shipper> shipper;
  std::vector<std::thread> ports;
  std::atomic<bool> stopping{false};
  std::array<std::atomic<long long>, 17> endedOn{};
};

}  // namespace linetest
