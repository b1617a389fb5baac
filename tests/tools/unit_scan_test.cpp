// Units scanned in: which codes are taken, which slot each goes to, what the
// terminal and the live state show while a slot waits, and that every wait
// ends when the station stops. Port threads are real threads here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "tools/zkm-station/display.h"
#include "tools/zkm-station/live_state.h"
#include "support/wait_for.h"
#include "tools/zkm-station/unit_scan.h"

namespace {

using namespace std::chrono_literals;
using station::ScanBoard;
using station::ScanMode;

constexpr auto kBound = 10s;

TEST(UnitCode, PrintableOneToSixtyFourCharactersAfterTheOuterSpaces) {
  struct Case {
    std::string line;
    const char* code;    // null: refused
    const char* reason;  // part of the refusal
  } cases[] = {
      {"SN-0042", "SN-0042", nullptr},
      {"  SN 0042 ", "SN 0042", nullptr},
      {std::string(64, 'x'), nullptr, nullptr},
      {"", nullptr, "empty"},
      {"   ", nullptr, "empty"},
      {std::string(65, 'x'), nullptr, "65 characters (at most 64)"},
      {"SN\x1b[2J", nullptr, "not printable (0x1b at position 3)"},
      {"SN\t1", nullptr, "not printable (0x09"},
      {"S\xc3\xa9", nullptr, "not printable (0xc3"},
  };
  cases[2].code = cases[2].line.c_str();
  for (const Case& c : cases) {
    std::string code, error;
    const bool ok = station::CheckUnitCode(c.line, code, error);
    EXPECT_EQ(ok, c.code != nullptr) << c.line << ": " << error;
    if (c.code != nullptr) {
      EXPECT_EQ(code, c.code);
    }
    if (c.reason != nullptr) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
  std::string error;
  EXPECT_TRUE(station::CheckRecordLabel("--operator", "ana m.", error)) << error;
  EXPECT_FALSE(station::CheckRecordLabel("--work-order", " WO-1", error));
  EXPECT_NE(error.find("--work-order"), std::string::npos) << error;
  EXPECT_FALSE(station::CheckRecordLabel("--operator", "", error));
}

// A port thread waiting for its unit, as the station's port loop does.
std::future<bool> Await(ScanBoard& board, int port) {
  return std::async(std::launch::async, [&board, port] { return board.AwaitUnit(port); });
}

bool Ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Waits until the board's prompt is `text` (the port thread got to its wait).
bool PromptBecomes(ScanBoard& board, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (board.Prompt() != text) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ScanBoard, EachSlotTakesTheCodesInTheOrderTheSlotsBeganToWait) {
  ScanBoard board(ScanMode::kSlot, {1, 2, 3});
  std::string message;
  EXPECT_FALSE(board.Scan("SN-1", message));
  EXPECT_EQ(message, "scan refused: no slot waits for a unit (unit SN-1)");

  auto p3 = Await(board, 3);
  ASSERT_TRUE(PromptBecomes(board, "scan unit for P03"));
  auto p1 = Await(board, 1);
  ASSERT_TRUE(std::async(std::launch::async, [&] {
                const auto until = std::chrono::steady_clock::now() + kBound;
                while (!board.View(1).waiting && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(5ms);
                return board.View(1).waiting;
              }).get());
  EXPECT_EQ(board.Prompt(), "scan unit for P03");  // P03 began to wait first
  EXPECT_TRUE(board.View(3).waiting);
  EXPECT_FALSE(Ready(p3));

  EXPECT_TRUE(board.Scan("SN-1", message));
  EXPECT_EQ(message, "P03: unit SN-1");
  ASSERT_EQ(p3.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(p3.get());
  EXPECT_EQ(board.View(3).unit, "SN-1");
  EXPECT_FALSE(board.View(3).waiting);
  EXPECT_EQ(board.Prompt(), "scan unit for P01");

  // The same unit while it is still in P03, and codes that are no codes, are refused; P01 goes on waiting.
  for (const std::string& line : std::vector<std::string>{"SN-1", "", std::string(80, 'z')}) {
    EXPECT_FALSE(board.Scan(line, message)) << line;
    EXPECT_EQ(message.rfind("scan refused: ", 0), 0u) << message;
  }
  EXPECT_FALSE(board.Scan(" SN-1 ", message));
  EXPECT_EQ(message, "scan refused: unit SN-1 is already in P03");
  EXPECT_FALSE(Ready(p1));

  // The phone of P03 ended: its unit may come back for a retest, on any slot.
  EXPECT_EQ(board.TakeUnit(3), "SN-1");
  EXPECT_TRUE(board.Scan("SN-1", message));
  EXPECT_EQ(message, "P01: unit SN-1");
  ASSERT_EQ(p1.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(p1.get());
  EXPECT_EQ(board.Prompt(), "");
  EXPECT_EQ(board.Json()["mode"], "slot");
  EXPECT_TRUE(board.Json()["next"].is_null());
}

// Ctrl-C while slots wait for their units: every wait ends at once.
TEST(ScanBoard, StopEndsEveryWait) {
  for (ScanMode mode : {ScanMode::kSlot, ScanMode::kAny}) {
    ScanBoard board(mode, {1, 2});
    auto a = Await(board, 1);
    auto b = Await(board, 2);
    std::this_thread::sleep_for(20ms);
    board.Stop();
    ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_FALSE(board.AwaitUnit(1));
    std::string message;
    EXPECT_FALSE(board.Scan("SN-9", message));
    EXPECT_FALSE(board.View(1).waiting);
    EXPECT_EQ(board.Prompt(), "");
  }
}

// --scan any: a code waits for the next phone that connects on any waiting
// slot; the slots whose Connect then has no code left are named to be stopped.
TEST(ScanBoard, AnyModeGivesTheCodeToTheFirstPhoneThatConnects) {
  ScanBoard board(ScanMode::kAny, {1, 2, 3});
  auto p1 = Await(board, 1);
  auto p2 = Await(board, 2);
  ASSERT_TRUE(PromptBecomes(board, "scan unit for any waiting slot (P01 P02)"));
  EXPECT_FALSE(Ready(p1));
  std::string message;
  EXPECT_TRUE(board.Scan("SN-7", message));
  EXPECT_EQ(message, "unit SN-7: connect its phone to a waiting slot");
  EXPECT_FALSE(board.Scan("SN-7", message));
  EXPECT_EQ(message, "scan refused: unit SN-7 is already waiting for its phone");
  // Both slots may connect now; P02's phone is first.
  ASSERT_EQ(p1.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(p2.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(p1.get() && p2.get());
  EXPECT_EQ(board.Prompt(), "connect unit SN-7 to a waiting slot (P01 P02)");
  EXPECT_EQ(board.PhoneAttached(2), std::vector<int>{1});
  EXPECT_EQ(board.View(2).unit, "SN-7");
  EXPECT_TRUE(board.PhoneAttached(2).empty());  // later reports of the same phone change nothing
  board.ConnectEnded(1);                        // P01's Connect was stopped
  auto again = Await(board, 1);
  ASSERT_TRUE(PromptBecomes(board, "scan unit for any waiting slot (P01)"));

  // Two codes for one free slot: the second is refused.
  EXPECT_TRUE(board.Scan("SN-8", message));
  ASSERT_EQ(again.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(board.Scan("SN-9", message));
  EXPECT_EQ(message, "scan refused: no slot waits for a unit (unit SN-9)");
  // P03 never waited: only P01 may take SN-8.
  EXPECT_TRUE(board.PhoneAttached(3).empty());
  EXPECT_FALSE(board.View(3).unit);
  EXPECT_TRUE(board.PhoneAttached(1).empty());
  EXPECT_EQ(board.View(1).unit, "SN-8");
  EXPECT_EQ(board.TakeUnit(2), "SN-7");
  EXPECT_EQ(board.TakeUnit(2), std::nullopt);
}

// Two phones connected on one code: the second phone's slot is the target
// of the next code scanned (before any code that would wait), and its port
// thread waits for that code before the download, or for the stop.
TEST(ScanBoard, AnyModePhoneWithoutACodeWaitsForTheNextScan) {
  for (bool stop : {false, true}) {
    ScanBoard board(ScanMode::kAny, {4, 5});
    auto p4 = Await(board, 4);
    auto p5 = Await(board, 5);
    ASSERT_TRUE(PromptBecomes(board, "scan unit for any waiting slot (P04 P05)"));
    std::string message;
    ASSERT_TRUE(board.Scan("A1", message));
    ASSERT_EQ(p4.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(p5.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(board.PhoneAttached(4), std::vector<int>{5});
    EXPECT_TRUE(board.AwaitHeldUnit(4));          // it has its code
    EXPECT_TRUE(board.PhoneAttached(5).empty());  // connected before its Connect was stopped; never waits here
    auto held = std::async(std::launch::async, [&] { return board.AwaitHeldUnit(5); });
    EXPECT_EQ(board.Prompt(), "scan unit for P05");
    EXPECT_TRUE(board.View(5).waiting);
    EXPECT_EQ(board.Json()["next"], 5);
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
    if (stop) {
      board.Stop();
      ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
      EXPECT_FALSE(held.get());
      EXPECT_FALSE(board.View(5).unit);
      continue;
    }
    ASSERT_TRUE(board.Scan("A2", message));
    EXPECT_EQ(message, "P05: unit A2");
    ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(held.get());
    EXPECT_EQ(board.View(5).unit, "A2");
  }
}

// The terminal keeps a prompt line under the ports; the state names each
// slot's unit, whether it waits for a scan, and the last phone's unit and flag.
TEST(ScanBoard, TerminalPromptAndStateShowTheWaitingSlotAndTheUnits) {
  station::PortHost p1(1, station::Clock::now());
  station::PortHost p2(2, station::Clock::now());
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  station::DisplayStyle style;
  style.live = true;
  station::Display display(out, style, {&p1, &p2});
  ScanBoard board(ScanMode::kSlot, {1, 2});
  board.SetListeners(
      [&](int port, const ScanBoard::SlotView& v) { (port == 1 ? p1 : p2).SetUnitView(v.unit, v.waiting); },
      [&](const std::string& prompt) { display.SetPrompt(prompt); });
  auto wait2 = Await(board, 2);
  ASSERT_TRUE(PromptBecomes(board, "scan unit for P02"));
  auto drawn = [&] {
    display.Redraw();
    std::fflush(out);
    return std::string(buffer, size);
  };
  // The prompt reaches the display from the waiting slot's thread, just after the board has it.
  std::string text;
  EXPECT_TRUE(zkmtest::WaitFor([&] {
    text = drawn();
    return text.find(">>> scan unit for P02") != std::string::npos && text.find("P02 scan unit") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("P02 scan unit"), std::string::npos) << text;
  station::StationIdentity id;
  id.operatorName = "ana";
  nlohmann::json state = station::BuildStateJson(id, {p1.View(), p2.View()}, 10, std::chrono::system_clock::now());
  EXPECT_EQ(state["operator"], "ana");
  EXPECT_TRUE(state["work_order"].is_null());
  EXPECT_EQ(state["ports"][1]["scan"], true);
  EXPECT_EQ(state["ports"][0]["scan"], false);
  EXPECT_TRUE(state["ports"][1]["unit_id"].is_null());

  std::string message;
  ASSERT_TRUE(board.Scan("SN-5", message));
  ASSERT_EQ(wait2.wait_for(kBound), std::future_status::ready);
  text = drawn();
  // The block moved up over the ports and the prompt line, which is now empty.
  EXPECT_NE(text.rfind("\x1b[3A"), std::string::npos) << text;
  EXPECT_NE(text.find("P02 SN-5: Initializing", text.rfind("\x1b[3A")), std::string::npos) << text;
  state = station::BuildStateJson(id, {p1.View(), p2.View()}, 10, std::chrono::system_clock::now());
  EXPECT_EQ(state["ports"][1]["unit_id"], "SN-5");
  EXPECT_EQ(state["ports"][1]["scan"], false);

  station::PhoneOutcome outcome;
  outcome.phone = 1;
  outcome.passed = false;
  outcome.failure = "download-failed";
  outcome.unitId = board.TakeUnit(2);
  outcome.retire = true;
  p2.EndPhone(outcome);
  display.PhoneEnded(2, outcome);
  text = drawn();
  EXPECT_NE(text.find("P02 phone 1 unit SN-5: FAIL"), std::string::npos) << text;
  EXPECT_NE(text.find("RETIRE: this unit failed before"), std::string::npos) << text;
  state = station::BuildStateJson(id, {p1.View(), p2.View()}, 10, std::chrono::system_clock::now());
  EXPECT_EQ(state["ports"][1]["last"]["unit_id"], "SN-5");
  EXPECT_EQ(state["ports"][1]["last"]["retire"], true);
  EXPECT_TRUE(state["ports"][1]["unit_id"].is_null());
  std::fclose(out);
  std::free(buffer);
}

}  // namespace
