/*
 * Accepts text only if it is not empty and each byte is a letter, a digit or one of the listed
 * marks.
 */
#include "core/http_token.hpp"

#include <algorithm>

namespace halvern {

namespace {

bool isTokenChar(unsigned char c) {
  // Explicit ranges do not depend on the locale, as isalnum would; bytes from 0x80 up fail all the
  // tests.
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool isHTTPToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

}  // namespace halvern
