#pragma once
// Resolving a URL reference (a redirect's Location) against the URL it came
// from, by the usual rules: an absolute reference stands alone, "//host/..."
// keeps the scheme, "/path" keeps scheme and authority, "path" is merged
// with the base's directory; dot segments are removed, fragments dropped.
#include <string_view>

#include "core/result.hpp"
#include "core/url.hpp"

namespace halvern {

Result<URL> resolveReference(const URL& base, std::string_view reference);

}  // namespace halvern
