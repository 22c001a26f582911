// Key decoding from the bytes a terminal sends, including sequences that
// arrive split over several reads.
#include "menu/menu_keys.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace halvern {
namespace {

// Hands out the given chunks one read at a time, then end of input.
ByteSource chunks(std::deque<std::string> reads) {
  // The queue sits behind a shared pointer because the lambda's call operator is const and could
  // not pop from a deque captured by value. Copies of the source also go on reading from the same
  // queue.
  auto queue = std::make_shared<std::deque<std::string>>(std::move(reads));
  return [queue](size_t maxBytes) -> Result<std::string> {
    // An empty string stands for the end of input, so a table row must not contain an empty chunk
    // before its last one.
    if (queue->empty()) return std::string();
    std::string next = queue->front();
    queue->pop_front();
    // Chunks are handed out whole, so each has to fit the size the reader asks for. EXPECT is used
    // because ASSERT needs a function that returns void.
    EXPECT_LE(next.size(), maxBytes);
    return next;
  };
}

// A decoded key in a form that can be compared and listed in the table.
struct Key {
  MenuKey key;
  char32_t rune = 0;
  bool operator==(const Key&) const = default;
};

// Every key until the input ends.
std::vector<Key> decode(std::deque<std::string> reads) {
  MenuKeyReader reader(chunks(std::move(reads)));
  std::vector<Key> keys;
  for (;;) {
    auto k = reader.readKey();
    if (!k) {
      EXPECT_TRUE(errorIs(k.error(), errEndOfInput()));
      return keys;
    }
    // The rune is set to 0 for keys other than Rune, so the comparison does not depend on what the
    // reader leaves in that field.
    keys.push_back({k->key, k->key == MenuKey::Rune ? k->rune : 0});
  }
}

struct Case {
  const char* name;
  // Each string is one read, so the split points are part of the test. A literal such as "\xff"
  // "a" is written in two pieces because the letter would otherwise count as another hex digit.
  std::deque<std::string> reads;
  std::vector<Key> keys;
};

class KeyDecoding : public ::testing::TestWithParam<Case> {};

TEST_P(KeyDecoding, GivesTheKeys) { EXPECT_EQ(decode(GetParam().reads), GetParam().keys); }

const Key esc{MenuKey::Escape};
Key rune(char32_t c) { return {MenuKey::Rune, c}; }

// An escape sequence is only recognised within one read: "\x1b" followed by "[A" gives Escape, '['
// and 'A'. UTF-8 does wait, so "\xc3" followed by "\xa9" gives one rune, 0xE9. An unfinished
// "\x1b[1;" gives Escape, then '1' and ';', with the bracket consumed, whereas "\x1bO" keeps its
// letter. A wrong continuation byte is swallowed with its lead byte, so "\xc3" with "a" yields a
// single 0xFFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyDecoding,
    ::testing::Values(
        Case{"control_bytes",
             {std::string("\x03\x08\x7f\x09\x0a\x0d", 6)},
             {{MenuKey::CtrlC},
              {MenuKey::Backspace},
              {MenuKey::Backspace},
              {MenuKey::Tab},
              {MenuKey::Enter},
              {MenuKey::Enter}}},
        Case{"plain_and_control_runes", {std::string("a\x01", 2)}, {rune('a'), rune(1)}},
        Case{"csi_arrows",
             {"\x1b[A\x1b[B\x1b[C\x1b[D"},
             {{MenuKey::Up}, {MenuKey::Down}, {MenuKey::Right}, {MenuKey::Left}}},
        Case{"ctrl_arrows_count_as_arrows",
             {"\x1b[1;5A\x1b[1;5B\x1b[1;5C\x1b[1;5D"},
             {{MenuKey::Up}, {MenuKey::Down}, {MenuKey::Right}, {MenuKey::Left}}},
        Case{"ss3_keys",
             {"\x1bOA\x1bOB\x1bOC\x1bOD\x1bOH\x1bOF\x1bOx"},
             {{MenuKey::Up}, {MenuKey::Down}, {MenuKey::Right}, {MenuKey::Left}, {MenuKey::Home}, {MenuKey::End}, esc}},
        Case{"home_end_forms",
             {"\x1b[H\x1b[1~\x1b[7~\x1b[F\x1b[4~\x1b[8~"},
             {{MenuKey::Home}, {MenuKey::Home}, {MenuKey::Home}, {MenuKey::End}, {MenuKey::End}, {MenuKey::End}}},
        Case{"editing_and_paging",
             {"\x1b[3~\x1b[5~\x1b[6~\x1b[Z"},
             {{MenuKey::Delete}, {MenuKey::PageUp}, {MenuKey::PageDown}, {MenuKey::ShiftTab}}},
        Case{"unknown_sequences_are_escape", {"\x1b[2~\x1b[15~\x1b[1;2A"}, {esc, esc, esc}},
        Case{"lone_escape", {"\x1b"}, {esc}}, Case{"alt_letter_is_escape_then_letter", {"\x1bx"}, {esc, rune('x')}},
        Case{"escape_never_waits_for_the_next_read", {"\x1b", "[A"}, {esc, rune('['), rune('A')}},
        Case{"o_alone_stays_pending", {"\x1bO"}, {esc, rune('O')}}, Case{"bracket_alone", {"\x1b["}, {esc}},
        Case{"unfinished_csi_leaves_its_bytes", {"\x1b[1;"}, {esc, rune('1'), rune(';')}},
        Case{"utf8_in_one_read", {"\xc3\xa9\xe2\x80\xa6"}, {rune(0xE9), rune(0x2026)}},
        Case{"utf8_split_over_reads", {"\xc3", "\xa9", "\xf0\x9f", "\x98", "\x80"}, {rune(0xE9), rune(0x1F600)}},
        Case{"invalid_lead_byte",
             {"\xff"
              "a"},
             {rune(0xFFFD), rune('a')}},
        Case{"bad_continuation_ends_the_sequence",
             {"\xc3"
              "a"},
             {rune(0xFFFD)}},
        Case{"paste_in_one_read", {"ab\x1b[Ac"}, {rune('a'), rune('b'), {MenuKey::Up}, rune('c')}}),
    [](const auto& info) { return std::string(info.param.name); });

// The source gives "q" on its first call and fails from then on. The key read before the failure
// has to arrive first, and the error must come through unchanged instead of being turned into the
// end of input.
TEST(MenuKeyReaderTest, ReadErrorIsReturnedAndBytesBeforeItAreKept) {
  int calls = 0;
  MenuKeyReader reader([&calls](size_t) -> Result<std::string> {
    if (calls++ == 0) return std::string("q");
    return makeError("read terminal: input/output error");
  });
  auto first = reader.readKey();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rune, U'q');
  auto second = reader.readKey();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "read terminal: input/output error");
}

}  // namespace
}  // namespace halvern
