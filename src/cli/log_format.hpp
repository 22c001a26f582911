#pragma once
// The form of a long-running command's log lines (--log-format): the human
// text, or for log collectors one JSON object a line on standard error with
// "time", "level", "msg" and the line's facts as further members.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/flag_set.hpp"

namespace halvern {

enum class LogLevel { info, warn, error };
// Members a JSON line adds after "msg", in order, as strings.
using LogFacts = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kLogFormatFlag = "log-format";
inline constexpr const char* kLogFormatFlagHelp =
    "log lines as text or json (one JSON object a line on standard error)";

// Whether the process writes its log lines as JSON; off until a command sets it.
bool jsonLogs();
void setJsonLogs(bool on);

// One log line as a JSON object and "\n". The text loses its colours and
// trailing newline; control characters become U+FFFD.
std::string jsonLogLine(std::chrono::system_clock::time_point time, LogLevel level, std::string_view text,
                        const LogFacts& facts);
// The JSON line of text, stamped now, on standard error.
void writeJsonLog(LogLevel level, std::string_view text, const LogFacts& facts = {});

// --log-format of one command: added to its flags (an unknown value is a
// parse error), applied to the process after parsing.
class LogFormatFlag {
 public:
  void add(FlagSet& flags);
  void apply() const;

 private:
  std::string value_;
};

}  // namespace halvern
