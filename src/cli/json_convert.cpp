/*
 * Reads JSON values as text, string maps or doubles, with a fallback for each kind a reader does
 * not handle. Text conversion takes strings and numbers itself and passes the rest to the general
 * formatter, which recurses through arrays and objects. The pointers from member lookup refer into
 * the caller's object and must not outlive it.
 */
#include "cli/json_convert.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/json.hpp"

namespace halvern {

const boost::json::value* member(const boost::json::value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return object.get_object().if_contains(key);
}

std::string formatValue(const boost::json::value* v) {
  if (!v || v->is_null()) return "<nil>";
  switch (v->kind()) {
    case json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::double_: {
      std::string s = formatFloat(v->get_double());
      return s;
    }
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v->get_array()) {
        if (!first) out += ' ';
        first = false;
        out += formatValue(&item);
      }
      return out + "]";
    }
    case json::kind::object: {
      std::vector<std::pair<std::string, const boost::json::value*>> items;
      for (const auto& m : v->get_object()) items.emplace_back(std::string(m.key()), &m.value());
      // Sorting makes the text independent of the order of members: {"b":1,"a":[2,3]} gives
      // map[a:[2 3] b:1].
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + formatValue(value);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

std::string asString(const boost::json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  if (v && v->is_int64()) return std::to_string(v->get_int64());
  if (v && v->is_uint64()) return std::to_string(v->get_uint64());
  if (v && v->is_double()) {
    double t = std::trunc(v->get_double());
    // Fractions are cut, not rounded, so 2.9 gives "2". The bounds stay inside the range of long
    // long, beyond which the cast is undefined.
    if (t >= -9.2e18 && t <= 9.2e18) return std::to_string(static_cast<long long>(t));
    // The largest finite double has 309 digits, so sign and terminator fit too.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", t);
    return buf;
  }
  return formatValue(v);
}

std::map<std::string, std::string> toStringMap(const boost::json::value* v) {
  std::map<std::string, std::string> out;
  if (!v || !v->is_object()) return out;
  for (const auto& m : v->get_object()) out[std::string(m.key())] = asString(&m.value());
  return out;
}

double asFloat(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_string()) {
    std::string text(v->get_string());
    // strtod would skip leading whitespace; here " 5" reads as 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return 0;
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "12px" gives 0, not 12.
    if (end != text.c_str() + text.size()) return 0;
    // ERANGE also reports underflow, whose tiny result is kept; only overflow becomes 0.
    if (errno == ERANGE && std::isinf(d)) return 0;
    return d;
  }
  return 0;
}

}  // namespace halvern
