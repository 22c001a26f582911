// The systemd units of this client ("halvern@NAME.service") that run this
// very executable: stopped before the swap, started again after it.
#include <cctype>
#include <cstdlib>

#include "core/fields.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "version/update.hpp"

namespace halvern {

namespace {

constexpr const char* kUnitPrefix = "halvern@";

// A decimal PID above 0, or 0.
long parseMainPID(const std::string& text) {
  std::string t = trimSpace(text);
  if (t.empty() || t.size() > 10) return 0;
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  long pid = std::strtol(t.c_str(), nullptr, 10);
  return pid > 0 ? pid : 0;
}

// The cleaned, symlink-resolved path a process runs, or "" when unreadable.
std::string processExecutable(long pid) {
  auto target = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (!target) return "";
  return cleanPath(resolveSymlinksOrKeep(*target));
}

bool runsExecutable(const std::string& systemctl, const std::string& unit, const std::string& executable) {
  auto shown = runProgram({systemctl, "show", "--property=MainPID", "--value", unit}, CaptureOutput::StdoutOnly);
  if (shown.err) return false;
  long pid = parseMainPID(shown.output);
  if (pid == 0) return false;
  std::string running = processExecutable(pid);
  return !running.empty() && running == cleanPath(executable);
}

}  // namespace

Result<std::vector<std::string>> stopUpdateServices(const std::string& executable) {
  std::vector<std::string> stopped;
  std::string systemctl = lookPath("systemctl");
  if (systemctl.empty()) return stopped;
  auto listed = runProgram(
      {systemctl, "list-units", "--type=service", "--state=active", "--no-legend", "--plain", "halvern@*.service"},
      CaptureOutput::StdoutOnly);
  if (listed.err) return stopped;
  for (const auto& line : split(listed.output, '\n')) {
    auto words = splitFields(line);
    if (words.empty() || !startsWith(words[0], kUnitPrefix)) continue;
    const std::string& unit = words[0];
    if (!runsExecutable(systemctl, unit, executable)) continue;
    auto stop = runProgram({systemctl, "stop", unit}, CaptureOutput::Combined);
    if (!stop.err) {
      stopped.push_back(unit);
      continue;
    }
    Error stopErr = wrapWithText("stop " + unit + ": " + trimSpace(stop.output) + ": " + stop.err.message(), stop.err);
    return joinErrors({stopErr, restartUpdateServices(stopped)});
  }
  return stopped;
}

Error restartUpdateServices(const std::vector<std::string>& units) {
  if (units.empty()) return {};
  std::string systemctl = lookPath("systemctl");
  std::vector<Error> failures;
  for (const auto& unit : units) {
    // Units were stopped through systemctl, so it was there; if it went
    // away since, the start fails like any other.
    auto start =
        runProgram({systemctl.empty() ? std::string("systemctl") : systemctl, "start", unit}, CaptureOutput::Combined);
    if (start.err) {
      failures.push_back(
          wrapWithText("start " + unit + ": " + trimSpace(start.output) + ": " + start.err.message(), start.err));
    }
  }
  return joinErrors(std::move(failures));
}

}  // namespace halvern
