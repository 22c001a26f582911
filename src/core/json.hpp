#pragma once
// JSON text in and out. The encoder writes what the service's other clients
// write: "<", ">" and "&" inside strings as \u003c, \u003e and \u0026, numbers
// in their shortest exact form, and optionally two-space indentation.
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace halvern {

namespace json = boost::json;

// indent 0 gives compact output; otherwise that many spaces per level.
std::string encodeJSON(const json::value& value, int indent = 0);
Result<json::value> parseJSON(std::string_view text);
// The same with the value's memory taken from storage (for example one arena
// per message, released with its last reference).
Result<json::value> parseJSON(std::string_view text, json::storage_ptr storage);
// Shortest text of a float the way the general value format writes it:
// exponent form below 1e-4 and from 1e21 on.
std::string formatFloat(double value);

// Reads the members of a decoded object into typed fields. Missing and null
// members leave the field untouched; unknown members are ignored; a member of
// the wrong type records the first error.
class JsonFields {
 public:
  JsonFields(const json::value& value, std::string_view typeName);
  const json::object* object() const { return object_; }

  JsonFields& read(std::string_view key, std::string& out);
  JsonFields& read(std::string_view key, bool& out);
  JsonFields& read(std::string_view key, std::int64_t& out);
  JsonFields& read(std::string_view key, int& out);
  JsonFields& read(std::string_view key, double& out);
  JsonFields& read(std::string_view key, std::vector<std::string>& out);
  // An object of strings; null values read as "".
  JsonFields& read(std::string_view key, std::map<std::string, std::string>& out) {
    const json::value* v = member(key);
    if (!v) return *this;
    if (!v->is_object()) return mismatch(key, *v, "map[string]string");
    out.clear();
    for (const auto& [name, item] : v->get_object()) {
      if (item.is_null()) {
        out[std::string(name)] = "";
        continue;
      }
      if (!item.is_string()) return mismatch(key, item, "string");
      out[std::string(name)] = std::string(item.get_string());
    }
    return *this;
  }
  // For nested records: T must have `static Error decode(const json::value&, T&)`.
  template <class T>
  JsonFields& record(std::string_view key, T& out) {
    if (auto* v = member(key)) {
      if (auto err = T::decode(*v, out); err && !error_) error_ = err;
    }
    return *this;
  }
  // A nested record that may be missing: absent or null leaves `out` as it is.
  template <class T>
  JsonFields& record(std::string_view key, std::optional<T>& out) {
    if (auto* v = member(key)) {
      T element{};
      if (auto err = T::decode(*v, element)) {
        if (!error_) error_ = err;
      } else {
        out = std::move(element);
      }
    }
    return *this;
  }
  template <class T>
  JsonFields& records(std::string_view key, std::vector<T>& out) {
    const json::value* v = member(key);
    if (!v) return *this;
    if (!v->is_array()) return mismatch(key, *v, "array");
    out.clear();
    for (const auto& item : v->as_array()) {
      T element{};
      if (auto err = T::decode(item, element)) {
        if (!error_) error_ = err;
        return *this;
      }
      out.push_back(std::move(element));
    }
    return *this;
  }
  Error error() const { return error_; }

 private:
  const json::value* member(std::string_view key) const;
  JsonFields& mismatch(std::string_view key, const json::value& v, std::string_view wanted);

  const json::object* object_ = nullptr;
  std::string typeName_;
  Error error_;
};

// The JSON kind of a value in decoder messages: "string", "number", ...
std::string_view jsonKindName(const json::value& value);

}  // namespace halvern
