// The catch-all guard: exceptions and hardware faults inside a guarded body
// come back as the fault value, guards nest, and a fault outside every guard
// still ends the process.
#include <csignal>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/guard.h"

namespace {

int WriteThroughNull() {
  int* volatile target = nullptr;
  *target = 1;
  return 1;
}

int DivideByZero() {
  volatile int dividend = 7;
  volatile int zero = 0;
  return dividend / zero;
}

#define SKIP_WITHOUT_FAULT_TRAP() \
  if (!platform::FaultTrapEnabled()) GTEST_SKIP() << "fault trap compiled out here"

TEST(Guard, ReturnsTheBodyResultOrTheFaultValueOnException) {
  EXPECT_EQ(platform::Guarded([] { return 7; }, -1), 7);
  EXPECT_EQ(platform::Guarded([]() -> int { throw std::runtime_error("refused"); }, -1), -1);
  EXPECT_EQ(platform::Guarded([]() -> int { throw 42; }), 0);
}

TEST(Guard, TrapsSegmentationAndArithmeticFaults) {
  SKIP_WITHOUT_FAULT_TRAP();
  EXPECT_EQ(platform::Guarded([] { return WriteThroughNull(); }, -5), -5);
  EXPECT_EQ(platform::Guarded([] { return DivideByZero(); }, -6), -6);
  // The signal mask is restored after each trap: the same faults again are
  // trapped too, rather than killing the process with a blocked signal.
  EXPECT_EQ(platform::Guarded([] { return WriteThroughNull(); }, -7), -7);
  EXPECT_EQ(platform::Guarded([] { return DivideByZero(); }, -8), -8);
}

TEST(Guard, NestedGuardsReturnToTheInnermost) {
  SKIP_WITHOUT_FAULT_TRAP();
  int innerResult = 0;
  const int outer = platform::Guarded(
      [&] {
        innerResult = platform::Guarded([] { return WriteThroughNull(); }, 11);
        // The outer body goes on after the inner fault ...
        const int second = platform::Guarded([]() -> int { throw 1; }, 12);
        return innerResult * 100 + second;
      },
      99);
  EXPECT_EQ(innerResult, 11);
  EXPECT_EQ(outer, 1112);
  // ... and once the inner guard is left, normally or by a fault, a fault
  // goes to the outer one.
  for (bool innerFaults : {false, true}) {
    SCOPED_TRACE(innerFaults);
    int inner = 0;
    const int afterInner = platform::Guarded(
        [&] {
          inner = platform::Guarded([&] { return innerFaults ? WriteThroughNull() : 5; }, 6);
          return DivideByZero();
        },
        21);
    EXPECT_EQ(inner, innerFaults ? 6 : 5);
    EXPECT_EQ(afterInner, 21);
  }
}

TEST(Guard, EachThreadReturnsToItsOwnGuard) {
  SKIP_WITHOUT_FAULT_TRAP();
  int a = 0;
  int b = 0;
  std::thread ta([&] { a = platform::Guarded([] { return WriteThroughNull(); }, 31); });
  std::thread tb([&] { b = platform::Guarded([] { return DivideByZero(); }, 32); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, 31);
  EXPECT_EQ(b, 32);
}

TEST(Guard, FaultOutsideEveryGuardStillEndsTheProcess) {
  SKIP_WITHOUT_FAULT_TRAP();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::Guarded([] { return 0; });  // the trap is installed
        WriteThroughNull();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
