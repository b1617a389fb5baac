// What the line database tests share: a server of their own, the line
// database read back in the station's terms, and a wait with a bound.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_server.h"
#include "support/wait_for.h"
#include "tools/line-db/pg.h"

namespace linetest {

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A connection to the test server, or a failed assertion.
  void Connect(linedb::Connection& db);
  // The line database's phones as the station wrote them, by record id.
  std::vector<nlohmann::json> LinePhones();
  long long LineCount(const std::string& sql);

  zkmtest::PgServer server;
};

// Polls until done() or the bound has passed; the result of the last poll.
using zkmtest::WaitFor;

}  // namespace linetest
