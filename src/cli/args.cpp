/*
 * Splits the arguments into two lists and joins them, so a parser that stops at the first
 * positional still sees the flags.
 */
#include "cli/args.hpp"

namespace halvern {

std::vector<std::string> normalizeCLIArgs(const std::vector<std::string>& args) {
  std::vector<std::string> flags, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && arg[0] == '-') {
      flags.push_back(arg);
      // {"run", "-n", "5"} becomes {"-n", "5", "run"}; an empty next argument also counts as a
      // value.
      if (arg.find('=') == std::string::npos && i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        flags.push_back(args[++i]);
      }
    } else {
      positional.push_back(arg);
    }
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

}  // namespace halvern
