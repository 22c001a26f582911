// Fuzzes the flag parser, argument normalisation and the lenient JSON
// converters: any input must parse or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/flag_set.hpp"
#include "cli/json_convert.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  // Arguments: the input split at zero bytes.
  std::vector<std::string> args;
  std::string current;
  for (char c : input) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  args.push_back(current);
  halvern::FlagSet flags("fuzz");
  std::string text;
  bool flag = false;
  int number = 0;
  halvern::StringListFlag list;
  flags.stringFlag("server", &text, "", "");
  flags.boolFlag("all", &flag, false, "");
  flags.intFlag("local-port", &number, 0, "");
  flags.stringListFlag("allow", &list, "");
  (void)flags.parse(halvern::normalizeCLIArgs(args));

  auto parsed = halvern::parseJSON(input);
  if (parsed) {
    (void)halvern::encodeJSON(*parsed, 2);
    (void)halvern::asString(&*parsed);
    (void)halvern::asFloat(&*parsed);
    (void)halvern::toStringMap(&*parsed);
    if (parsed->is_object()) {
      for (const auto& m : parsed->get_object()) {
        (void)halvern::asString(*parsed, m.key());
        (void)halvern::asFloat(*parsed, m.key());
      }
    }
  }
  return 0;
}
