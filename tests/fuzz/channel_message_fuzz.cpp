// Fuzzes the handling of incoming control-channel messages: the envelope
// decoder (and the data-message and http_request readers against it) and everything the read loops read out of a
// message (types, IDs, base64 payloads, request headers and provenance, redirect rewriting, the local URL; registration
// results, direct authorizations, relay opens, and relay data and closes against a table holding one stream). Any input
// must be handled or refused cleanly, never crash.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/data_message.hpp"
#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "fuzz_check.hpp"
#include "private/direct_path.hpp"
#include "private/relay_streams.hpp"
#include "private/serve_runtime.hpp"
#include "tunnel/http_headers.hpp"
#include "tunnel/http_request_codec.hpp"

namespace {

using namespace halvern;

// Relay data and closes go to a table whose one stream ("pc-1") is put back
// whenever a message closed it.
void relayMessage(const boost::json::value& message, const std::string& type) {
  static asio::io_context io;
  static auto streams = std::make_shared<RelayStreams>(std::make_shared<TrafficMeter>(false),
                                                       [](std::string) -> asio::awaitable<void> { co_return; });
  if (!streams->has("pc-1")) streams->add("pc-1", std::make_shared<LocalTCPConn>(asio::ip::tcp::socket(io)));
  if (type == kRelayDataType) {
    asio::co_spawn(io, streams->handleData(message), asio::detached);
    io.restart();
    io.run();
  } else if (type == kRelayClosedType) {
    streams->handleClosed(message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto message = decodeMessage(text);
  // Where the data-message scanner answers, the generic decoder must read
  // the same fields.
  if (auto scanned = scanDataMessage(text)) {
    fuzz::check(message && scanned->type == messageType(*message) &&
                    scanned->connectionID == asString(*message, "connection_id") &&
                    scanned->dataB64 == asString(*message, "data_b64"),
                "the scanned data message reads as the decoded one");
  }
  // The same for the "http_request" reader.
  if (auto scanned = scanHttpRequest(text)) {
    fuzz::check(message && messageType(*message) == kHTTPRequestType && *scanned == httpRequestFromJSON(*message),
                "the scanned http_request reads as the decoded one");
  }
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

  (void)registerResultFrom(*message);
  (void)directAuthorizationFrom(*message);
  RelayOpenTarget target = relayOpenTarget(*message);
  (void)joinHostPort(target.host, target.port);
  relayMessage(*message, asString(*message, "type"));
  return 0;
}
