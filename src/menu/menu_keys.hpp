#pragma once
// Turns the bytes a terminal sends in raw mode into keys: control bytes,
// UTF-8 characters and the usual escape sequences of cursor and editing keys.
#include <functional>
#include <string>

#include "core/result.hpp"

namespace halvern {

enum class MenuKey {
  Rune,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Enter,
  Escape,
  Backspace,
  Delete,
  Tab,
  ShiftTab,
  CtrlC,
  // Not a key: the window changed size (TerminalUI::readKey). Widgets ignore
  // it as any other key and so draw their screen again at the new size.
  Resize,
};

struct MenuKeyEvent {
  MenuKey key = MenuKey::Rune;
  char32_t rune = 0;  // meaningful for MenuKey::Rune only
};

// One read of at most the given number of bytes. An empty string means end
// of input; bytes read before a failure are returned and the failure dropped.
using ByteSource = std::function<Result<std::string>(size_t maxBytes)>;

// Reads a terminal descriptor (EINTR is retried).
ByteSource descriptorSource(int fd);

// The error of a read that ended the input.
const Error& errEndOfInput();

class MenuKeyReader {
 public:
  explicit MenuKeyReader(ByteSource reader) : reader_(std::move(reader)) {}
  Result<MenuKeyEvent> readKey();
  // Bytes of a key already read: the next readKey needs no further input.
  bool hasPending() const { return !pending_.empty(); }

 private:
  // Reads once more when nothing is pending.
  Error fill();
  // ESC has been taken; decodes only from what is already pending.
  MenuKeyEvent readEscapeSequence();

  ByteSource reader_;
  std::string pending_;
};

}  // namespace halvern
