#pragma once
// private_state.json: the machine's stable ID and the daily version memo.
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace halvern {

struct PrivateState {
  std::string MachineID;
  std::int64_t LastVersionCheckAt = 0;
  std::string LastVersionCheckValue;
};

// A missing file gives an empty record.
Result<PrivateState> loadPrivateState();
Error savePrivateState(const PrivateState& state);

}  // namespace halvern
