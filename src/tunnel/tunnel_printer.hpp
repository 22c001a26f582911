#pragma once
// What a public tunnel shows on the terminal: the "forwarding" lines, its
// warnings, and the traffic meter (its state and its live display). The
// session decides what happens; the printer alone writes to the terminal.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_readiness.hpp"
#include "meter/traffic_meter.hpp"

namespace halvern {

class TunnelPrinter {
 public:
  // Without a meter only the lines and warnings are written.
  // The service manager hears of the state ("connected" is alive) and the meter's line.
  explicit TunnelPrinter(std::shared_ptr<TrafficMeter> meter, ReadinessPart readiness = {})
      : meter_(std::move(meter)), readiness_(std::move(readiness)) {}

  bool hasMeter() const { return meter_ != nullptr; }
  void setState(const std::string& state);
  // The next second of the meter (hasMeter only).
  MeterSnapshot tick();
  // Draws the meter: pinned in place, or as a plain line when it changed.
  void showMeter(const MeterSnapshot& snapshot, const std::string& address);
  // Ends the live display.
  void finish();

  // "forwarding <from> -> <to>".
  void forwarding(const std::string& from, const std::string& to);
  // A warning on standard error, above the pinned meter.
  void warn(std::string_view text, const LogFacts& facts = {});

 private:
  std::shared_ptr<TrafficMeter> meter_;
  ReadinessPart readiness_;
};

// The meter's lines for a tunnel at `address`.
std::vector<std::string> tunnelMeterLines(const MeterSnapshot& snapshot, const std::string& address);

}  // namespace halvern
