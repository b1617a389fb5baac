// The station's record store when the disk under it fills, its file goes
// away or it runs for long: the database says which fault it met, the
// report file holds whole lines only, the keeper holds what the store cannot
// take and saves it once it can, and the database's journal stays small.
// The full disk is a real one: a small tmpfs of the test's own (skipped,
// with the reason, on a machine that cannot make one).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "tools/db_probe.h"
#include "tools/station-records/records.h"
#include "tools/zkm-station/record_keeper.h"
#include "tools/zkm-station/report_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::StoreFault;
using station::RecordKeeper;
using station::ReportFile;
using zkmtest::SmallDisk;
using zkmtest::TempDir;

constexpr int kMaxWrites = 200000;  // a full disk comes long before

records::PhoneRecord Phone(int port, int phone) {
  records::PhoneRecord r;
  r.recordId = records::NewRecordId();
  r.station = "bench";
  r.port = port;
  r.phone = phone;
  r.startedAt = "2026-12-18T10:00:00.000Z";
  r.endedAt = "2026-12-18T10:00:42.500Z";
  r.durationS = 42.5;
  r.passed = true;
  r.code = 0;
  r.stageTimes = {{"boot_rom", 1.5}, {"agent", 3.0}, {"fs1", 20.0}};
  r.packagePath = "/var/lib/zkm410/firmware.pkg";
  r.packageSha256 = std::string(64, 'c');
  r.detail = std::string(300, 'd');  // a line of about a kilobyte
  return r;
}

std::vector<nlohmann::json> Lines(const std::string& path, std::string* torn = nullptr) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  if (torn != nullptr && !text.empty() && text.back() != '\n') *torn = "the file does not end with a newline";
  std::vector<nlohmann::json> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() && torn != nullptr) *torn = "a line that is no JSON: " + line.substr(0, 80);
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

std::set<std::string> StoredIds(const std::string& path) {
  std::set<std::string> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite::Statement s(db, "SELECT record_id FROM phones");
    while (s.Ok() && s.Step() == SQLITE_ROW) ids.insert(s.Text(0));
  }
  sqlite3_close(db);
  return ids;
}

#define SMALL_DISK_OR_SKIP(disk) \
  if (!(disk).Ready()) GTEST_SKIP() << "no small file system to fill on this machine: " << (disk).Why()

TEST(ReportFile, LinesAreWholeOrNotThereWhenTheDiskFills) {
  TempDir dir;
  SmallDisk disk(dir.File("small"), 256 * 1024);
  SMALL_DISK_OR_SKIP(disk);
  ReportFile report;
  std::string error;
  ASSERT_TRUE(report.Open(disk.File("report.jsonl"), error)) << error;
  int written = 0;
  for (; written < 3; ++written) ASSERT_TRUE(report.Write(records::ReportLine(Phone(1, written + 1)), error)) << error;
  ASSERT_TRUE(disk.Fill());
  int code = 0;
  for (int i = 0; i < kMaxWrites && report.Write(records::ReportLine(Phone(1, i + 4)), error, &code); ++i) ++written;
  EXPECT_EQ(code, ENOSPC) << error;
  EXPECT_NE(error.find("report file " + disk.File("report.jsonl") + ": No space left on device"), std::string::npos)
      << error;
  std::string torn;
  EXPECT_EQ(Lines(disk.File("report.jsonl"), &torn).size(), static_cast<size_t>(written));
  EXPECT_EQ(torn, "");
  // With room again the next line goes in, after the last whole one.
  disk.Free();
  ASSERT_TRUE(report.Write(records::ReportLine(Phone(2, 1)), error)) << error;
  const std::vector<nlohmann::json> lines = Lines(disk.File("report.jsonl"), &torn);
  EXPECT_EQ(torn, "");
  ASSERT_EQ(lines.size(), static_cast<size_t>(written) + 1);
  EXPECT_EQ(lines.back().at("port"), 2);
}

