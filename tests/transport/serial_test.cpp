// Serial transport over a real pty pair: the library opens the slave as its
// COM port, the test plays the phone on the master.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/serial.h"
#include "support/phone_line.h"

using zkmtest::Bytes;

namespace {

long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

TEST(SerialTransport, BytesAndBigEndianIntegersCrossThePty) {
  auto line = zkmtest::OpenSerialLine(41);
  PortHandle h = line->Handle();
  ASSERT_EQ(PortWriteU32(h, 0x40005000), PORT_OK);
  EXPECT_EQ(line->Read(4), (Bytes{0x40, 0x00, 0x50, 0x00}));
  ASSERT_EQ(PortWriteU16(h, 0xBEEF), PORT_OK);
  EXPECT_EQ(line->Read(2), (Bytes{0xBE, 0xEF}));
  ASSERT_EQ(PortWriteU8(h, 0x1A5), PORT_OK);
  EXPECT_EQ(line->Read(1), (Bytes{0xA5}));
  line->Write({0x12, 0x34});
  uint16_t v = 0;
  ASSERT_EQ(PortSetTimeouts(h, 1000, 1000), PORT_OK);
  ASSERT_EQ(PortReadU16(h, &v), PORT_OK);
  EXPECT_EQ(v, 0x1234);
}

TEST(SerialTransport, OpenSetsRaw8N1At19200WithoutFlowControlAnd20msReads) {
  auto line = zkmtest::OpenSerialLine(41);
  termios tio{};
  ASSERT_EQ(tcgetattr(static_cast<int>(line->Handle()), &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INPCK | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);

  // Bytes pass unchanged (no CR/LF mapping, no control characters acted on).
  const uint8_t raw[] = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x00, 0xFF};
  line->Write(Bytes(raw, raw + sizeof raw));
  uint8_t got[sizeof raw] = {};
  ASSERT_EQ(PortSetTimeouts(line->Handle(), 1000, 1000), PORT_OK);
  ASSERT_EQ(PortRead(line->Handle(), got, sizeof got), PORT_OK);
  EXPECT_EQ(Bytes(got, got + sizeof got), Bytes(raw, raw + sizeof raw));
  ASSERT_EQ(PortWrite(line->Handle(), raw, sizeof raw), PORT_OK);
  EXPECT_EQ(line->Read(sizeof raw), Bytes(raw, raw + sizeof raw));
}

TEST(SerialTransport, OpenTimeoutsMakeASilentLineAnswerTimeoutQuickly) {
  auto line = zkmtest::OpenSerialLine(41);
  uint8_t b = 0x77;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PortReadU8(line->Handle(), &b), PORT_TIMEOUT);
  const long ms = ElapsedMs(start);
  EXPECT_GE(ms, 19);
  EXPECT_LT(ms, 500);
  EXPECT_EQ(b, 0x77);
}

TEST(SerialTransport, MissingDeviceAnswersErrorAndLeavesNoHandle) {
  char dir[] = "/tmp/zkm-nodev-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  SetTransportMode(kSerialMode);
  ASSERT_TRUE(platform::SetSerialDevicePattern((std::string(dir) + "/ttyCOM%u").c_str()));
  PortHandle h = 1234;
  EXPECT_EQ(PortOpen(&h, 19200, 41), PORT_ERROR);
  EXPECT_EQ(h, kNoPort);
  EXPECT_EQ(PortClose(&h), PORT_OK);
  EXPECT_EQ(h, kNoPort);
  // A path that exists but is no terminal is no COM port either.
  const std::string plain = std::string(dir) + "/ttyCOM42";
  FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(PortOpen(&h, 19200, 42), PORT_ERROR);
  EXPECT_EQ(h, kNoPort);
  std::filesystem::remove_all(dir);
}

