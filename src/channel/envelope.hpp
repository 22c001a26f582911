#pragma once
// The control channel's message envelope: one JSON object per WebSocket data
// message. Outgoing messages are compact JSON with "<", ">" and "&" escaped
// inside strings and one trailing line feed; incoming ones must be objects.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace halvern {

std::string encodeMessage(const boost::json::value& message);
// The same text as encodeMessage of fields with one more string member, key,
// holding the base64 of payload, written straight into the text: tunnel data
// is most of what the channel carries.
std::string encodeMessageWithBase64(boost::json::object fields, std::string_view key, std::string_view payload);
// The decoded object, or the decoder's error when the text is not one JSON object.
Result<boost::json::value> decodeMessage(std::string_view text);
// The "type" member when it is a JSON string, else empty.
std::string messageType(const boost::json::value& message);
// The "session_id" of a hello as text; empty when it is missing or null, so a
// hello without one is refused instead of naming the session "<nil>".
std::string helloSessionID(const boost::json::value& message);
inline constexpr const char* kHelloWithoutSessionID = "server hello did not include session_id";

}  // namespace halvern
