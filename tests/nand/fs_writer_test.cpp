// The FS image writer against a fake agent on a real serial line.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "fake_agent.h"
#include "tests/nand/fake/fs_image_builder.h"
#include "host_call.h"
#include "nand/fs_writer.h"
#include "platform/clock.h"
#include "protocol/status_proc.h"

namespace {

using nandtest::AgentCommand;
using nandtest::Bytes;
using nandtest::FsImageLayout;
using nandtest::HostCall;

// Runs the FS image writer over a real serial line and checks what the phone side received. A test
// describes an image as a layout and has it built into bytes; the fixture then runs the writer on
// a second thread while the fake agent answers on a third. The agent is stopped after the writer
// has returned, so expectations read a finished command log. Status reports arrive through a
// process-wide callback in a locked global list, which is emptied once per test, not per write.
// Tests compare the return code, the order and targets of the commands, and words inside the table
// block.
constexpr uint32_t kPort = 41;
constexpr uint8_t kErase = 0xD4, kBlock = 0xBD, kPages = 0xC0;
// Erase commands address flash in bytes of page data without the spare bytes, so block 10 starts
// at 10 * 16384 = 163840.
constexpr uint32_t kBlockBytes = 16384;  // 512-byte pages, 16 KiB blocks

// The text is held as a string, so a report stays valid after the callback's pointer is gone, and
// the defaulted comparison compares characters, not addresses.
struct Report {
  uint32_t kind;
  int32_t percent;
  std::string text;
  bool operator==(const Report&) const = default;
};
// The writer runs on HostCall's thread while the test thread clears and reads the list, so both
// sides take this lock.
std::mutex g_reportsMutex;
std::vector<Report> g_reports;

// Reports for another port are dropped. The text must not be null, since it is turned into a
// string; a progress report is expected with an empty one.
void RecordStatus(uint32_t port, uint32_t kind, int32_t percent, const char* text) {
  std::lock_guard<std::mutex> lock(g_reportsMutex);
  if (port == kPort) g_reports.push_back({kind, percent, text});
}

const Report kStart{StatusMessage, 0, "Start Write FS Image"};
const Report kDataBlocks{StatusMessage, 0, "Write Data Blocks"};
Report Progress(int32_t p) { return {StatusProgress, p, ""}; }

// n data blocks of pool 0 at 100.., reserve blocks of pool 0 at 200, 201.
FsImageLayout Layout(uint32_t dataBlocks) {
  // Layout(2) maps data blocks to 100 and 101. The two neighbouring reserve blocks give one erase
  // run, and without refusals the table block lands on 201, the last of them.
  FsImageLayout s;
  for (uint32_t d = 0; d < dataBlocks; ++d) s.mapped.push_back({0, 100 + d});
  s.reserve = {{0, 200}, {0, 201}};
  return s;
}

// Reads a little-endian 16-bit word. The offset is in bytes, so callers double a word number; at()
// throws if the table block is too short, which fails the test instead of reading past the buffer.
uint16_t Word(const std::vector<uint8_t>& d, size_t byteOffset) {
  return static_cast<uint16_t>(d.at(byteOffset) | (d.at(byteOffset + 1) << 8));
}

class nand_fs_writer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetPauseScale(0);
    line = zkmtest::OpenSerialLine(kPort);
    // A fatal failure here leaves SetUp early and the test body is skipped, so no test runs with
    // the agent still null.
    ASSERT_EQ(PortSetTimeouts(line->Handle(), 2000, 5000), PORT_OK);
    agent = std::make_unique<nandtest::FakeAgent>(*line);
    SetStatusProc(RecordStatus);
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    // Two writes within one test therefore share one list, and the second one's reports follow the
    // first one's.
    g_reports.clear();
  }
  // The callback is global state, so it is taken out again before the next fixture is set up.
  void TearDown() override { SetStatusProc(nullptr); }

  // One image on its own, or the next image of a download with `state`.
  int32_t Write(const Bytes& image, std::optional<uint32_t> length = {}, FsDownloadState* state = nullptr) {
    // The agent must be listening before the host sends. Start() clears the log but not the
    // refusal counts, so refusals left over from one write apply to the next.
    agent->Start();
    // A given length replaces the real one, which lets a test announce fewer bytes than the buffer
    // holds.
    const uint32_t n = length.value_or(static_cast<uint32_t>(image.size()));
    // data() of an empty vector need not be null, so the null image is passed explicitly.
    const uint8_t* data = image.empty() ? nullptr : image.data();
    HostCall host(*line, [&] {
      return state ? WriteFsImage(data, n, line->Handle(), kPort, *state)
                   : WriteFsImage(data, n, line->Handle(), kPort);
    });
    // Waiting here comes first for two reasons: TimedOut() is set by this call, and an agent
    // stopped earlier would leave the writer without answers.
    const int32_t r = host.Result();
    EXPECT_FALSE(host.TimedOut());
    // Stop() joins the agent's thread and fills in both the log and the confused flag, so
    // Confused() is asked afterwards.
    log = agent->Stop();
    EXPECT_FALSE(agent->Confused());
    return r;
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    return g_reports;
  }
  // Targets of the block and page writes, in order (refused ones included).
  std::vector<uint32_t> Targets() const {
    // Erases are left out because they carry a start address and a length instead of a single
    // target. A refused block appears here, followed by its replacement.
    std::vector<uint32_t> t;
    for (const auto& c : log)
      if (c.op != kErase) t.push_back(c.block);
    return t;
  }
  // Needs a log with at least one command. The reference goes stale with the next Write(), which
  // replaces the log.
  const AgentCommand& Last() const { return log.back(); }

  // Declared before the agent so that it is destroyed after it: the agent holds a reference to the
  // line, and its destructor still joins a thread that reads from it.
  std::unique_ptr<zkmtest::PhoneLine> line;
  std::unique_ptr<nandtest::FakeAgent> agent;
  std::vector<AgentCommand> log;
};

