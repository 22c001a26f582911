#pragma once
// One JSON string as the encoder of core/json.hpp writes it, for codecs that
// write a message straight into its frame's text.
#include <string>
#include <string_view>

namespace halvern {

// Appends s with its quotes, "<", ">" and "&" as \u003c, \u003e and \u0026,
// invalid UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace halvern
