/*
 * Keeps one process-wide palette and sends console output through a single locked writer. The
 * printers build a whole line, colour codes included, before one write, so other threads using
 * them cannot split it.
 */
#include "cli/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace halvern {

namespace {

Palette& palette() {
  static Palette p;
  return p;
}

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

void writeAll(FILE* f, std::string_view text) {
  // Both streams share this mutex, and it is held through the flush.
  std::lock_guard lock(outputMutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

const Palette& colors() { return palette(); }

void setColors(bool ansi) {
  Palette& p = palette();
  if (!ansi) {
    // A fresh Palette has empty strings, so callers can concatenate colours without testing for
    // them.
    p = Palette{};
    return;
  }
  p.green = "\x1b[38;5;46m";
  p.label = "\x1b[38;5;120m";
  p.warn = "\x1b[38;5;154m";
  p.red = "\x1b[38;5;203m";
  p.cyan = "\x1b[38;5;51m";
  p.reset = "\x1b[0m";
}

bool terminalSupportsANSI() {
  const char* noColor = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (noColor && *noColor) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // A pipe or regular file gives false, so redirected output gets no escape codes.
  return S_ISCHR(st.st_mode);
}

void writeOut(std::string_view text) { writeAll(stdout, text); }
void writeErr(std::string_view text) { writeAll(stderr, text); }

void title(std::string_view text) {
  const Palette& c = colors();
  writeOut(c.green + std::string(text) + c.reset + "\n");
}

void labelValue(std::string_view label, std::string_view value) {
  const Palette& c = colors();
  // Without a value the colon is dropped too, leaving a bare heading.
  if (value.empty()) {
    writeOut(c.label + std::string(label) + c.reset + "\n");
  } else {
    writeOut(c.label + std::string(label) + ":" + c.reset + " " + std::string(value) + "\n");
  }
}

std::string coloredLine(const std::string& color, std::string_view text) {
  return color + std::string(text) + "\n" + colors().reset;
}

}  // namespace halvern
