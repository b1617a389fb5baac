// The tools' inotify watch against a real folder: what the bridge and the
// simulated phone rely on is every entry that comes or goes reported once,
// in order, under its whole name, and a folder that goes ending its watch.
#include "tools/linux/inotify_watch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using zkmtool::InotifyWatch;

struct Seen {
  std::string change;  // "+" appeared, "-" gone
  std::string name;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) { *os << s.change << s.name; }

// Every entry change waiting, in order.
std::vector<Seen> Take(InotifyWatch& watch, int wd) {
  std::vector<Seen> seen;
  watch.Drain([&](const InotifyWatch::Event& e) {
    if (e.wd != wd) return;
    if (e.mask & zkmtool::kEntryAppeared) seen.push_back({"+", std::string(e.name)});
    if (e.mask & zkmtool::kEntryGone) seen.push_back({"-", std::string(e.name)});
  });
  return seen;
}

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Names of every length an event pads differently, and more events than
// one read of the descriptor takes.
TEST(InotifyWatch, ReportsEachEntryThatComesOrGoesOnceInOrderUnderItsWholeName) {
  zkmtest::TempDir dir("zkm-inotify");
  InotifyWatch watch;
  ASSERT_TRUE(watch.Ok());
  const int wd = watch.Add(dir.Path(), zkmtool::kEntryAppeared | zkmtool::kEntryGone);
  ASSERT_GE(wd, 0);
  EXPECT_FALSE(watch.Wait(0));

  std::vector<Seen> expected;
  for (size_t length : {1, 3, 4, 15, 16, 17, 200, 255}) {
    const std::string name(length, static_cast<char>('a' + length % 26));
    Touch(dir.File(name));
    expected.push_back({"+", name});
  }
  ASSERT_EQ(std::rename(dir.File("b").c_str(), dir.File("moved").c_str()), 0);
  expected.push_back({"-", "b"});
  expected.push_back({"+", "moved"});
  for (int i = 0; i < 60; ++i) {  // 60 creations and removals of 100-byte names: past 4 KiB of events
    const std::string name = std::string(97, 'n') + std::to_string(100 + i);
    Touch(dir.File(name));
    ::unlink(dir.File(name).c_str());
    expected.push_back({"+", name});
    expected.push_back({"-", name});
  }
  ASSERT_TRUE(watch.Wait(10000));
  EXPECT_EQ(Take(watch, wd), expected);
  EXPECT_FALSE(watch.Wait(0));  // nothing left behind
}

TEST(InotifyWatch, AFolderThatGoesEndsItsWatchAndAMissingOneIsRefused) {
  zkmtest::TempDir dir("zkm-inotify");
  const std::string folder = dir.File("by-path");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  InotifyWatch watch;
  ASSERT_TRUE(watch.Ok());
  const int wd = watch.Add(folder, zkmtool::kEntryAppeared | zkmtool::kEntryGone);
  ASSERT_GE(wd, 0);
  ASSERT_TRUE(std::filesystem::remove(folder));
  ASSERT_TRUE(watch.Wait(10000));
  bool ended = false;
  watch.Drain([&](const InotifyWatch::Event& e) { ended = ended || (e.wd == wd && (e.mask & IN_IGNORED)); });
  EXPECT_TRUE(ended);
  EXPECT_LT(watch.Add(folder, zkmtool::kEntryAppeared), 0);
}

}  // namespace
