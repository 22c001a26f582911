#pragma once
// The members that every family of control channel messages shares, written
// once: the envelope's "type", the server's hello, and the members of the
// stream messages (open, opened, data, closed), which a public tunnel's TCP
// streams and the relayed private streams write alike. Each family's message
// types stand next to the code that owns it (tunnel/tcp_messages.hpp,
// tunnel/http_request_codec.hpp, private/private_messages.hpp).
namespace halvern {

inline constexpr const char* kTypeKey = "type";

inline constexpr const char* kHelloType = "hello";
inline constexpr const char* kSessionIDKey = "session_id";

inline constexpr const char* kConnectionIDKey = "connection_id";
inline constexpr const char* kDataB64Key = "data_b64";
// An open's answer: "ok" true, or false with the "error" text.
inline constexpr const char* kOkKey = "ok";
inline constexpr const char* kErrorKey = "error";
// Why a stream was closed, where it was not an orderly end.
inline constexpr const char* kReasonKey = "reason";
// The reason where the local side could not take the stream's bytes fast
// enough and the stream was closed rather than buffered without end.
inline constexpr const char* kSaturatedReason = "local write queue saturated";

}  // namespace halvern
