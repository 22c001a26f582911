#pragma once
// The data messages that carry a stream's bytes ("private_relay_data" and the
// like), read straight from the frame's text: they are most of what the
// channel carries, and a generic JSON tree would copy and scan every payload
// once more before its base64 is decoded. Only the plain form is taken: one
// flat object whose members are all strings without escapes or control
// characters, "type", "connection_id" and "data_b64" each exactly once.
// Anything else is left to decodeMessage, which gives the same fields.
#include <optional>
#include <string_view>

namespace halvern {

struct DataMessage {
  std::string_view type;
  std::string_view connectionID;
  std::string_view dataB64;
};

// The views point into text. Nothing when the text is not in the plain form,
// so the caller decodes it the generic way.
std::optional<DataMessage> scanDataMessage(std::string_view text);

}  // namespace halvern
