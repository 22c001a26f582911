#pragma once

namespace halvern {

// Writes the usage text to standard output.
void printUsage();

}  // namespace halvern
