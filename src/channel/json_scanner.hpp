#pragma once
// A forward-only reader of JSON text for the channel's fast codecs, which
// take the members of the busiest messages straight from the frame's bytes
// instead of building a generic tree. It reads only the forms those codecs
// accept (strings, the literals, objects of them) and says no to anything
// else, so that the caller can leave the text to the generic decoder. What
// it does accept, it reads exactly as the generic decoder would: strings
// must be valid UTF-8, escapes follow the JSON rules, and an unpaired
// surrogate is refused.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  // Takes c after any white space.
  bool take(char c);
  // The next character after white space, or '\0' at the end.
  char peek();
  // A string of printable ASCII without escapes; a view into the text.
  std::optional<std::string_view> plainString();
  // Any string, escapes decoded, into out (replaced).
  bool string(std::string& out);
  // true, false or null.
  bool literal(std::string_view word);
  // A member value of the kinds above (a string or a literal), skipped.
  bool skipScalar();
  // Only white space is left.
  bool atEnd();

 private:
  void skipSpace();
  bool escape(std::string& out);
  bool multibyte(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace halvern