TEST_F(nand_fs_writer, ErasesListedBlocksInRunsThenDataThenTableBlock) {
  FsImageLayout s = Layout(1);
  // Out of order and with 12 listed twice: the writer has to sort the blocks and drop the
  // duplicate to get the runs 10 to 12 and 20.
  s.reserve = {{0, 20}, {0, 10}, {0, 12}, {0, 11}, {0, 12}};
  const Bytes image = nandtest::BuildFsImage(s);
  EXPECT_EQ(Write(image), 0);
  ASSERT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kErase, kBlock, kBlock}));
  EXPECT_EQ(log[0].start, 10 * kBlockBytes);
  EXPECT_EQ(log[0].length, 3 * kBlockBytes);
  EXPECT_EQ(log[1].start, 20 * kBlockBytes);
  EXPECT_EQ(log[1].length, kBlockBytes);
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{100, 12}));  // the table block: last free pool-0 entry
  // Image block 0 is the header and block 1 the table, so data block 0 is image block 2.
  EXPECT_EQ(log[2].pageData, nandtest::BlockPageData(image, s, 2));
  EXPECT_EQ(Last().pageData, nandtest::BlockPageData(image, s, 1));  // nothing to update
}

TEST_F(nand_fs_writer, EraseOfTheLastBlockBelow4GiBCarriesItsFullAddress) {
  FsImageLayout s = Layout(1);
  s.reserve = {{0, (1u << 18) - 2}, {0, (1u << 18) - 1}};  // the last two 16 KiB blocks below 4 GiB
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 0);
  ASSERT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kBlock, kBlock}));
  // Block 262142 * 16384 = 0xFFFF8000. The run ends exactly at 2^32, a value that wraps to 0 in 32
  // bits, so an end address kept in that width would break the run.
  EXPECT_EQ(log[0].start, 0xFFFF8000u);
  EXPECT_EQ(log[0].length, 2 * kBlockBytes);
}

TEST_F(nand_fs_writer, ProgressRunsOverTheDataBlocks) {
  EXPECT_EQ(Write(nandtest::BuildFsImage(Layout(3))), 0);
  // The percentage is the number of finished data blocks * 100 / 3, rounded down: 0, 33, 66, then
  // 100. The table block adds no step of its own.
  EXPECT_EQ(Reports(),
            (std::vector<Report>{kStart, kDataBlocks, Progress(0), Progress(33), Progress(66), Progress(100)}));
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{100, 101, 102, 201}));
}

TEST_F(nand_fs_writer, NoDataBlocksStillWritesTheTableBlock) {
  EXPECT_EQ(Write(nandtest::BuildFsImage(Layout(0))), 0);
  // With no data blocks there is nothing to divide by, and progress goes straight to 100.
  EXPECT_EQ(Reports(), (std::vector<Report>{kStart, kDataBlocks, Progress(100)}));
  EXPECT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kBlock}));
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{201}));
}

