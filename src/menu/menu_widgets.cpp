#include "menu/menu_widgets.hpp"

#include <algorithm>

#include "cli/console.hpp"
#include "core/strings.hpp"
#include "menu/screen_text.hpp"
#include "menu/terminal_restore.hpp"

namespace halvern {

namespace {

constexpr const char* kSeparator = "  \u00b7  ";
constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kPlain = "\x1b[0m";
// Page Up and Page Down move the cursor by this many entries.
constexpr int kPageStep = 8;

std::string itemLine(const MenuItem& item, bool underCursor) {
  const Palette& c = colors();
  std::string prefix = underCursor ? kReverse : "";
  std::string suffix = underCursor ? kPlain : "";
  if (item.Disabled) {
    prefix += c.label;
    suffix = c.reset + suffix;
  }
  // Entries may name what the server or other machines sent (services, tunnels).
  std::string line = prefix + (underCursor ? "\u203a " : "  ") + terminalSafe(item.Label);
  if (!item.Description.empty()) line += " \u2014 " + terminalSafe(item.Description);
  return line + suffix;
}

}  // namespace

// The three markers are flow signals rather than failures, and callers recognise them with
// errorIs. Each is a function-local static, built on first use and returned by reference.
const Error& errMenuBack() {
  static const Error error = makeError("menu back");
  return error;
}
const Error& errMenuExit() {
  static const Error error = makeError("menu exit");
  return error;
}
const Error& errMenuErrorDisplayed() {
  static const Error error = makeError("menu error already displayed");
  return error;
}

// Label, description and keywords are joined by spaces before matching, so a query may span two of
// them: "tunnel publish" finds "HTTP tunnel" described as "Publish a local website". The ID is not
// searched, and a blank query keeps the whole list in its order.
std::vector<MenuItem> filterMenuItems(const std::vector<MenuItem>& items, std::string_view query) {
  std::string needle = toLower(trimSpace(query));
  if (needle.empty()) return items;
  std::vector<MenuItem> kept;
  for (const auto& item : items) {
    if (contains(toLower(item.Label + " " + item.Description + " " + item.Keywords), needle)) kept.push_back(item);
  }
  return kept;
}

// Returns the ID of the chosen entry, not its index. Since the filter runs again for each key, the
// cursor counts positions in the filtered list, and changes to the search text put it back to 0.
Result<std::string> selectItem(TerminalUI& ui, const std::string& title, const std::string& subtitle,
                               const std::vector<MenuItem>& items, bool searchable) {
  if (items.empty()) return makeError("no menu options are available");
  std::u32string search;
  int cursor = 0;
  for (;;) {
    auto shown = filterMenuItems(items, toUTF8(search));
    int n = static_cast<int>(shown.size());
    std::vector<std::string> body;
    std::string footer;
    if (n > 0) {
      cursor = std::clamp(cursor, 0, n - 1);
      // Holds back eight rows of the screen from the list, but shows at least one entry on a very
      // low terminal.
      int visible = std::max(1, ui.size().height - 8);
      // Keeps the cursor near the middle and stops scrolling at both ends. With height 24, visible
      // is 16; for 30 entries, cursor 20 starts at min(12, 14) = 12, and cursor 29 at min(21, 14)
      // = 14, so the last page is full. When the whole list fits, n - visible is not positive and
      // start is 0.
      int start = std::max(0, std::min(cursor - visible / 2, n - visible));
      if (!search.empty()) {
        body.push_back("Search: " + toUTF8(search));
        body.emplace_back();
      }
      for (int i = start; i < n && i < start + visible; ++i) body.push_back(itemLine(shown[i], i == cursor));
      footer = searchable ? std::string("Type to search") + kSeparator + "\u2191/\u2193 select" + kSeparator +
                                "Enter open" + kSeparator + "Esc back"
                          : std::string("\u2191/\u2193 select") + kSeparator + "Enter open" + kSeparator + "Esc back" +
                                kSeparator + "Ctrl+C exit";
    } else {
      const Palette& c = colors();
      body = {c.warn + "No matching options." + c.reset, "", "Search: " + toUTF8(search)};
      footer = std::string("Type to search") + kSeparator + "Backspace edits" + kSeparator + "Esc clears/goes back";
    }
    ui.render(title, subtitle, body, footer);

    auto key = ui.readKey();
    if (!key) return key.error();
    switch (key->key) {
      case MenuKey::Rune:
        // Codes below 32 are control characters and are kept out of the search text.
        if (searchable && key->rune >= 32) {
          search += key->rune;
          cursor = 0;
        }
        break;
      case MenuKey::Up:
      case MenuKey::ShiftTab:
        // Up and Down wrap around the ends of the list, while the page keys stop there. An empty
        // result pins the cursor to 0.
        cursor = n == 0 ? 0 : (cursor == 0 ? n - 1 : cursor - 1);
        break;
      case MenuKey::Down:
      case MenuKey::Tab:
        cursor = n == 0 ? 0 : (cursor >= n - 1 ? 0 : cursor + 1);
        break;
      case MenuKey::Home:
        cursor = 0;
        break;
      case MenuKey::End:
        cursor = std::max(0, n - 1);
        break;
      case MenuKey::PageUp:
        cursor = std::max(0, cursor - kPageStep);
        break;
      case MenuKey::PageDown:
        // With no matches n - 1 is -1, so the outer max is what keeps the cursor from going
        // negative.
        cursor = std::max(0, std::min(n - 1, cursor + kPageStep));
        break;
      case MenuKey::Enter:
        // The cursor may rest on a disabled entry, but Enter does nothing there.
        if (n > 0 && !shown[cursor].Disabled) return shown[cursor].ID;
        break;
      case MenuKey::Escape:
        // With search text present, the first Esc clears it and the next one leaves the screen.
        if (search.empty()) return errMenuBack();
        search.clear();
        cursor = 0;
        break;
      case MenuKey::Backspace:
        if (searchable && !search.empty()) {
          search.pop_back();
          cursor = 0;
        }
        break;
      case MenuKey::CtrlC:
        return errMenuExit();
      default:
        break;
    }
  }
}

// Edits the text as UTF-32, so the cursor, Backspace and Delete work on whole code points and
// cannot cut a UTF-8 sequence in two. Editing starts at the end of the initial value.
Result<std::string> promptText(TerminalUI& ui, const std::string& title, const std::string& label,
                               const std::string& initial, Masked masked, Optional optional,
                               const FieldValidator& validator) {
  std::u32string value = fromUTF8(initial);
  size_t cursor = value.size();
  std::string errorLine;
  const std::string footer = std::string("Enter continue") + kSeparator + "\u2190/\u2192 move" + kSeparator +
                             "Backspace/Delete edit" + kSeparator + "Esc back";
  for (;;) {
    auto shownText = [&](size_t from, size_t to) {
      // A masked value shows one star per code point, so its length is visible but its text is
      // not.
      return masked == Masked::Yes ? std::string(to - from, '*') : toUTF8(value.substr(from, to - from));
    };
    // Past the last character a space stands in, so that the reversed cursor block can still be
    // seen there.
    std::string underCursor = cursor < value.size() ? shownText(cursor, cursor + 1) : " ";
    std::string field = "  " + shownText(0, cursor) + kReverse + underCursor + kPlain +
                        (cursor < value.size() ? shownText(cursor + 1, value.size()) : "");
    std::vector<std::string> body = {label, "", field};
    if (!errorLine.empty()) {
      const Palette& c = colors();
      body.emplace_back();
      body.push_back(c.red + errorLine + c.reset);
    }
    ui.render(title, "", body, footer);

    auto key = ui.readKey();
    if (!key) return key.error();
    switch (key->key) {
      case MenuKey::Rune:
        if (key->rune >= 32) value.insert(cursor++, 1, key->rune);
        break;
      case MenuKey::Left:
        if (cursor > 0) --cursor;
        break;
      case MenuKey::Right:
        if (cursor < value.size()) ++cursor;
        break;
      case MenuKey::Home:
        cursor = 0;
        break;
      case MenuKey::End:
        cursor = value.size();
        break;
      case MenuKey::Backspace:
        if (cursor > 0) value.erase(--cursor, 1);
        break;
      case MenuKey::Delete:
        if (cursor < value.size()) value.erase(cursor, 1);
        break;
      case MenuKey::Enter:
      case MenuKey::Tab: {
        // Checks and result use the trimmed text, so " 8080 " is returned as "8080" and a field of
        // spaces counts as empty.
        std::string text = trimSpace(toUTF8(value));
        if (text.empty() && optional == Optional::No) {
          errorLine = "A value is required.";
          break;
        }
        // A blank optional field goes to the validator as well, so a validator used with
        // Optional::Yes has to accept empty text if blank is to be allowed.
        if (validator) {
          if (auto err = validator(text)) {
            errorLine = err.message();
            break;
          }
        }
        return text;
      }
      case MenuKey::Escape:
        return errMenuBack();
      case MenuKey::CtrlC:
        return errMenuExit();
      default:
        break;
    }
  }
}

Result<std::string> promptChoice(TerminalUI& ui, const std::string& title, const std::string& subtitle,
                                 const std::string& current, const std::vector<MenuItem>& choices) {
  std::vector<MenuItem> ordered = choices;
  if (!current.empty()) {
    // selectItem starts on the first entry, so moving the current value there lets Enter accept
    // it. The others keep their order: auto, direct, relay with current "relay" becomes relay,
    // auto, direct. An unknown value changes nothing.
    std::stable_partition(ordered.begin(), ordered.end(), [&](const MenuItem& m) { return m.ID == current; });
  }
  return selectItem(ui, title, subtitle, ordered, false);
}

// The answer listed first lies under the cursor, so YesFirst::No makes a hasty Enter harmless.
// Ctrl+C is still passed on as an error and must not be read as no.
Result<bool> confirm(TerminalUI& ui, const std::string& title, const std::vector<std::string>& details,
                     const std::string& yesLabel, YesFirst yesFirst) {
  MenuItem no{"no", "Go back", "Review or cancel this action", "", false};
  MenuItem yes{"yes", yesLabel, "Continue", "", false};
  std::vector<MenuItem> items =
      yesFirst == YesFirst::Yes ? std::vector<MenuItem>{yes, no} : std::vector<MenuItem>{no, yes};
  auto chosen = selectItem(ui, title, join(details, kSeparator), items, false);
  if (!chosen) {
    if (errorIs(chosen.error(), errMenuBack())) return false;
    return chosen.error();
  }
  return *chosen == "yes";
}

Error message(TerminalUI& ui, const std::string& title, const std::vector<std::string>& lines) {
  const std::string footer = std::string("Enter/Esc return") + kSeparator + "Ctrl+C exit";
  ui.render(title, "", lines, footer);
  for (;;) {
    auto key = ui.readKey();
    if (!key) return key.error();
    if (key->key == MenuKey::Resize) ui.render(title, "", lines, footer);
    if (key->key == MenuKey::Enter || key->key == MenuKey::Escape) return {};
    if (key->key == MenuKey::CtrlC) return errMenuExit();
  }
}

Error runCommand(TerminalUI& ui, const std::string& title, const CommandAction& action, ExitOnSuccess exit) {
  const Palette& c = colors();
  ui.suspend();
  ui.write(c.green + "Halvern \u2014 " + title + c.reset + "\n\n");
  Error failure = action();
  // The command's own signal handling, when it has one, resets the
  // dispositions on its way out.
  terminal_restore::install();
  if (failure) ui.write("\n" + c.red + "error: " + failure.message() + c.reset + "\n");
  if (!failure && exit == ExitOnSuccess::Yes) {
    ui.leave();
    return errMenuExit();
  }
  ui.restoreNormalMode();
  ui.write("\nPress Enter to return to the menu...");
  ui.waitForLine();
  if (auto err = ui.resume()) return err;
  return failure ? errMenuErrorDisplayed() : Error{};
}

void remember(TerminalUI& ui) {
  if (auto err = saveMenuPreferences(ui.prefs)) {
    (void)message(ui, "Preferences warning",
                  {"The action can continue, but menu defaults could not be saved:", err.message()});
  }
}

// Back and already displayed errors become success, which keeps the calling submenu open. The
// result can still be an error when Ctrl+C is pressed on the message screen.
Error reportWorkflowError(TerminalUI& ui, const Error& err) {
  if (!err || errorIs(err, errMenuBack()) || errorIs(err, errMenuErrorDisplayed())) return {};
  if (errorIs(err, errMenuExit())) return err;
  return message(ui, "Something went wrong", {err.message()});
}

}  // namespace halvern
