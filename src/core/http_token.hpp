#pragma once
// The token syntax of HTTP (RFC 9110): what methods and header names are
// made of.
#include <string_view>

namespace halvern {

// True for a non-empty HTTP token.
bool isHTTPToken(std::string_view text);

}  // namespace halvern