TEST_F(nand_fs_writer, SparseBlocksGoOutPageByPage) {
  FsImageLayout s = Layout(4);
  // Sets the boundary between the two write commands: three used pages go out as a page write,
  // four as a whole block. A block without used pages still gets a page write, with an empty page
  // list.
  s.usedPages = {{0, {}}, {1, {0, 5, 31}}, {2, {0, 1, 2, 3}}};  // block 3: every page
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 0);
  ASSERT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kPages, kPages, kBlock, kBlock, kBlock}));
  EXPECT_TRUE(log[1].pages.empty());
  EXPECT_EQ(log[2].pages, (std::vector<uint32_t>{0, 5, 31}));
}

TEST_F(nand_fs_writer, StoredRemapWordRedirectsItsDataBlock) {
  FsImageLayout s = Layout(2);
  // Word 101 lies at bytes 202 and 203 of the table block's page data. Its non-zero value replaces
  // 101 as the target; word 100 stays 0, so data block 0 keeps its mapped target.
  s.remapWords = {{101, 150}};  // b0 100 + data block 1
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 0);
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{100, 150, 201}));
}

TEST_F(nand_fs_writer, RefusedBlocksTakeTheirPoolsReserveAndRecordTheBlockHandedOut) {
  FsImageLayout s;
  // Four data blocks over three pools, so a replacement taken from the wrong pool would show up in
  // the targets.
  s.mapped = {{1, 100}, {1, 101}, {2, 102}, {0, 103}};
  s.reserve = {{1, 500}, {0, 900}, {1, 501}, {2, 600}, {0, 901}};
  s.counters[1] = 40;  // below every pool-1 reserve block: nothing passed over
  // Each listed block is refused once. 901 is a reserve block, which makes the table block itself
  // look for another target.
  agent->refuse = {{100, 1}, {101, 1}, {102, 1}, {901, 1}};
  const Bytes image = nandtest::BuildFsImage(s);
  EXPECT_EQ(Write(image), 0);
  // The table block's first target from the back (901) is refused too.
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{100, 500, 101, 501, 102, 600, 103, 901, 900}));
  // The table block goes out last because its words depend on the replacements made while the data
  // blocks were written.
  const std::vector<uint8_t>& table = Last().pageData;
  EXPECT_EQ(Word(table, 2 * 100), 500);
  EXPECT_EQ(Word(table, 2 * 101), 501);
  EXPECT_EQ(Word(table, 2 * 102), 600);  // pool 2 had no counter
  // Block 103 was accepted, so its word stays 0, which stands for no remap.
  EXPECT_EQ(Word(table, 2 * 103), 0);
  // The eight 16-bit counters end at counterEnd, so pool 1's is at 4096 - 16 + 2 = 4082. It holds
  // the first block number not yet handed out: 501 + 1.
  EXPECT_EQ(Word(table, s.counterEnd - 16 + 2 * 1), 502);  // past the last block handed out
  EXPECT_EQ(Word(table, s.counterEnd - 16 + 2 * 2), 601);
}