TEST(SerialTransport, ReadAnswersByCount) {
  auto line = zkmtest::OpenSerialLine(41);
  PortHandle h = line->Handle();
  ASSERT_EQ(PortSetTimeouts(h, 50, 1000), PORT_OK);
  uint8_t buf[4] = {};
  EXPECT_EQ(PortRead(h, buf, 4), PORT_TIMEOUT);  // nothing came
  line->Write({0x01, 0x02});
  EXPECT_EQ(PortRead(h, buf, 4), PORT_ERROR);  // fewer than asked
  line->Write({0x0A, 0x0B, 0x0C, 0x0D});
  uint32_t v = 0x5555;
  EXPECT_EQ(PortReadU32(h, &v), PORT_OK);
  EXPECT_EQ(v, 0x0A0B0C0Du);
  // A failing integer read leaves its output untouched.
  line->Write({0x99});
  EXPECT_EQ(PortReadU32(h, &v), PORT_ERROR);
  EXPECT_EQ(PortReadU32(h, &v), PORT_TIMEOUT);
  EXPECT_EQ(v, 0x0A0B0C0Du);
}

TEST(SerialTransport, ReadDeadlineIsTheTimeoutPlusOneMillisecondPerByte) {
  auto line = zkmtest::OpenSerialLine(41);
  PortHandle h = line->Handle();
  ASSERT_EQ(PortSetTimeouts(h, 100, 1000), PORT_OK);
  uint8_t buf[300] = {};

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PortRead(h, buf, sizeof buf), PORT_TIMEOUT);
  const long silent = ElapsedMs(start);
  EXPECT_GE(silent, 395);  // 100 + 300
  EXPECT_LT(silent, 2000);

  // Bytes arriving after the bare timeout but inside the per-byte allowance
  // still complete the read: 1000 bytes wait up to 1100 ms, and the phone
  // sends them 500 ms after the read has begun.
  uint8_t longer[1000] = {};
  const Bytes data(sizeof longer, 0x5A);
  std::promise<std::chrono::steady_clock::time_point> reading;
  zkmtest::Phone phone([&] {
    std::this_thread::sleep_until(reading.get_future().get() + std::chrono::milliseconds(500));
    line->Write(data);
  });
  reading.set_value(std::chrono::steady_clock::now());
  EXPECT_EQ(PortRead(h, longer, sizeof longer), PORT_OK);
  EXPECT_EQ(Bytes(longer, longer + sizeof longer), data);
}

TEST(SerialTransport, FullLineAnswersErrorForAShortWriteAndNotSentForNone) {
  auto line = zkmtest::OpenSerialLine(41);
  PortHandle h = line->Handle();
  ASSERT_EQ(PortSetTimeouts(h, 20, 1), PORT_OK);
  // The phone reads nothing: the line fills up. 999 does not divide the
  // kernel's buffer, so the write that meets the limit is cut short.
  const Bytes chunk(999, 0x33);
  int32_t r = PORT_OK;
  for (int i = 0; i < 1000 && r == PORT_OK; ++i) r = PortWrite(h, chunk.data(), static_cast<uint32_t>(chunk.size()));
  EXPECT_EQ(r, PORT_ERROR);
  const uint8_t one = 0x44;
  EXPECT_EQ(PortWrite(h, &one, 1), PORT_NOT_SENT);
  // Once the phone has read everything, the line takes bytes again.
  while (!line->Read(4096, 200).empty()) {
  }
  ASSERT_EQ(PortSetTimeouts(h, 20, 1000), PORT_OK);
  EXPECT_EQ(PortWrite(h, &one, 1), PORT_OK);
}

TEST(SerialTransport, VanishedDeviceAnswersErrorNeverTimeout) {
  auto line = zkmtest::OpenSerialLine(41);
  PortHandle h = line->Handle();
  ASSERT_EQ(PortSetTimeouts(h, 5000, 5000), PORT_OK);
  line->Hangup();  // the phone is unplugged: the master side is gone
  uint8_t b = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PortReadU8(h, &b), PORT_ERROR);
  EXPECT_EQ(PortRead(h, &b, 1), PORT_ERROR);
  EXPECT_LT(ElapsedMs(start), 1000);  // not the 5000 ms timeout
  EXPECT_EQ(PortWriteU8(h, 0xA0), PORT_ERROR);
}

}  // namespace
