/*
 * Counts traffic, derives rates from it once per tick, and shares the terminal between the live
 * display and log lines. Byte counts go into totals under the meter's own mutex; the render task
 * turns them into a snapshot, has it formatted, and either redraws the pinned block or prints a
 * plain line. A log call first erases the pinned block, and the next tick draws it again below the
 * new text. Where both locks are needed, meterOutputMutex() is taken before mu_; the reverse order
 * could deadlock.
 */
#include "meter/traffic_meter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "cli/console.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"

namespace halvern {

MeterOutput standardMeterOutput() { return MeterOutput{writeOut, writeErr}; }

std::mutex& meterOutputMutex() {
  static std::mutex mu;
  return mu;
}

namespace {
// Shared by all meters and atomic because each meter's mu_ guards only its own totals.
std::atomic<std::uint64_t> meteredBytes{0};
}  // namespace

std::uint64_t meteredBytesTotal() { return meteredBytes.load(std::memory_order_relaxed); }

TrafficMeter::TrafficMeter(bool interactive, MeterOutput output)
    : interactive_(interactive), output_(std::move(output)) {}

void TrafficMeter::addSent(std::int64_t n) {
  // Zero and negative counts are dropped; cast to unsigned, a negative one would wrap to an
  // enormous total.
  if (n <= 0) return;
  meteredBytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  sentTotal_ += static_cast<std::uint64_t>(n);
}

void TrafficMeter::addReceived(std::int64_t n) {
  if (n <= 0) return;
  meteredBytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  recvTotal_ += static_cast<std::uint64_t>(n);
}

void TrafficMeter::setState(std::string state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// The caller holds mu_. Locking here again would be wrong, as std::mutex is not recursive.
MeterSnapshot TrafficMeter::snapshotLocked() const {
  return MeterSnapshot{state_, sentTotal_, recvTotal_, sendRate_, recvRate_, renderLines_};
}

// A rate is the growth of a total since the previous tick, so it means bytes per second only when
// ticks come one second apart: totals of 5000 and then 8000 give 3000. A second caller would split
// the interval and lower both rates; use snapshot() to look without moving the baseline.
MeterSnapshot TrafficMeter::tick() {
  std::lock_guard lock(mu_);
  sendRate_ = static_cast<double>(sentTotal_ - lastSent_);
  recvRate_ = static_cast<double>(recvTotal_ - lastRecv_);
  lastSent_ = sentTotal_;
  lastRecv_ = recvTotal_;
  return snapshotLocked();
}

MeterSnapshot TrafficMeter::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

// Changes state as well as answering, so call it once per tick. A changed state or total prints at
// once; otherwise the 30th quiet call prints, as a sign of life. The first call compares with an
// empty state and so prints for a meter that is still "idle".
bool TrafficMeter::shouldPrintPlain(const MeterSnapshot& s) {
  std::lock_guard lock(mu_);
  bool changed = s.state != lastPlainState_ || s.sentTotal != lastPlainSent_ || s.recvTotal != lastPlainRecv_;
  ++plainTicks_;
  bool print = changed || plainTicks_ >= 30;
  if (print) {
    lastPlainState_ = s.state;
    lastPlainSent_ = s.sentTotal;
    lastPlainRecv_ = s.recvTotal;
    plainTicks_ = 0;
  }
  return print;
}

std::string renderPinnedLinesText(const std::vector<std::string>& lines, int previousCount) {
  std::string text;
  // Skipped for 0, because terminals take a cursor-up count of 0 as 1 and would overwrite the row
  // above.
  if (previousCount > 0) text += "\x1b[" + std::to_string(previousCount) + "A";
  int count = std::max(previousCount, static_cast<int>(lines.size()));
  for (int i = 0; i < count; ++i) {
    text += "\r\x1b[2K";
    if (i < static_cast<int>(lines.size())) text += lines[static_cast<size_t>(i)];
    text += "\n";
  }
  return text;
}

void renderPinnedLinesLocked(const std::vector<std::string>& lines, int previousCount, const MeterOutput& output) {
  output.out(renderPinnedLinesText(lines, previousCount));
}

void TrafficMeter::renderPinnedLines(const std::vector<std::string>& lines) {
  std::lock_guard out(meterOutputMutex());
  int previous;
  {
    std::lock_guard lock(mu_);
    previous = renderLines_;
    renderLines_ = static_cast<int>(lines.size());
  }
  renderPinnedLinesLocked(lines, previous, output_);
}

void TrafficMeter::clearPinnedBlock() {
  // interactive() locks mu_ itself, so it must not be called with mu_ held.
  if (!interactive()) return;
  std::lock_guard out(meterOutputMutex());
  clearPinnedBlockLocked();
}

void TrafficMeter::clearPinnedBlockLocked() {
  int n;
  {
    std::lock_guard lock(mu_);
    n = renderLines_;
    // With the count at 0 the next redraw does not move the cursor up, and so leaves text logged
    // in between intact.
    renderLines_ = 0;
  }
  if (n == 0) return;
  std::string text = "\x1b[" + std::to_string(n) + "A";
  for (int i = 0; i < n; ++i) {
    text += "\r\x1b[2K";
    // No line feed after the last row, which would move the cursor below the block again.
    if (i < n - 1) text += "\n";
  }
  text += "\r";
  output_.out(text);
}

void TrafficMeter::finish() {
  if (!interactive()) return;
  std::lock_guard out(meterOutputMutex());
  output_.out("\n");
}

void TrafficMeter::logStdout(const std::string& color, std::string_view text, const LogFacts& facts) {
  std::lock_guard out(meterOutputMutex());
  // The Locked variant is required: clearPinnedBlock() would take the output mutex a second time.
  clearPinnedBlockLocked();
  if (jsonLogs()) return output_.err(jsonLogLine(std::chrono::system_clock::now(), LogLevel::info, text, facts));
  output_.out(color + std::string(text) + colors().reset);
}

void TrafficMeter::logStderr(const std::string& color, std::string_view text, const LogFacts& facts) {
  std::lock_guard out(meterOutputMutex());
  clearPinnedBlockLocked();
  if (jsonLogs()) return output_.err(jsonLogLine(std::chrono::system_clock::now(), LogLevel::warn, text, facts));
  output_.err(color + std::string(text) + colors().reset);
}

bool TrafficMeter::interactive() const {
  std::lock_guard lock(mu_);
  return interactive_;
}

void TrafficMeter::setInteractive(bool interactive) {
  std::lock_guard lock(mu_);
  interactive_ = interactive;
}

bool terminalSupportsPinnedMeter() {
  if (jsonLogs() || !terminalSupportsANSI()) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string formatBytes(double value) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // Stops at TB, so larger values just grow in that unit. Three digits are kept where possible:
  // 1536 becomes "1.50 KB", 15360 "15.0 KB" and 153600 "150 KB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  const char* format = "%.2f %s";
  if (unit == 0 || value >= 100) {
    format = "%.0f %s";
  } else if (value >= 10) {
    format = "%.1f %s";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value, units[unit]);
  return buf;
}

std::string formatMillis(std::chrono::steady_clock::duration span) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", std::chrono::duration<double, std::milli>(span).count());
  return buf;
}

void configureMeter(TrafficMeter* meter, std::string_view mode) {
  if (!meter) return;
  std::string m = toLower(trimSpace(mode));
  // Can only switch pinning off; a meter created as not interactive stays so whatever the mode.
  if (m == "plain" || m == "off") meter->setInteractive(false);
}

void logStdout(TrafficMeter* meter, const std::string& color, std::string_view text, const LogFacts& facts) {
  if (meter) return meter->logStdout(color, text, facts);
  if (jsonLogs()) return writeJsonLog(LogLevel::info, text, facts);
  writeOut(color + std::string(text) + colors().reset);
}

void logStderr(TrafficMeter* meter, const std::string& color, std::string_view text, const LogFacts& facts) {
  if (meter) return meter->logStderr(color, text, facts);
  if (jsonLogs()) return writeJsonLog(LogLevel::warn, text, facts);
  writeErr(color + std::string(text) + colors().reset);
}

// The context and the meter are taken by value so that the coroutine frame keeps them alive across
// each suspension. A null meter ends the task at once.
asio::awaitable<void> renderPrivateMeter(ContextPtr ctx, std::shared_ptr<TrafficMeter> meter, PrivateMeterLines lines) {
  if (!meter) co_return;
  auto next = std::chrono::steady_clock::now();
  while (!ctx->done()) {
    // The deadline advances from the previous deadline, not from now, so time spent drawing does
    // not add up to drift.
    next += std::chrono::seconds(1);
    bool ticked = co_await sleepUntil(ctx, next);
    if (!ticked) break;
    MeterSnapshot s = meter->tick();
    auto shown = lines(s.state, s.sentTotal, s.recvTotal, s.renderLines, s.sendRate, s.recvRate);
    // Asked on each pass, so a setInteractive call takes effect at the next tick.
    if (meter->interactive()) {
      meter->renderPinnedLines(shown);
    } else if (meter->shouldPrintPlain(s)) {
      writeOut(join(shown, " | ") + "\n");
    }
  }
}

}  // namespace halvern
