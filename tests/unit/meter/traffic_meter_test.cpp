// The meter's counters, plain cadence, byte formatting and the exact escape
// sequences of the pinned block.
#include "meter/traffic_meter.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Feeds byte counts to a meter whose output callbacks append to two strings, then compares rates,
// print decisions and exact terminal sequences. Ticks are called by hand, so an interval is one
// call and no test waits for a clock. Clearing the captured text between steps isolates what the
// next call writes.
struct CapturedOutput {
  std::string out, err;
  MeterOutput sink() {
    // The callbacks hold this, so the object must stay in place and outlive the meter; the tests
    // declare it first for that reason.
    return MeterOutput{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

TEST(FormatBytes, UnitsAndPrecision) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10240, "10.0 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.00 MB"},
      {16777216, "16.0 MB"},
      {1099511627776.0, "1.00 TB"},
      {1125899906842624.0, "1024 TB"},
  };
  // Units are steps of 1024 with about three digits: two decimals below 10, one below 100, then
  // none. The unit is chosen before rounding, so 1048575 shows as 1024 KB and not 1.00 MB. TB is
  // the last unit, so larger values just grow.
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.value), c.text) << c.value;
}

TEST(TrafficMeter, TickGivesBytesOfTheLastInterval) {
  CapturedOutput cap;
  TrafficMeter meter(false, cap.sink());
  meter.addSent(100);
  meter.addReceived(40);
  meter.addSent(-5);  // ignored
  auto first = meter.tick();
  EXPECT_EQ(first.sentTotal, 100u);
  EXPECT_EQ(first.sendRate, 100);
  EXPECT_EQ(first.recvRate, 40);
  meter.addSent(1);
  // Totals keep growing while rates cover only the time since the previous tick: 101 sent minus
  // the earlier 100 gives 1.
  auto second = meter.tick();
  EXPECT_EQ(second.sendRate, 1);
  EXPECT_EQ(second.recvRate, 0);
  EXPECT_EQ(second.state, "idle");
}

TEST(TrafficMeter, PlainModePrintsOnChangeAndEveryThirtyTicks) {
  CapturedOutput cap;
  TrafficMeter meter(false, cap.sink());
  EXPECT_TRUE(meter.shouldPrintPlain(meter.tick()));  // the first tick always prints
  // Ticks 1 to 29 after the first print are quiet.
  for (int i = 1; i < 30; ++i) EXPECT_FALSE(meter.shouldPrintPlain(meter.tick())) << i;
  EXPECT_TRUE(meter.shouldPrintPlain(meter.tick()));  // the 30th quiet tick
  meter.addReceived(1);
  EXPECT_TRUE(meter.shouldPrintPlain(meter.tick()));
  meter.setState("connected");
  EXPECT_TRUE(meter.shouldPrintPlain(meter.tick()));
  EXPECT_FALSE(meter.shouldPrintPlain(meter.tick()));
}

TEST(TrafficMeter, PinnedBlockIsRedrawnInPlace) {
  CapturedOutput cap;
  TrafficMeter meter(true, cap.sink());
  meter.renderPinnedLines({"a", "b"});
  EXPECT_EQ(cap.out, "\r\x1b[2Ka\n\r\x1b[2Kb\n");
  cap.out.clear();
  meter.renderPinnedLines({"c"});  // shorter: the surplus old line is erased
  // Moves up the two old rows, writes c, then erases the row that held b. The cursor still ends
  // below both rows, though the block now counts as one line.
  EXPECT_EQ(cap.out, "\x1b[2A\r\x1b[2Kc\n\r\x1b[2K\n");
  EXPECT_EQ(meter.snapshot().renderLines, 1);
}

TEST(TrafficMeter, LogLinesClearTheBlockFirst) {
  CapturedOutput cap;
  TrafficMeter meter(true, cap.sink());
  meter.renderPinnedLines({"x", "y", "z"});
  cap.out.clear();
  meter.logStderr("", "warning\n");
  // Three rows are erased with only two newlines between them, so the cursor stops on the last
  // cleared row and the log text starts there.
  EXPECT_EQ(cap.out, "\x1b[3A\r\x1b[2K\n\r\x1b[2K\n\r\x1b[2K\r");
  EXPECT_EQ(cap.err, "warning\n");
  EXPECT_EQ(meter.snapshot().renderLines, 0);
  cap.out.clear();
  meter.renderPinnedLines({"x"});  // drawn fresh below the log line
  EXPECT_EQ(cap.out, "\r\x1b[2Kx\n");
  cap.out.clear();
  meter.finish();
  EXPECT_EQ(cap.out, "\n");
}

TEST(TrafficMeter, PlainModeNeverDrawsOrClears) {
  CapturedOutput cap;
  TrafficMeter meter(false, cap.sink());
  meter.clearPinnedBlock();
  meter.finish();
  EXPECT_EQ(cap.out, "");
  // A null meter is accepted and ignored.
  configureMeter(nullptr, "plain");
  TrafficMeter pinned(true, cap.sink());
  // The mode is trimmed and compared without regard to case; "auto" leaves an interactive meter as
  // it is, and "off" ends its interactive drawing.
  configureMeter(&pinned, " Auto ");
  EXPECT_TRUE(pinned.interactive());
  configureMeter(&pinned, " OFF ");
  EXPECT_FALSE(pinned.interactive());
}

}  // namespace
}  // namespace halvern
