// The widgets driven by scripted keys: input from a pipe, screens into a
// file (a window that cannot be measured is drawn as 80 by 24).
#include "menu/menu_widgets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.hpp"
#include "support/process.hpp"

namespace halvern {
namespace {

// Runs each widget on a real TerminalUI that reads scripted keys from a pipe and draws into a
// file, then checks the returned value and the drawn bytes. Each call of typed() begins a new
// session and empties the screen file, so screens() holds only what was drawn since the latest
// one. Calls that use *ui directly continue that session, with whatever input is left. ANSI
// sequences stand for the special keys.
class Widgets : public ::testing::Test {
 protected:
  // The keys typed; the input ends after them.
  TerminalUI& typed(const std::string& keys) {
    // Ends the previous session first, so a test can call typed() several times without leaking
    // descriptors.
    TearDown();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Everything is written before anyone reads, so the keys must fit in the pipe's buffer or this
    // call would block. Closing the write end afterwards is what makes the reader see the end of
    // input after the last key.
    EXPECT_EQ(::write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    ::close(fds[1]);
    in = fds[0];
    out = ::open(dir.file("screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ui.emplace(in, out);
    return *ui;
  }
  std::string screens() { return *readWholeFile(dir.file("screen")); }
  void TearDown() override {
    // The UI goes first, while the descriptors it was given are still open.
    ui.reset();
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    in = out = -1;
  }

  testing::TempDir dir;
  // -1 means not open, which lets TearDown run before the first typed() and again after it.
  int in = -1, out = -1;
  // Optional because the UI can be built only once the descriptors exist, and is rebuilt for each
  // session.
  std::optional<TerminalUI> ui;
};

// c3 is the disabled entry and the only one with search keywords. The search cases depend on these
// texts, so a new entry containing "ssh", "ec" or "th" would change their results.
const std::vector<MenuItem> kItems = {
    {"a1", "First", "plain entry", "", false},
    {"b2", "Second", "Reach it over SSH", "", false},
    {"c3", "Third", "", "hidden-word", true},
    {"d4", "Fourth", "", "", false},
    {"e5", "Fifth", "", "", false},
};

struct ListCase {
  const char* name;
  std::string keys;
  bool searchable;
  std::string want;  // chosen ID, or the error's text
};

class SelectItem : public Widgets, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SelectItem, Chooses) {
  // Success and failure are folded into one string, so a single column of the table can hold
  // either an ID or an error's text.
  auto chosen = selectItem(typed(GetParam().keys), "T", "S", kItems, GetParam().searchable);
  EXPECT_EQ(chosen ? *chosen : chosen.error().message(), GetParam().want);
}

// Enter on a disabled entry does nothing: two Tabs reach c3, Enter is refused, and one more Tab
// and Enter choose d4. In a search the first Esc only clears the text and the second goes back,
// hence the pairs of \x1b. After "Fx" and two Backspaces the query is "ec", found only in
// "Second". That literal is split because e and c are hex digits and would otherwise join the \x7f
// escape.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectItem,
    ::testing::Values(ListCase{"enter_first", "\r", false, "a1"}, ListCase{"up_wraps_to_last", "\x1b[A\r", false, "e5"},
                      ListCase{"down_wraps_to_first", "\x1b[F\x1b[B\r", false, "a1"},
                      ListCase{"tab_moves_down", "\t\r", false, "b2"},
                      ListCase{"shift_tab_moves_up", "\x1b[Z\r", false, "e5"},
                      ListCase{"page_down_stops_at_last", "\x1b[6~\r", false, "e5"},
                      ListCase{"page_up_stops_at_first", "\x1b[F\x1b[5~\r", false, "a1"},
                      ListCase{"disabled_cannot_be_chosen", "\t\t\r\t\r", false, "d4"},
                      ListCase{"letters_ignored_unless_searchable", "f\r", false, "a1"},
                      ListCase{"search_matches_description", "ssh\r", true, "b2"},
                      ListCase{"disabled_keyword_match_cannot_be_chosen", "HIDDEN\r\x1b\x1b", true, "menu back"},
                      ListCase{"id_is_not_searched", "b2\r\x1b\x1b", true, "menu back"},
                      ListCase{"escape_clears_search_first", "zzz\x1b\x1b[B\r", true, "b2"},
                      ListCase{"backspace_edits_search",
                               "Fx\x7f\x7f"
                               "ec\r",
                               true, "b2"},
                      ListCase{"escape_is_back", "\x1b", false, "menu back"},
                      ListCase{"ctrl_c_is_exit", "\x03", false, "menu exit"},
                      ListCase{"end_of_input", "", false, "end of input"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Widgets, NoMatchScreenAndEmptyList) {
  auto chosen = selectItem(typed("zzz\x03"), "T", "", kItems, true);
  EXPECT_TRUE(errorIs(chosen.error(), errMenuExit()));
  EXPECT_NE(screens().find("No matching options."), std::string::npos);
  EXPECT_NE(screens().find("Esc clears/goes back"), std::string::npos);
  // The keys of this session are used up, yet the message is about the empty list and not the end
  // of input.
  EXPECT_EQ(selectItem(*ui, "T", "", {}, false).error().message(), "no menu options are available");
}

TEST_F(Widgets, FilterKeepsOrderAndDisabledItems) {
  // The query is trimmed and compared without regard to case, so it finds "hidden-word" in c3 even
  // though that entry is disabled.
  auto kept = filterMenuItems(kItems, "  HIDDEN ");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ID, "c3");
  // "th" occurs in Third, Fourth and Fifth, so index 1 must be d4 if the order is kept.
  kept = filterMenuItems(kItems, "th");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].ID, "d4");
  EXPECT_EQ(filterMenuItems(kItems, "").size(), kItems.size());
}

struct TextCase {
  const char* name;
  std::string initial;
  std::string keys;
  Optional optional;
  std::string want;
};

class PromptText : public Widgets, public ::testing::WithParamInterface<TextCase> {};

TEST_P(PromptText, Edits) {
  // A default-constructed Error means no error, so this validator accepts everything except "bad".
  auto validator = [](std::string_view t) { return t == "bad" ? makeError("not that") : Error{}; };
  auto text =
      promptText(typed(GetParam().keys), "T", "L", GetParam().initial, Masked::No, GetParam().optional, validator);
  EXPECT_EQ(text ? *text : text.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PromptText,
    ::testing::Values(TextCase{"initial_kept", "3000", "\r", Optional::No, "3000"},
                      TextCase{"tab_submits", "3000", "\t", Optional::No, "3000"},
                      TextCase{"trimmed", "", "  a b  \r", Optional::No, "a b"},
                      TextCase{"insert_at_cursor", "ac", "\x1b[Db\r", Optional::No, "abc"},
                      TextCase{"home_and_delete", "xabc", "\x1b[H\x1b[3~\r", Optional::No, "abc"},
                      TextCase{"backspace_at_start_does_nothing", "ab", "\x1b[H\x7f\r", Optional::No, "ab"},
                      TextCase{"utf8_backspace_removes_one_character", "", "caf\xc3\xa9\x7f\r", Optional::No, "caf"},
                      TextCase{"control_characters_ignored", "",
                               "a\x01"
                               "b\r",
                               Optional::No, "ab"},
                      TextCase{"blank_required_asks_again", "", "  \rx\r", Optional::No, "x"},
                      TextCase{"blank_optional_is_empty", "", "  \r", Optional::Yes, ""},
                      TextCase{"validator_refuses", "", "bad\r\x1b", Optional::No, "menu back"},
                      TextCase{"ctrl_c", "x", "\x03", Optional::No, "menu exit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Widgets, TextFieldShowsTheErrorUnderTheField) {
  auto validator = [](std::string_view) { return makeError("not that"); };
  EXPECT_TRUE(errorIs(promptText(typed("\rx\r\x1b"), "T", "Name", "", Masked::No, Optional::No, validator).error(),
                      errMenuBack()));
  // The space in reverse video is the cursor. Enter on the empty field gives the built-in message,
  // without the validator's text; only after x is typed does "not that" appear.
  EXPECT_NE(screens().find("  \x1b[7m \x1b[0m\r\n\r\nA value is required.\r\n"), std::string::npos);
  EXPECT_NE(screens().find("  x\x1b[7m \x1b[0m\r\n\r\nnot that\r\n"), std::string::npos);
}

TEST_F(Widgets, MaskedFieldShowsStarsAndAHighlightedSpace) {
  auto text = promptText(typed("s3cr3\r"), "T", "Token", "", Masked::Yes, Optional::No, nullptr);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "s3cr3");
  // Five typed characters give five stars, followed by the cursor block.
  EXPECT_NE(screens().find("  *****\x1b[7m \x1b[0m"), std::string::npos);
  // The file holds every frame of the session, so this covers the intermediate redraws as well as
  // the last one.
  EXPECT_EQ(screens().find("s3cr3"), std::string::npos);
}

TEST_F(Widgets, ChoiceOffersTheCurrentValueFirst) {
  std::vector<MenuItem> choices = {{"public", "Public", "", "", false}, {"dynamic", "Dynamic", "", "", false}};
  // Enter alone takes the highlighted entry, which is the current value even though it is second
  // in the list. A current value that is not among the choices leaves the first one highlighted.
  EXPECT_EQ(*promptChoice(typed("\r"), "T", "S", "dynamic", choices), "dynamic");
  EXPECT_EQ(*promptChoice(typed("\r"), "T", "S", "other", choices), "public");
}

TEST_F(Widgets, ConfirmAnswers) {
  // Enter takes whichever answer YesFirst puts first. Esc counts as a plain no and not as an
  // error, while Ctrl-C comes back as the exit error.
  EXPECT_FALSE(*confirm(typed("\r"), "T", {"a", "b"}, "Do it", YesFirst::No));
  // Must stay before the next typed(), which empties the screen file.
  EXPECT_NE(screens().find("a  \u00b7  b"), std::string::npos);
  EXPECT_TRUE(*confirm(typed("\r"), "T", {}, "Do it", YesFirst::Yes));
  EXPECT_FALSE(*confirm(typed("\x1b"), "T", {}, "Do it", YesFirst::Yes));
  EXPECT_TRUE(errorIs(confirm(typed("\x03"), "T", {}, "Do it", YesFirst::Yes).error(), errMenuExit()));
}

TEST_F(Widgets, MessageAndWorkflowErrors) {
  EXPECT_FALSE(message(typed("x\r"), "T", {"line"}));
  // Going back, and an error that was already displayed, are absorbed with no keys available to
  // dismiss a screen.
  EXPECT_FALSE(reportWorkflowError(typed(""), errMenuBack()));
  EXPECT_FALSE(reportWorkflowError(*ui, errMenuErrorDisplayed()));
  // The exit error is handed on to the caller, and is still recognised beneath the added context.
  EXPECT_TRUE(errorIs(reportWorkflowError(*ui, wrapError("context", errMenuExit())), errMenuExit()));
  // Any other error is drawn on a screen of its own; once Esc dismisses it, the caller gets no
  // error.
  EXPECT_FALSE(reportWorkflowError(typed("\x1b"), makeError("it broke")));
  EXPECT_NE(screens().find("Something went wrong"), std::string::npos);
  EXPECT_NE(screens().find("it broke"), std::string::npos);
}

}  // namespace
}  // namespace halvern
