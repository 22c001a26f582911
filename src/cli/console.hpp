#pragma once
// Console colours and the small printers every command shares. The colours
// are decided once at start-up and are empty strings on a plain terminal, so
// every message prints the same text without colour.
#include <string>
#include <string_view>

namespace halvern {

struct Palette {
  std::string green;  // colour 46: titles, success
  std::string label;  // colour 120: labels, "no"
  std::string warn;   // colour 154: warnings and notices
  std::string red;    // colour 203: error lines
  std::string cyan;   // colour 51: tunnel IDs
  std::string reset;  // ends every coloured piece
};

const Palette& colors();
// Sets the process-wide palette; called once before the command runs.
void setColors(bool ansi);
// NO_COLOR non-empty or TERM=dumb: no; else whether stdout is a character device.
bool terminalSupportsANSI();

// Writes text to standard output / standard error, whole, and flushes.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

void title(std::string_view text);
void labelValue(std::string_view label, std::string_view value);
// colour + text + "\n" + reset, the form of every coloured line.
std::string coloredLine(const std::string& color, std::string_view text);

}  // namespace halvern
