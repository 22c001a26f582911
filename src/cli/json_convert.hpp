#pragma once
// Lenient readers for members of decoded control messages: a missing member
// is a null pointer and reads as "<nil>" or 0, never as a failure.
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>

namespace halvern {

std::string asString(const boost::json::value* value);
std::map<std::string, std::string> toStringMap(const boost::json::value* value);
double asFloat(const boost::json::value* value);

// The member of an object, or nullptr (also when the value is not an object).
const boost::json::value* member(const boost::json::value& object, std::string_view key);
inline std::string asString(const boost::json::value& object, std::string_view key) {
  return asString(member(object, key));
}
inline double asFloat(const boost::json::value& object, std::string_view key) { return asFloat(member(object, key)); }

// The general value format: "<nil>", "true", numbers, map[k:v ...], [a b].
std::string formatValue(const boost::json::value* value);

}  // namespace halvern
