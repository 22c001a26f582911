/*
 * Checks that an Alarm holds one arming at a time: a new one replaces the old, and disarming or
 * destroying the alarm drops it. Each handler leaves its mark in a local variable, which is read
 * once io.run() has returned.
 */
#include "core/alarm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

namespace halvern {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The loop runs until no arming is left, so each case shows which handlers
// ran without waiting on a clock.
TEST(AlarmTest, OnlyTheLastArmingFiresAndADisarmedOneNever) {
  struct Case {
    const char* name;
    bool rearm;
    bool disarm;
    std::string fired;
  };
  const Case cases[] = {
      {"armed", false, false, "first"},
      {"re-armed", true, false, "second"},
      {"disarmed", false, true, ""},
      {"re-armed then disarmed", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Alarm alarm(io.get_executor());
    std::string fired;
    alarm.armAfter(1ms, [&] { fired += "first"; });
    // Due at once, yet no handler runs before io.run(), so the disarm below still comes in time.
    // If both armings fired, both words would end up in the string.
    if (c.rearm) alarm.armAt(Alarm::Clock::now(), [&] { fired += "second"; });
    if (c.disarm) alarm.disarm();
    io.run();
    EXPECT_EQ(fired, c.fired);
  }
}

TEST(AlarmTest, ADestroyedAlarmDoesNotFire) {
  asio::io_context io;
  bool fired = false;
  {
    Alarm alarm(io.get_executor());
    alarm.armAfter(1ms, [&] { fired = true; });
  }
  io.run();
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace halvern
