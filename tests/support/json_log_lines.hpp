#pragma once
// Reads the standard error of a command run with --log-format json.
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace halvern::testing {

// Every line as a JSON object; a line that is not one, or that lacks a
// well-formed "time", "level" or "msg", fails the test that called it.
std::vector<boost::json::object> parseJsonLogLines(const std::string& text);

// The first line whose "msg" starts with prefix; null when there is none.
const boost::json::object* findLogLine(const std::vector<boost::json::object>& lines, std::string_view prefix);

}  // namespace halvern::testing
