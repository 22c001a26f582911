/*
 * Turns captured log text into JSON objects for tests, recording a test failure for each malformed
 * line instead of stopping, and finds an object by how its message begins.
 */
#include "support/json_log_lines.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/json.hpp"

namespace halvern::testing {

namespace {

// "2027-01-02T13:16:05.000042Z": digits where the pattern has 'd', at least one after the point.
bool isRFC3339UTC(std::string_view text) {
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd.";
  // The pattern is 20 characters, so the shortest match is 22: one fraction digit and the Z. This
  // also keeps size() - 1 below from wrapping on empty text.
  if (text.size() < pattern.size() + 2 || !text.ends_with('Z')) return false;
  for (size_t i = 0; i < text.size() - 1; ++i) {
    // Past the pattern, every character up to the final Z must be a digit: indices 20 to 25 in the
    // example above.
    char want = i < pattern.size() ? pattern[i] : 'd';
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (want == 'd' ? !digit : text[i] != want) return false;
  }
  return true;
}

}  // namespace

std::vector<boost::json::object> parseJsonLogLines(const std::string& text) {
  std::vector<boost::json::object> out;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a cut line: " << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = parseJSON(line);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    const auto& object = parsed->as_object();
    const auto* time = object.if_contains("time");
    const auto* level = object.if_contains("level");
    const auto* msg = object.if_contains("msg");
    // These checks don't end the loop, so an object that fails them is still returned; a
    // non-object is skipped.
    EXPECT_TRUE(time && time->is_string() && isRFC3339UTC(time->as_string())) << line;
    EXPECT_TRUE(level && level->is_string() &&
                (level->as_string() == "info" || level->as_string() == "warn" || level->as_string() == "error"))
        << line;
    EXPECT_TRUE(msg && msg->is_string() && !msg->as_string().empty()) << line;
    out.push_back(object);
  }
  return out;
}

// Returns the first match or null; the pointer refers into the caller's vector, so it must not
// outlive it.
const boost::json::object* findLogLine(const std::vector<boost::json::object>& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    const auto* msg = line.if_contains("msg");
    if (msg && msg->is_string() && std::string_view(msg->as_string()).starts_with(prefix)) return &line;
  }
  return nullptr;
}

}  // namespace halvern::testing
