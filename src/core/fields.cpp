/*
 * Splits text in one pass, each round skipping a run of white space and then taking the run of
 * other characters.
 */
#include "core/fields.hpp"

#include <cctype>

namespace halvern {

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  // The cast matters: isspace is undefined for the negative values a signed char can hold.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // White space at the end leaves start at text.size(), which must not add an empty field.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace halvern
