#pragma once
// A conventional single-pass flag parser: -name and --name, values after "="
// or as the next argument, boolean flags without a separate value, parsing
// stops at the first positional argument, a lone "-" or after "--". Parse
// errors are returned, never printed.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace halvern {

// A repeatable string flag: each occurrence appends its trimmed value.
class StringListFlag {
 public:
  void append(std::string_view value);
  const std::vector<std::string>& values() const { return values_; }
  std::string text() const;  // joined with ","

 private:
  std::vector<std::string> values_;
};

// "flag: help requested", returned for -h/-help when no such flag exists.
const Error& errHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void boolFlag(const std::string& name, bool* target, bool defaultValue, std::string help);
  void stringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string help);
  // A string flag whose value is a secret: once read, it is overwritten in
  // the process's arguments so that the process list does not show it.
  void secretStringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string help);
  void intFlag(const std::string& name, int* target, int defaultValue, std::string help);
  void stringListFlag(const std::string& name, StringListFlag* target, std::string help);
  // A string flag that takes one of `choices` exactly; another value is a parse error.
  void choiceFlag(const std::string& name, std::string* target, std::string defaultValue,
                  std::vector<std::string> choices, std::string help);

  Error parse(const std::vector<std::string>& arguments);
  const std::vector<std::string>& args() const { return positional_; }
  const std::string& name() const { return name_; }
  // Whether the flag appeared on the command line.
  bool wasSet(const std::string& name) const { return set_.count(name) != 0; }
  const std::string* helpText(const std::string& name) const;

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::function<Error(const std::string&)> set;  // returns "parse error" etc.
  };
  // Parses one flag; false when parsing stops.
  bool parseOne(std::vector<std::string>& rest, Error& err);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> positional_;
};

// Go's strconv.ParseBool spellings.
bool parseBoolText(std::string_view text, bool& out);

}  // namespace halvern
