// Fuzzes the handling of incoming control-channel messages: the envelope
// decoder and everything the read loop reads out of a message (types, IDs,
// base64 payloads, request headers and provenance, redirect rewriting, the
// local URL). Any input must be handled or refused cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"
#include "tunnel/http_headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto message = decodeMessage(text);
  if (!message) return 0;
  std::string type = messageType(*message);
  (void)helloSessionID(*message);
  std::string id = asString(*message, "connection_id");
  (void)asString(*message, "request_id");
  (void)base64Decode(asString(*message, "data_b64"));
  std::string body = base64DecodePrefix(asString(*message, "body_b64"));

  HeaderSet headers = headerSetFromJSON(member(*message, "headers"));
  applyTrustedProvenance(headers, member(*message, "provenance"));
  std::string url = localRequestURL("http://127.0.0.1:3000/app/", asString(*message, "path_qs"));
  (void)parseURL(url);
  if (auto base = publicBaseURL(headers)) {
    (void)rewriteLocalRedirectLocation(asString(*message, "location"), url, *base);
  }
  return 0;
}
