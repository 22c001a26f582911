#include "cli/flag_set.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/process_args.hpp"
#include "core/strings.hpp"

namespace halvern {

namespace {

const Error& errParse() {
  static const Error e = makeError("parse error");
  return e;
}

const Error& errRange() {
  static const Error e = makeError("value out of range");
  return e;
}

// Underscores may only separate digits (or follow a base prefix).
bool underscoresOK(std::string_view s) {
  // saw holds the kind of the previous character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else. So 1_000 and 0x_ff pass, while _1, 1__0 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b or leading-0 octal.
Error parseInteger(std::string_view s, int64_t& out) {
  if (s.empty()) return errParse();
  // The loop below works on s without sign and prefix, but the underscore check needs the prefix
  // to accept 0x_ff.
  std::string_view original = s;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // "010" gives 8 and "08" fails the digit check below. A lone "0" is too short for this
      // branch and stays decimal.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches input that was only a sign or a prefix, such as "-" or "0x".
  if (s.empty()) return errParse();
  bool underscores = false;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    char lower = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower >= 'a' && lower <= 'z') {
      d = lower - 'a' + 10;
    } else {
      return errParse();
    }
    if (d >= base) return errParse();
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The loop continues
    // after an overflow so that a later bad digit is still reported as a parse error, not a range
    // error.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      value = UINT64_MAX;
    } else if (!overflow) {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (underscores && !underscoresOK(original)) return errParse();
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without the sign is out of range.
  uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (overflow || value > limit) return errRange();
  // Subtracting while still unsigned handles the lowest value, whose magnitude does not fit in
  // int64_t.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return {};
}

}  // namespace

// Only these exact spellings count, so "yes" or "tRUE" fails; out is left untouched then.
bool parseBoolText(std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    out = false;
    return true;
  }
  return false;
}

// Commas are not split here: one value "a,b" is stored as one entry, although text() joins entries
// with commas.
void StringListFlag::append(std::string_view value) { values_.push_back(trimSpace(value)); }

std::string StringListFlag::text() const { return join(values_, ","); }

const Error& errHelp() {
  static const Error e = makeError("flag: help requested");
  return e;
}

void FlagSet::boolFlag(const std::string& name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  // Parsing into a local first keeps the target's earlier value when the text is invalid.
  flags_[name] = Flag{true, std::move(help), [target](const std::string& v) -> Error {
                        bool b = false;
                        if (!parseBoolText(v, b)) return errParse();
                        *target = b;
                        return {};
                      }};
}

void FlagSet::stringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string help) {
  *target = std::move(defaultValue);
  flags_[name] = Flag{false, std::move(help), [target](const std::string& v) -> Error {
                        *target = v;
                        return {};
                      }};
}

void FlagSet::secretStringFlag(const std::string& name, std::string* target, std::string defaultValue,
                               std::string help) {
  *target = std::move(defaultValue);
  // The value is copied to the target before concealProcessArgument is called on it.
  flags_[name] = Flag{false, std::move(help), [target](const std::string& v) -> Error {
                        *target = v;
                        concealProcessArgument(v);
                        return {};
                      }};
}

void FlagSet::intFlag(const std::string& name, int* target, int defaultValue, std::string help) {
  *target = defaultValue;
  flags_[name] = Flag{false, std::move(help), [target](const std::string& v) -> Error {
                        int64_t n = 0;
                        if (auto err = parseInteger(v, n)) return err;
                        // Parsing is done in 64 bits so that a number too large for int is
                        // reported as out of range instead of being cut by the cast.
                        if (n < INT_MIN || n > INT_MAX) return errRange();
                        *target = static_cast<int>(n);
                        return {};
                      }};
}

void FlagSet::stringListFlag(const std::string& name, StringListFlag* target, std::string help) {
  // Writes no default, and each use of the flag appends, so repeated flags accumulate after
  // whatever the list already held.
  flags_[name] = Flag{false, std::move(help), [target](const std::string& v) -> Error {
                        target->append(v);
                        return {};
                      }};
}

void FlagSet::choiceFlag(const std::string& name, std::string* target, std::string defaultValue,
                         std::vector<std::string> choices, std::string help) {
  *target = std::move(defaultValue);
  flags_[name] = Flag{false, std::move(help), [target, choices = std::move(choices)](const std::string& v) -> Error {
                        if (std::find(choices.begin(), choices.end(), v) == choices.end()) {
                          std::vector<std::string> quoted;
                          for (const auto& choice : choices) quoted.push_back(quote(choice));
                          return makeError("must be one of " + join(quoted, ", "));
                        }
                        *target = v;
                        return {};
                      }};
}

// The pointer refers into the flags_ entry and must not outlive this FlagSet; an unknown name
// gives nullptr.
const std::string* FlagSet::helpText(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second.help;
}

bool FlagSet::parseOne(std::vector<std::string>& rest, Error& err) {
  if (rest.empty()) return false;
  // A copy, because the front element is erased below while s is still needed.
  const std::string s = rest.front();
  // A lone "-", an empty string or a plain word ends the flags and stays in rest as the first
  // positional.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=v". This happens before the erase, so the bad argument
  // stays in rest.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = makeError("bad flag syntax: " + s);
    return false;
  }
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits, so -a=b=c gives the value "b=c". "-a=" gives an empty value that
  // still counts as present.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup fails, so a registered "h" or "help" flag takes precedence.
    if (name == "help" || name == "h") {
      err = errHelp();
    } else {
      err = makeError("flag provided but not defined: -" + name);
    }
    return false;
  }
  Flag& flag = it->second;
  if (flag.isBool) {
    if (hasValue) {
      if (auto e = flag.set(value)) {
        err = makeError("invalid boolean value " + quote(value) + " for -" + name + ": " + e.message());
        return false;
      }
    } else {
      // A boolean never takes the next argument: in "-v false" the word "false" ends the flags and
      // becomes a positional.
      flag.set("true");
    }
  } else {
    // The next argument is taken even when it begins with "-", so "-n -5" sets -5.
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      hasValue = true;
    }
    if (!hasValue) {
      err = makeError("flag needs an argument: -" + name);
      return false;
    }
    if (auto e = flag.set(value)) {
      err = makeError("invalid value " + quote(value) + " for flag -" + name + ": " + e.message());
      return false;
    }
  }
  // Reached only when the setter succeeded, so a rejected value does not mark the flag as set.
  set_[name] = true;
  return true;
}

Error FlagSet::parse(const std::vector<std::string>& arguments) {
  std::vector<std::string> rest = arguments;
  Error err;
  while (parseOne(rest, err)) {
  }
  // Also done on failure, where positional_ receives whatever had not been consumed.
  positional_ = std::move(rest);
  return err;
}

}  // namespace halvern