// The remap word names the block handed out; where the pool counter named
// it already, the table block is what it always was.
struct ReplacementCase {
  // Also used as the test's name, so it must be unique and made of letters, digits or underscores.
  const char* name;
  std::vector<nandtest::Entry> reserve;
  // 0 means the image has no counter for pool 1.
  uint16_t counter1;
  std::vector<uint16_t> remaps;  // of data blocks 100, 101 (both pool 1, both refused once)
  uint16_t counterAfter;
};
// Lets a failed case print its name instead of the raw bytes of the struct.
void PrintTo(const ReplacementCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second Test base
// beside the one from the fixture.
class nand_fs_writer_replacement : public nand_fs_writer, public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(nand_fs_writer_replacement, RecordsTheBlockHandedOut) {
  const ReplacementCase& c = GetParam();
  FsImageLayout s;
  s.mapped = {{1, 100}, {1, 101}};
  // Each list has a pool-0 entry too, because the table block needs a target from that pool;
  // without one the write would end in 3055.
  s.reserve = c.reserve;
  s.counters[1] = c.counter1;
  agent->refuse = {{100, 1}, {101, 1}};
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 0);
  const std::vector<uint8_t>& table = Last().pageData;
  EXPECT_EQ(Word(table, 2 * 100), c.remaps[0]);
  // In PoolsDealtInTurn, counting up from 42 would give 43 for the second refusal, but 43 belongs
  // to pool 0. The word has to name 44, the block really used, and the counter then goes to 45.
  EXPECT_EQ(Word(table, 2 * 101), c.remaps[1]);
  EXPECT_EQ(Word(table, s.counterEnd - 16 + 2), c.counterAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, nand_fs_writer_replacement,
                         ::testing::Values(
                             // Consecutive pool blocks from the counter: the counter's own values.
                             ReplacementCase{"CounterNamesEachBlock", {{1, 40}, {1, 41}, {0, 900}}, 40, {40, 41}, 42},
                             // Pools dealt in turn: pool 1 holds 42 and 44, pool 0 41 and 43.
                             ReplacementCase{
                                 "PoolsDealtInTurn", {{0, 41}, {1, 42}, {0, 43}, {1, 44}}, 42, {42, 44}, 45},
                             ReplacementCase{"PoolWithoutCounter", {{1, 42}, {0, 43}, {1, 44}}, 0, {42, 44}, 45}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two regions of one package image: same reserve list, same table block
// (data block 101 remapped to 201 by the package), one download.
struct TwoRegions {
  FsImageLayout first, second;
  TwoRegions() {
    first.mapped = {{0, 100}, {1, 101}};
    second.mapped = {{0, 110}, {1, 111}};
    // Both images must carry the same reserve list, since a differing one makes the writer drop
    // the state of the download.
    for (FsImageLayout* s : {&first, &second}) {
      s->reserve = {{0, 200}, {1, 201}, {0, 202}, {1, 203}};
      s->counters[0] = 200;
      s->counters[1] = 202;  // past the package's remap target 201
      s->remapWords = {{101, 201}};
    }
  }
};

TEST_F(nand_fs_writer, SecondRegionContinuesTheFirst) {
  const TwoRegions r;
  FsDownloadState state;
  // 111 is not a target in the first region, so its refusal remains unspent until the second
  // write.
  agent->refuse = {{100, 1}, {111, 1}};
  ASSERT_EQ(Write(nandtest::BuildFsImage(r.first), {}, &state), 0);
  // 100 is refused and replaced by 200; 101 goes to 201 through the package's remap word; the
  // table block takes 202, the last free pool-0 block.
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{100, 200, 201, 202}));

  ASSERT_EQ(Write(nandtest::BuildFsImage(r.second), {}, &state), 0);
  // The first region's data in 200 and 201 is not erased; its table block 202 is.
  ASSERT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kBlock, kBlock, kBlock, kBlock}));
  EXPECT_EQ(log[0].start, 202 * kBlockBytes);
  EXPECT_EQ(log[0].length, 2 * kBlockBytes);
  // The second table block goes to 202 again, now erased, while 203 replaces the refused 111.
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{110, 111, 203, 202}));
  const std::vector<uint8_t>& table = Last().pageData;
  EXPECT_EQ(Word(table, 2 * 100), 200);  // the first region's replacement...
  EXPECT_EQ(Word(table, 2 * 101), 201);  // ...and the package's remap
  EXPECT_EQ(Word(table, 2 * 110), 0);
  EXPECT_EQ(Word(table, 2 * 111), 203);
  // Pool 0 stands at 201, one past the replacement 200. The table block's use of 202 does not move
  // the counter.
  EXPECT_EQ(Word(table, r.first.counterEnd - 16), 201);
  EXPECT_EQ(Word(table, r.first.counterEnd - 16 + 2), 204);
}

TEST_F(nand_fs_writer, ImageWithAnotherReserveListStartsAfresh) {
  const TwoRegions r;
  FsDownloadState state;
  agent->refuse = {{100, 1}};
  ASSERT_EQ(Write(nandtest::BuildFsImage(r.first), {}, &state), 0);
  FsImageLayout other = r.second;
  // One extra reserve entry is enough to make the lists differ, so all five blocks from 200 to 204
  // are erased as one run, including 200 and 202 from the first write.
  other.reserve.push_back({0, 204});
  const Bytes image = nandtest::BuildFsImage(other);
  ASSERT_EQ(Write(image, {}, &state), 0);
  ASSERT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kBlock, kBlock, kBlock}));
  EXPECT_EQ(log[0].start, 200 * kBlockBytes);
  EXPECT_EQ(log[0].length, 5 * kBlockBytes);
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{110, 111, 204}));
  EXPECT_EQ(Last().pageData, nandtest::BlockPageData(image, other, 1));  // its own table, nothing carried
}

