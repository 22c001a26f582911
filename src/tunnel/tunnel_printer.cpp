#include "tunnel/tunnel_printer.hpp"

#include "cli/console.hpp"
#include "core/strings.hpp"

namespace halvern {

void TunnelPrinter::setState(const std::string& state) {
  if (meter_) meter_->setState(state);
  readiness_.setAlive(state == "connected");
}

MeterSnapshot TunnelPrinter::tick() { return meter_->tick(); }

void TunnelPrinter::showMeter(const MeterSnapshot& snapshot, const std::string& address) {
  auto lines = tunnelMeterLines(snapshot, address);
  readiness_.setSummary(join(lines, " | "));
  if (meter_->interactive()) {
    meter_->renderPinnedLines(lines);
  } else if (meter_->shouldPrintPlain(snapshot)) {
    writeOut(join(lines, " | ") + "\n");
  }
}

void TunnelPrinter::finish() {
  if (meter_) meter_->finish();
}

void TunnelPrinter::forwarding(const std::string& from, const std::string& to) {
  // Written where the meter is, as it always was.
  logStdout(nullptr, colors().green, "forwarding " + from + " -> " + to + "\n",
            {{"event", "forwarding"}, {"public", from}, {"local", to}});
}

void TunnelPrinter::warn(std::string_view text, const LogFacts& facts) {
  logStderr(meter_.get(), colors().warn, text, facts);
}

std::vector<std::string> tunnelMeterLines(const MeterSnapshot& s, const std::string& address) {
  const Palette& c = colors();
  // A state other than "connected", such as "idle" or "reconnecting", takes the warning colour.
  std::string stateColor = s.state == "connected" ? c.green : c.warn;
  return {
      c.label + "Tunnel:" + c.reset + " " + address,
      c.label + "State:" + c.reset + " " + stateColor + s.state + c.reset,
      c.label + "Upload:" + c.reset + " " + formatBytes(s.sendRate) + "/s  " + c.label + "Total sent:" + c.reset + " " +
          formatBytes(static_cast<double>(s.sentTotal)),
      c.label + "Download:" + c.reset + " " + formatBytes(s.recvRate) + "/s  " + c.label + "Total recv:" + c.reset +
          " " + formatBytes(static_cast<double>(s.recvTotal)),
  };
}

}  // namespace halvern
