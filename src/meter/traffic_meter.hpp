#pragma once
// The traffic meter of a long-running runtime: byte counters, per-second
// rates, and the live display, either pinned to the bottom of the terminal
// (redrawn in place) or as plain summary lines. Log lines of the runtime go
// through the meter so they appear above the pinned block.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/log_format.hpp"
#include "core/context.hpp"

namespace halvern {

struct MeterSnapshot {
  std::string state;
  std::uint64_t sentTotal = 0;
  std::uint64_t recvTotal = 0;
  double sendRate = 0;
  double recvRate = 0;
  int renderLines = 0;
};

// Where the meter writes; tests replace the standard streams.
struct MeterOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
MeterOutput standardMeterOutput();

class TrafficMeter {
 public:
  explicit TrafficMeter(bool interactive, MeterOutput output = standardMeterOutput());

  void addSent(std::int64_t n);
  void addReceived(std::int64_t n);
  void setState(std::string state);
  MeterSnapshot tick();
  MeterSnapshot snapshot() const;
  bool shouldPrintPlain(const MeterSnapshot& snapshot);
  void renderPinnedLines(const std::vector<std::string>& lines);
  void clearPinnedBlock();
  void clearPinnedBlockLocked();  // the caller holds meterOutputMutex()
  void finish();
  // colour + text + reset, above the pinned block; with JSON logs
  // (cli/log_format.hpp) the line's JSON object with facts on standard error,
  // at level info from logStdout and warn from logStderr.
  void logStdout(const std::string& color, std::string_view text, const LogFacts& facts = {});
  void logStderr(const std::string& color, std::string_view text, const LogFacts& facts = {});

  bool interactive() const;
  void setInteractive(bool interactive);

 private:
  mutable std::mutex mu_;
  std::string state_ = "idle";
  std::uint64_t sentTotal_ = 0, recvTotal_ = 0, lastSent_ = 0, lastRecv_ = 0;
  double sendRate_ = 0, recvRate_ = 0;
  int renderLines_ = 0;
  bool interactive_ = false;
  std::string lastPlainState_;
  std::uint64_t lastPlainSent_ = 0, lastPlainRecv_ = 0;
  int plainTicks_ = 0;
  MeterOutput output_;

  MeterSnapshot snapshotLocked() const;
};

// The process-wide lock of everything that draws or removes pinned lines.
std::mutex& meterOutputMutex();
// The bytes counted by every meter of the process so far, sent and received:
// how the heap trimmer tells that traffic has gone quiet.
std::uint64_t meteredBytesTotal();

// The escape sequences that redraw a block of previousCount lines in place.
std::string renderPinnedLinesText(const std::vector<std::string>& lines, int previousCount);
void renderPinnedLinesLocked(const std::vector<std::string>& lines, int previousCount, const MeterOutput& output);
// Pinned display needs colours and a character device on standard output,
// and text logs: with JSON logs the meter prints plain lines.
bool terminalSupportsPinnedMeter();
// "1.50 KB", "16.0 MB", "0 B".
std::string formatBytes(double value);
// "0.7 ms", "12.3 ms": a short span, to a tenth of a millisecond.
std::string formatMillis(std::chrono::steady_clock::duration span);
// "plain" and "off" switch pinned display off; anything else keeps it.
void configureMeter(TrafficMeter* meter, std::string_view mode);

// Log lines through an optional meter: without one they print directly.
void logStdout(TrafficMeter* meter, const std::string& color, std::string_view text, const LogFacts& facts = {});
void logStderr(TrafficMeter* meter, const std::string& color, std::string_view text, const LogFacts& facts = {});

// The lines of a private runtime's display: (state, sent total, received
// total, line count, send rate, receive rate) -> lines.
using PrivateMeterLines =
    std::function<std::vector<std::string>(const std::string&, std::uint64_t, std::uint64_t, int, double, double)>;
// The render task of the private runtimes: one tick a second until ctx ends.
asio::awaitable<void> renderPrivateMeter(ContextPtr ctx, std::shared_ptr<TrafficMeter> meter, PrivateMeterLines lines);

}  // namespace halvern