// The first region takes pool 1's last free block: the second region fails
// only when it needs one.
TEST_F(nand_fs_writer, PoolUsedUpByTheFirstRegionFailsOnlyWhenNeeded) {
  for (const bool refuseInSecond : {false, true}) {
    SCOPED_TRACE(refuseInSecond ? "a pool-1 block of the second region refused" : "no refusal in the second");
    TwoRegions r;
    // The comma keeps both assignments inside the loop body. Without the remap words, and with the
    // counter at 201, both pool-1 reserve blocks are free at the start.
    for (FsImageLayout* s : {&r.first, &r.second}) s->remapWords.clear(), s->counters[1] = 201;
    FsDownloadState state;
    agent->refuse = {{101, 1}, {201, 1}};  // 101 to 201, refused too, then to 203
    ASSERT_EQ(Write(nandtest::BuildFsImage(r.first), {}, &state), 0);
    if (refuseInSecond) agent->refuse = {{111, 1}};
    // A pool already empty when the second region starts is no error by itself. The refusal of 111
    // needs a replacement from it and gives 3055.
    EXPECT_EQ(Write(nandtest::BuildFsImage(r.second), {}, &state), refuseInSecond ? 3055 : 0);
  }
}

TEST_F(nand_fs_writer, PoolCounterPassesOverReserveBelowIt) {
  FsImageLayout s;
  s.mapped = {{2, 100}};
  s.reserve = {{2, 290}, {2, 300}, {2, 310}, {0, 900}};
  // The counter is the first block that may still be used: 290 is passed over, 300 itself is
  // taken, and the counter becomes 301.
  s.counters[2] = 300;
  agent->refuse = {{100, 1}};
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 0);
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{100, 300, 900}));
  EXPECT_EQ(Word(Last().pageData, 2 * 100), 300);
  EXPECT_EQ(Word(Last().pageData, s.counterEnd - 16 + 4), 301);
}

// Where a pool runs dry, and what went out before.
struct DryPoolCase {
  const char* name;
  std::vector<nandtest::Entry> reserve;
  // 0 means no counter. Any other value makes the writer look for a pool-2 reserve block from that
  // number on, before data is sent.
  uint16_t counter2;
  bool refuseData;
  // Shows how far the writer got: erases come first, then the counters, the data blocks and the
  // table block. With 300 above reserve block 290 both erases are sent but no data; with no
  // reserve and no counter the data block goes out and the table block finds no target.
  std::vector<uint8_t> ops;
};
void PrintTo(const DryPoolCase& c, std::ostream* os) { *os << c.name; }

class nand_fs_writer_dry : public nand_fs_writer, public ::testing::WithParamInterface<DryPoolCase> {};

TEST_P(nand_fs_writer_dry, EndsWith3055) {
  const DryPoolCase& c = GetParam();
  FsImageLayout s;
  s.mapped = {{2, 100}};
  s.reserve = c.reserve;
  s.counters[2] = c.counter2;
  if (c.refuseData) agent->refuse = {{100, 1}};
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 3055);
  EXPECT_EQ(nandtest::Ops(log), c.ops);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, nand_fs_writer_dry,
    ::testing::Values(DryPoolCase{"NoReserveNoTableTarget", {}, 0, false, {kBlock}},
                      DryPoolCase{"NoReserveButCounter", {}, 5, false, {}},
                      DryPoolCase{"CounterAboveEveryReserve", {{2, 290}, {0, 900}}, 300, false, {kErase, kErase}},
                      DryPoolCase{"RefusedWithPoolEmpty", {{0, 900}}, 0, true, {kErase, kBlock}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(nand_fs_writer, NoRecordMarkerOrForeignTagSendsNothing) {
  FsImageLayout s = Layout(1);
  s.marker = false;
  // A missing record is an error, while the foreign tag below ends in success with nothing
  // written.
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 4057);
  EXPECT_EQ(Reports(), (std::vector<Report>{kStart}));
  EXPECT_TRUE(log.empty());

  s.marker = true;
  s.tag = {5, 2, 1};
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 0);
  // The first start message is the one from the write above.
  EXPECT_EQ(Reports(), (std::vector<Report>{kStart, kStart, Progress(100),
                                            Report{StatusMessage, 100, "Write FS Image Complete"}}));
  EXPECT_TRUE(log.empty());
}

