/*
 * Builds a command's JSON log lines and holds the process-wide switch that says whether they are
 * wanted. A command adds LogFormatFlag to its flags, parses its arguments and then calls apply,
 * which sets the switch that jsonLogs reads. writeJsonLog does not consult the switch, so choosing
 * between the two forms is up to its caller.
 */
#include "cli/log_format.hpp"

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "cli/console.hpp"
#include "core/strings.hpp"
#include "core/time_text.hpp"

namespace halvern {

namespace {

// Relaxed access is enough because the flag publishes no other data.
std::atomic<bool> jsonLogsOn{false};

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

// The text without SGR sequences (the palette's colours) and its final newline.
std::string plainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a complete ESC [ digits-or-semicolons m is dropped, so "\x1b[1;31mhi" becomes "hi". Any
    // other escape is copied on and left to terminalSafe.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

bool jsonLogs() { return jsonLogsOn.load(std::memory_order_relaxed); }

void setJsonLogs(bool on) { jsonLogsOn.store(on, std::memory_order_relaxed); }

std::string jsonLogLine(std::chrono::system_clock::time_point time, LogLevel level, std::string_view text,
                        const LogFacts& facts) {
  // Serialized as it stands (no "<" or ">" escapes) so the lines read well in
  // a journal; terminalSafe leaves well-formed UTF-8 only.
  boost::json::object line;
  line["time"] = formatRFC3339(time);
  line["level"] = levelName(level);
  line["msg"] = terminalSafe(plainText(text));
  // Assignment by key means a fact named "msg" replaces the text, and a repeated key keeps its
  // last value.
  for (const auto& [key, value] : facts) line[key] = terminalSafe(value);
  return boost::json::serialize(line) + "\n";
}

void writeJsonLog(LogLevel level, std::string_view text, const LogFacts& facts) {
  writeErr(jsonLogLine(std::chrono::system_clock::now(), level, text, facts));
}

void LogFormatFlag::add(FlagSet& flags) {
  flags.choiceFlag(kLogFormatFlag, &value_, "text", {"text", "json"}, kLogFormatFlagHelp);
}

void LogFormatFlag::apply() const { setJsonLogs(value_ == "json"); }

}  // namespace halvern
