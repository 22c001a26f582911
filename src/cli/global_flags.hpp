#pragma once
#include <memory>

#include "cli/flag_set.hpp"
#include "state/options.hpp"

namespace halvern {

// Binds --server and --token of the flag set to the returned options.
// The flag set keeps pointers into the result: keep it alive as long.
std::unique_ptr<Options> addGlobalFlags(FlagSet& flags);

}  // namespace halvern