TEST_F(nand_fs_writer, FailedBlockWriteEndsTheImageWithoutTheTableBlock) {
  agent->wrongChecksum = true;
  EXPECT_EQ(Write(nandtest::BuildFsImage(Layout(2))), 4008);
  // The second data block and the table block are not sent, so no table is written that describes
  // incomplete data.
  EXPECT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kBlock}));
}

TEST_F(nand_fs_writer, PageSize1024ParsesAndFailsAtTheFirstBlockWrite) {
  FsImageLayout s = Layout(1);
  s.pageSize = 1024;
  // 4008 instead of 4058 shows that the header passed the checks: 16 KiB gives 16 pages of 1024
  // bytes.
  EXPECT_EQ(Write(nandtest::BuildFsImage(s)), 4008);
  EXPECT_EQ(nandtest::Ops(log), (std::vector<uint8_t>{kErase, kBlock}));
}

// Malformed images: refused with 4058 before anything reaches the agent.
struct MalformedCase {
  const char* name;
  // Null leaves the layout unchanged, for cases that alter just the length or the image pointer.
  void (*edit)(FsImageLayout&);
  int32_t lengthDelta = 0;  // applied to the built image's length
  bool nullImage = false;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class nand_fs_writer_malformed : public nand_fs_writer, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(nand_fs_writer_malformed, IsRefusedBeforeAnythingIsSent) {
  const MalformedCase& c = GetParam();
  // Four image blocks of 16896 bytes, 67584 in all: header, table and two data blocks. Taking off
  // 2 * 16896 + 1 leaves 33791, one byte less than header and table need.
  FsImageLayout s = Layout(2);
  if (c.edit) c.edit(s);
  const Bytes image = c.nullImage ? Bytes{} : nandtest::BuildFsImage(s);
  // Signed 64-bit arithmetic, so that a negative change is subtracted without wrapping before the
  // cast.
  const int64_t length = static_cast<int64_t>(image.size()) + c.lengthDelta;
  EXPECT_EQ(Write(image, static_cast<uint32_t>(length)), FS_MALFORMED_IMAGE);
  EXPECT_TRUE(log.empty());
  // The start message is reported before the header is checked, so it appears even for a null
  // image.
  EXPECT_EQ(Reports(), (std::vector<Report>{kStart}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, nand_fs_writer_malformed,
    ::testing::Values(MalformedCase{"NoImage", nullptr, 0, true},
                      MalformedCase{"ShorterThanItsDataBlocks", nullptr, -1},
                      MalformedCase{"ShorterThanItsTableBlock", nullptr, -2 * 16896 - 1},
                      MalformedCase{"ShorterThanTheHeader", nullptr, -(4 * 16896) + 40},
                      MalformedCase{"PageSize0", [](FsImageLayout& s) { s.headerWords[32] = 16u << 16; }},
                      MalformedCase{"PageSize256", [](FsImageLayout& s) { s.headerWords[32] = (16u << 16) | 256; }},
                      MalformedCase{"NoPagePerBlock", [](FsImageLayout& s) { s.headerWords[32] = 512; }},
                      MalformedCase{"PartialTransferGroup", [](FsImageLayout& s) { s.blockSizeKiB = 8; }},
                      MalformedCase{"EntriesPastTheHeaderArea", [](FsImageLayout& s) { s.headerWords[16] = 5000; }},
                      MalformedCase{"RemapWordsPastPageData",
                                    [](FsImageLayout& s) {
                                      // Word 8191 ends at byte 16384, just inside the block's page
                                      // data; word 8192 would begin there and lies outside.
                                      s.mapped = {{0, 8191}, {0, 8192}};
                                    }},
                      MalformedCase{"CounterEndBelow16", [](FsImageLayout& s) { s.headerWords[28] = 15; }},
                      MalformedCase{"CounterEndPastPageData", [](FsImageLayout& s) { s.headerWords[28] = 16385; }},
                      MalformedCase{"MappedPool8", [](FsImageLayout& s) { s.mapped[1].pool = 8; }},
                      MalformedCase{"ReservePool255", [](FsImageLayout& s) { s.reserve[0].pool = 255; }},
                      MalformedCase{"ErasePositionsPastTheTable", [](FsImageLayout& s) { s.eraseStart = 3; }},
                      // Block 2^18 of 16 KiB starts at 4 GiB: in 32 bits its address would be 0.
                      MalformedCase{"EraseAddressPast4GiB", [](FsImageLayout& s) { s.reserve[1].block = 1u << 18; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
