#pragma once
// Small text helpers shared by every subsystem.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// Leading and trailing white space removed (space, tab, line feed, carriage
// return, vertical tab, form feed).
std::string trimSpace(std::string_view text);
std::string toLower(std::string_view text);
// The text with its first byte lower-cased (system error messages in our texts).
std::string lowerFirst(std::string text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view needle);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::vector<std::string> split(std::string_view text, char separator);
// Equal under simple case folding: ASCII, Latin-1, Greek and Cyrillic
// letters match their other case; other characters must be equal.
bool equalFold(std::string_view a, std::string_view b);
// Length of the well-formed UTF-8 sequence at text[i] (1 to 4) with its code
// point, or 0 when the bytes there are not one (overlong forms, surrogates and
// values past U+10FFFF included); codePoint is then left as it was.
size_t utf8SequenceLength(std::string_view text, size_t i, char32_t& codePoint);
// Appends one code point (a Unicode scalar value) as UTF-8.
void appendUTF8(std::string& out, char32_t codePoint);
// Go's %q: the text in double quotes with backslash escapes.
std::string quote(std::string_view text);
// Text that did not come from this program (the server's, a peer's), made
// safe to write to a terminal or a log line: every C0 control (line feeds and
// tabs too), DEL, C1 control (U+0080 to U+009F) and byte that is not part of
// well-formed UTF-8 becomes U+FFFD, so it can neither start an escape
// sequence nor forge a line. Other text is kept as it is.
std::string terminalSafe(std::string_view text);

// The first text that is not blank, trimmed; empty when all are blank.
template <class... Texts>
std::string firstNonEmpty(const Texts&... texts) {
  std::string found;
  bool done = false;
  auto consider = [&](std::string_view t) {
    if (done) return;
    std::string trimmed = trimSpace(t);
    if (!trimmed.empty()) {
      found = std::move(trimmed);
      done = true;
    }
  };
  (consider(texts), ...);
  return found;
}

}  // namespace halvern