TEST(ReportFile, AnUnfinishedLineOfAnEarlierRunIsCutOffAndTheRestAppendedTo) {
  TempDir dir;
  const std::string path = dir.File("report.jsonl");
  std::ofstream(path) << "{\"phone\":1}\n{\"phone\":2,\"res";
  ReportFile report;
  std::string error;
  ASSERT_TRUE(report.Open(path, error)) << error;
  ASSERT_TRUE(report.Write({{"phone", 3}}, error)) << error;
  std::string torn;
  const std::vector<nlohmann::json> lines = Lines(path, &torn);
  EXPECT_EQ(torn, "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("phone"), 1);
  EXPECT_EQ(lines[1].at("phone"), 3);
}

TEST(RecordsDb, AFullDiskIsSaidAsSuchAndTheRecordGoesInOnceThereIsRoom) {
  TempDir dir;
  SmallDisk disk(dir.File("small"), 2 * 1024 * 1024);
  SMALL_DISK_OR_SKIP(disk);
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(disk.File("st.db"), 1000, error)) << error;
  ASSERT_TRUE(db.Insert(Phone(1, 1), error)) << error;
  ASSERT_TRUE(disk.Fill());
  StoreFault fault = StoreFault::kNone;
  records::PhoneRecord next = Phone(1, 2);
  int stored = 1;
  for (int i = 0; i < kMaxWrites && db.Insert(next, error, &fault); ++i) {
    ++stored;
    next = Phone(1, 3 + i);
  }
  EXPECT_EQ(fault, StoreFault::kFull) << error;
  EXPECT_STREQ(records::StoreFaultText(fault), "disk full");
  disk.Free();
  ASSERT_TRUE(db.Insert(next, error, &fault)) << error;
  const std::set<std::string> ids = StoredIds(disk.File("st.db"));
  EXPECT_EQ(ids.size(), static_cast<size_t>(stored + 1));
  EXPECT_EQ(ids.count(next.recordId), 1u);
  EXPECT_EQ(dbprobe::Scalar(disk.File("st.db"), "PRAGMA integrity_check"), "ok");
}

// SQLite would go on writing into a file removed under it, where nobody
// finds the record again; the station's database refuses, and does not make
// a new empty file at the path when it opens it again.
TEST(RecordsDb, AFileRemovedUnderItTakesNoRecordAndIsNotMadeAgain) {
  TempDir dir;
  const std::string path = dir.File("st.db");
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  ASSERT_TRUE(db.Insert(Phone(2, 1), error)) << error;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  StoreFault fault = StoreFault::kNone;
  EXPECT_FALSE(db.Insert(Phone(2, 2), error, &fault));
  EXPECT_EQ(fault, StoreFault::kGone) << error;
  EXPECT_NE(error.find("the file is gone"), std::string::npos) << error;
  EXPECT_FALSE(db.Reopen(error, &fault));
  EXPECT_EQ(fault, StoreFault::kGone) << error;
  EXPECT_FALSE(fs::exists(path));
  // Put back (here: a station database made anew by hand), it takes records again.
  records::RecordsDb other;
  ASSERT_TRUE(other.Open(path, 1000, error)) << error;
  ASSERT_TRUE(db.Reopen(error, &fault)) << error;
  const records::PhoneRecord again = Phone(2, 2);
  EXPECT_TRUE(db.Insert(again, error)) << error;
  EXPECT_EQ(StoredIds(path), std::set<std::string>{again.recordId});
}

// A reader at work nearly all the time (the history report over a large
// file, say): the journal is still emptied every few dozen records and cut
// back, and emptied when the station is idle.
TEST(RecordsDb, TheJournalStaysSmallWhileRecordsComeAndIsEmptiedWhenIdle) {
  TempDir dir;
  const std::string path = dir.File("st.db");
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    sqlite3* r = nullptr;
    sqlite3_open_v2(path.c_str(), &r, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(r, 1000);
    // Its snapshot held for a few milliseconds, let go for a moment, again.
    while (!done.load()) {
      {
        sqlite::Statement s(r, "SELECT count(*) FROM outbox");
        s.Step();
        std::this_thread::sleep_for(4ms);
      }
      std::this_thread::sleep_for(1ms);
    }
    sqlite3_close(r);
  });
  constexpr int kRows = 640;
  uint64_t largest = 0;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(db.Insert(Phone(1 + i % 16, 1 + i / 16), error)) << error;
    std::error_code ec;
    largest = std::max<uint64_t>(largest, fs::file_size(path + "-wal", ec));
  }
  done.store(true);
  reader.join();
  // About six 4 KiB pages a record: the journal of every record would be 16 MB.
  // Emptied every 32 records it stays near 1 MB; a checkpoint the reader
  // holds off (a busy machine) is tried again at the next record.
  EXPECT_LE(largest, 2048u * 1024) << "largest journal " << largest << " bytes for " << kRows << " records";
  EXPECT_TRUE(db.Checkpoint());
  EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
  EXPECT_EQ(StoredIds(path).size(), static_cast<size_t>(kRows));
}

