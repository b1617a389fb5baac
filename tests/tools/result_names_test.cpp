// The station's look-up of the library's table of codes: every row found by
// its name with a class and a remedy, a shared number never named without
// the library's word for its row, and each failure's stage from its row.
#include <gtest/gtest.h>

#include <set>

#include "include/zkm410_results.h"
#include "tools/zkm-station/result_names.h"

namespace {

using station::RowByName;
using station::StageOfFailure;

TEST(ResultNames, EveryRowIsFoundByItsNameWithItsClassAndRemedy) {
  const std::set<std::string> classes = {"line", "phone", "package", "station"};
  int rows = 0;
#define ZKM_TEST_ROW(n, c, k, s, m, r)                                \
  {                                                                   \
    ++rows;                                                           \
    const auto row = RowByName(#n);                                   \
    ASSERT_TRUE(row) << #n;                                           \
    EXPECT_EQ(row->code, c) << #n;                                    \
    EXPECT_EQ(classes.count(row->causeClass), 1u) << #n << ": " << k; \
    EXPECT_FALSE(row->remedy.empty()) << #n;                          \
    EXPECT_EQ(row->Text(), std::string(s) + ": " + m) << #n;          \
    EXPECT_EQ(row->remedy, r) << #n;                                  \
  }
  ZKM_RESULT_ROWS(ZKM_TEST_ROW)
#undef ZKM_TEST_ROW
  EXPECT_GT(rows, 40);

  // One number, three causes: the name alone tells them apart.
  EXPECT_EQ(RowByName("FS_WRITE_FAILED")->causeClass, "line");
  EXPECT_EQ(RowByName("FS_BLOCK_WRITE_REFUSED")->causeClass, "phone");
  EXPECT_EQ(RowByName("FS_GEOMETRY_UNUSABLE")->causeClass, "package");
  EXPECT_EQ(RowByName("NFB_FAILED")->causeClass, "line");
  EXPECT_EQ(RowByName("NFB_IMAGE_UNUSABLE")->causeClass, "package");

  // What is no row's name finds none: the station says "unknown" rather than guess.
  for (const char* name : {"", "UNLISTED_AGENT_CODE", "4008", "fs_write_failed", "FS_WRITE_FAILED ", "FS_WRITE"})
    EXPECT_FALSE(RowByName(name)) << '"' << name << '"';
}

TEST(ResultNames, AFailureIsRecordedInTheStageOfItsRow) {
  struct Case {
    const char* row;      // "": the library named no row
    const char* tracker;  // the stage the station's tracker was in
    const char* stage;
  };
  const Case cases[] = {
      // A Boot ROM row is never an agent failure, wherever the reports had got to.
      {"BROM_HANDSHAKE_SILENT", "", "Boot ROM"},
      {"BROM_LINE_CLOSED", "agent", "Boot ROM"},
      {"BROM_SEND_DA_FAILED", "agent", "Boot ROM"},
      {"DA_CONNECT_FAILED", "Boot ROM", "agent"},
      {"DA_WRONG_VERSION", "agent", "agent"},
      {"BOOTLOADER_FAILED", "bootloader", "bootloader"},
      {"BOOTLOADER_CHECKSUM_NOT_SENT", "NFB", "bootloader"},
      {"NFB_FAILED", "NFB", "NFB"},
      {"NFB_HEADER_UNANSWERED", "FS image 1", "NFB"},
      // A step two stages share: the one the download was in.
      {"IMAGE_PACKET_STOPPED", "NFB", "NFB"},
      {"IMAGE_PACKET_STOPPED", "bootloader", "bootloader"},
      // The FS writer's rows in the FS image the tracker followed.
      {"FS_WRITE_FAILED", "FS image 2", "FS image 2"},
      {"FS_OUT_OF_RESERVE", "FS image 1", "FS image 1"},
      {"BLOCK_PACKET_NOT_SENT", "FS image 3", "FS image 3"},
      {"FS_WRITE_FAILED", "NFB", "FS image"},
      {"WATCHDOG_FAILED", "FS image 2", "countdown"},
      // No row: the tracker's stage, "Boot ROM" before any report.
      {"", "", "Boot ROM"},
      {"", "FS image 2", "FS image 2"},
      {"DOWNLOAD_REFUSED_NO_PACKAGE", "agent", "agent"},
  };
  for (const Case& c : cases) {
    const auto row = RowByName(c.row);
    if (c.row[0] != '\0') {
      ASSERT_TRUE(row) << c.row;
    }
    EXPECT_EQ(StageOfFailure(row, c.tracker), c.stage) << c.row << " while the tracker said \"" << c.tracker << '"';
  }
}

}  // namespace
