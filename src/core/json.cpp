/*
 * Turns JSON values into text and back, and copies decoded members into typed fields. encodeJSON
 * walks a value through the recursive appendValue, which passes strings and keys to
 * appendJSONString and finite doubles to formatFloat. parseJSON runs the Boost parser and turns
 * its error code into an Error. JsonFields points into the value it was given, so that value must
 * outlive it. Its reads can be chained: the first error is kept while later reads still run, so
 * one error() call after the chain is enough.
 */
#include "core/json.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/json_string.hpp"
#include "core/strings.hpp"

namespace halvern {

namespace {

// Bytes that end a run of characters copied as they are.
constexpr std::array<bool, 256> kEscapeOrMultibyte = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return table;
}();

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    // Runs of characters that need no escape (base64 payloads are all such)
    // are copied in one piece.
    size_t run = i;
    while (run < s.size() && !kEscapeOrMultibyte[bytes[run]]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run may have reached the end of s, so the loop condition must be tested again before
      // s[i] is read.
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // n is 0 for a stray continuation byte and for bytes from 0xF8 up. The length test rejects a
    // sequence cut off by the end of s, and keeps s[i + k] in range.
    bool valid = n != 0 && i + n <= s.size();
    // Takes the payload bits of the lead byte; each following byte adds six more. E2 80 A8 gives
    // 2, then 0x80, then 0x2028.
    unsigned cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; valid && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
      // decodes to 0, which is below 0x80, so this overlong form is invalid, as are surrogates and
      // values above 0x10FFFF.
      static const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two separators are legal in JSON strings but end a line in older JavaScript, so they
    // are written as escapes.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

namespace {

void appendNewline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// depth is the level of the value itself: its items go one level deeper and the closing bracket
// comes back to depth. With indent 0 there are no line breaks and no space after a colon.
void appendValue(std::string& out, const json::value& v, int indent, int depth) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d)) {
        out += "null";  // not representable in JSON
        break;
      }
      out += formatFloat(d);
      break;
    }
    case json::kind::string:
      appendJSONString(out, v.get_string());
      break;
    case json::kind::array: {
      const auto& a = v.get_array();
      // Handled apart so that indented output has no line break between the brackets.
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        if (indent) appendNewline(out, indent, depth + 1);
        appendValue(out, item, indent, depth + 1);
      }
      if (indent) appendNewline(out, indent, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& member : o) {
        if (!first) out += ',';
        first = false;
        if (indent) appendNewline(out, indent, depth + 1);
        appendJSONString(out, member.key());
        out += indent ? ": " : ":";
        appendValue(out, member.value(), indent, depth + 1);
      }
      if (indent) appendNewline(out, indent, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string formatFloat(double value) {
  // Zero is below 1e-4 and would otherwise take the exponent form. Negative zero also equals 0, so
  // only signbit can tell the two apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  double magnitude = std::fabs(value);
  char buf[64];
  if (magnitude < 1e-4 || magnitude >= 1e21) {
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Two-digit exponents at least, as in "1e+21" and "1e-05" -> "1e-05".
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    char sign = exponent[0];
    std::string digits = exponent.substr(1);
    if (digits.size() < 2) digits = "0" + digits;
    return mantissa + "e" + sign + digits;
  }
  // The range test above keeps this short: below 1e21 there are at most 21 digits before the
  // point, so buf is large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string encodeJSON(const json::value& value, int indent) {
  std::string out;
  appendValue(out, value, indent, 0);
  return out;
}

Result<json::value> parseJSON(std::string_view text) { return parseJSON(text, json::storage_ptr()); }

Result<json::value> parseJSON(std::string_view text, json::storage_ptr storage) {
  boost::system::error_code ec;
  json::parse_options options;
  // Deeper nesting is a parse error, which also limits how far appendValue recurses on a parsed
  // value.
  options.max_depth = 64;
  json::value v = json::parse(text, ec, std::move(storage), options);
  if (ec) {
    // Blank text and text that stops inside a value get the same message; other failures carry the
    // library's reason.
    if (trimSpace(text).empty() || ec == json::error::incomplete) return makeError("unexpected end of JSON input");
    return makeError("invalid JSON: " + ec.message());
  }
  return v;
}

std::string_view jsonKindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// A null value counts as an object without members: object_ stays null, no error is set and the
// reads change nothing. Other kinds that are not objects set the error at once.
JsonFields::JsonFields(const json::value& value, std::string_view typeName) : typeName_(typeName) {
  if (value.is_object()) {
    object_ = &value.get_object();
  } else if (!value.is_null()) {
    error_ =
        makeError("json: cannot unmarshal " + std::string(jsonKindName(value)) + " into value of type " + typeName_);
  }
}

const json::value* JsonFields::member(std::string_view key) const {
  if (!object_) return nullptr;
  auto it = object_->find(key);
  // Missing and null both become nullptr here, so the readers need one test for the two.
  if (it == object_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Keeps an earlier error if there is one. A number under "debug" in type "Config" gives "json:
// cannot unmarshal number into field Config.debug of type bool".
JsonFields& JsonFields::mismatch(std::string_view key, const json::value& v, std::string_view wanted) {
  if (!error_) {
    error_ = makeError("json: cannot unmarshal " + std::string(jsonKindName(v)) + " into field " + typeName_ + "." +
                       std::string(key) + " of type " + std::string(wanted));
  }
  return *this;
}

JsonFields& JsonFields::read(std::string_view key, std::string& out) {
  const json::value* v = member(key);
  if (!v) return *this;
  if (!v->is_string()) return mismatch(key, *v, "string");
  out = std::string(v->get_string());
  return *this;
}

JsonFields& JsonFields::read(std::string_view key, bool& out) {
  const json::value* v = member(key);
  if (!v) return *this;
  if (!v->is_bool()) return mismatch(key, *v, "bool");
  out = v->get_bool();
  return *this;
}

JsonFields& JsonFields::read(std::string_view key, std::int64_t& out) {
  const json::value* v = member(key);
  if (!v) return *this;
  // Doubles are refused even when whole, so 3.0 is a mismatch. An unsigned value is taken if it
  // fits.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    return mismatch(key, *v, "int64");
  }
  return *this;
}

JsonFields& JsonFields::read(std::string_view key, int& out) {
  // Starts from the current value, so a missing or null member ends up writing back what was
  // there.
  std::int64_t wide = out;
  Error before = error_;
  read(key, wide);
  // Only an error from this read returns here. If an older one exists, a mismatch records nothing
  // and leaves wide as it was, so going on does not change out.
  if (error_ && !before) return *this;
  // 3000000000 fits an int64 but not an int, so it is reported and out keeps its value.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    if (auto* v = member(key)) return mismatch(key, *v, "int");
  }
  out = static_cast<int>(wide);
  return *this;
}

JsonFields& JsonFields::read(std::string_view key, double& out) {
  const json::value* v = member(key);
  if (!v) return *this;
  if (v->is_double()) {
    out = v->get_double();
  } else if (v->is_int64()) {
    out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->get_uint64());
  } else {
    return mismatch(key, *v, "float64");
  }
  return *this;
}

JsonFields& JsonFields::read(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = member(key);
  if (!v) return *this;
  if (!v->is_array()) return mismatch(key, *v, "[]string");
  // Collected aside, so a bad item halfway leaves out untouched. A null item becomes an empty
  // string, which keeps the positions of the others.
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return mismatch(key, item, "string");
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return *this;
}

}  // namespace halvern
