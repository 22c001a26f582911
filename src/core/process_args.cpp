/*
 * Keeps main's argument vector so that secrets in it can be overwritten in place;
 * rememberProcessArguments has to run first.
 */
#include "core/process_args.hpp"

#include <cstring>

namespace halvern {

namespace {

int gArgc = 0;
char** gArgv = nullptr;

}  // namespace

void rememberProcessArguments(int argc, char** argv) {
  gArgc = argc;
  gArgv = argv;
}

void concealProcessArgument(std::string_view secret) {
  if (secret.empty() || !gArgv) return;
  for (int i = 1; i < gArgc; ++i) {
    char* arg = gArgv[i];
    std::size_t length = std::strlen(arg);
    std::string_view text(arg, length);
    // The length stays, so the other arguments keep their places.
    if (text == secret) {
      std::memset(arg, 'x', length);
    } else if (length > secret.size() && text.ends_with(secret) && text[length - secret.size() - 1] == '=') {
      // For "--token=abc" and the secret "abc" the length is 11, so "=" is looked for at index 7
      // and bytes 8 to 10 are overwritten.
      std::memset(arg + length - secret.size(), 'x', secret.size());
    }
  }
}

}  // namespace halvern