// The keeper over a real full disk: what the store cannot take is held,
// said, and saved once there is room, each record once and in order.
TEST(RecordKeeper, HoldsWhatTheStoreCannotTakeAndSavesItOnceItCan) {
  TempDir dir;
  SmallDisk disk(dir.File("small"), 2 * 1024 * 1024);
  SMALL_DISK_OR_SKIP(disk);
  records::RecordsDb db;
  ReportFile report;
  std::string error;
  ASSERT_TRUE(db.Open(disk.File("st.db"), 1000, error)) << error;
  ASSERT_TRUE(report.Open(disk.File("report.jsonl"), error)) << error;
  std::mutex mutex;
  std::vector<RecordKeeper::Event> events;
  station::KeeperSettings settings;
  settings.firstRetry = 20ms;
  settings.maxRetry = 100ms;
  settings.maxHeld = 4;
  RecordKeeper keeper(db, report, settings, [&](const RecordKeeper::Event& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  });
  keeper.Start();

  std::vector<records::PhoneRecord> committed;
  ASSERT_TRUE(disk.Fill());
  RecordKeeper::Result result = RecordKeeper::Result::kSaved;
  for (int i = 0; i < kMaxWrites && result == RecordKeeper::Result::kSaved; ++i) {
    committed.push_back(Phone(1, i + 1));
    result = keeper.Commit(committed.back(), error);
  }
  ASSERT_EQ(result, RecordKeeper::Result::kHeld) << error;
  EXPECT_EQ(error, "records cannot be saved: disk full");
  EXPECT_TRUE(keeper.Failing());
  // A record while others are held waits behind them, untried.
  committed.push_back(Phone(2, 1));
  EXPECT_EQ(keeper.Commit(committed.back(), error), RecordKeeper::Result::kHeld);
  const nlohmann::json state = keeper.StateJson();
  EXPECT_EQ(state.at("state"), "failing");
  EXPECT_EQ(state.at("held"), 2);
  EXPECT_EQ(state.at("text"), "records cannot be saved: disk full; flashing paused");
  // Still full: the tries fail, nothing is said to be saved.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(keeper.Failing());
  disk.Free();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (keeper.Failing() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(keeper.Failing()) << "not working again within 20 s: " << keeper.StateJson().dump();
  const std::atomic<bool> stop{false};
  EXPECT_TRUE(keeper.WaitUntilWorking(stop));
  EXPECT_TRUE(keeper.Stop(1s).empty());

  std::string torn;
  const std::vector<nlohmann::json> lines = Lines(disk.File("report.jsonl"), &torn);
  EXPECT_EQ(torn, "");
  const std::set<std::string> stored = StoredIds(disk.File("st.db"));
  ASSERT_EQ(lines.size(), committed.size());
  EXPECT_EQ(stored.size(), committed.size());
  for (size_t i = 0; i < committed.size(); ++i) {
    EXPECT_EQ(lines[i].at("record_id"), committed[i].recordId) << i;
    EXPECT_EQ(stored.count(committed[i].recordId), 1u) << i;
  }
  std::lock_guard<std::mutex> lock(mutex);
  using Kind = RecordKeeper::Event::Kind;
  std::vector<Kind> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kFailing, Kind::kSavedLate, Kind::kSavedLate, Kind::kWorking}));
  EXPECT_EQ(events[1].record.recordId, committed[committed.size() - 2].recordId);
}

// A store that never comes back: at the end the held records are handed
// back to be said, not dropped.
TEST(RecordKeeper, WhatIsStillHeldAtTheEndIsHandedBack) {
  TempDir dir;
  records::RecordsDb db;
  ReportFile report;
  std::string error;
  ASSERT_TRUE(db.Open(dir.File("st.db"), 1000, error)) << error;
  station::KeeperSettings settings;
  settings.firstRetry = 10ms;
  RecordKeeper keeper(db, report, settings, nullptr);
  keeper.Start();
  fs::remove(dir.File("st.db"));
  const records::PhoneRecord phone = Phone(5, 9);
  EXPECT_EQ(keeper.Commit(phone, error), RecordKeeper::Result::kHeld);
  EXPECT_EQ(error, "records cannot be saved: database file gone");
  const std::vector<records::PhoneRecord> left = keeper.Stop(100ms);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].recordId, phone.recordId);
  EXPECT_FALSE(fs::exists(dir.File("st.db")));
}

}  // namespace
