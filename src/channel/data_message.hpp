#pragma once
// The data messages that carry a stream's bytes ("tcp_data",
// "private_relay_data"), read straight from the frame's text and written
// straight into it: they are most of what the channel carries, and a generic
// JSON tree would copy and scan every payload once more on either way. Only
// the plain form is read: one flat object whose members are all printable
// ASCII strings without escapes, "type", "connection_id" and "data_b64" each
// exactly once. Anything else is left to decodeMessage, which gives the same
// fields.
#include <optional>
#include <string>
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

// {"type":type,"connection_id":id,"data_b64":base64 of bytes} and a line
// feed, the same text as encodeMessage of that object.
std::string encodeDataMessage(std::string_view type, std::string_view connectionID, std::string_view bytes);

}  // namespace halvern
