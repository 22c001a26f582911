// Forwarding of public HTTP requests to the local service: admission against
// 32 slots, the local request with the trusted forwarding headers, a reply of
// at most 16 MiB, and redirects to the local address rewritten to the public one.
#include <boost/asio/ip/address.hpp>

#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "meter/path_counters.hpp"
#include "tunnel/http_headers.hpp"
#include "tunnel/http_response_encoder.hpp"
#include "tunnel/tunnel_session.hpp"

namespace halvern {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// A reply of ours rather than the local service's: a short text.
std::string textReply(const std::string& requestID, int status, std::string_view text, bool retryLater = false) {
  HeaderList headers{{"Content-Type", kTextPlain}};
  if (retryLater) headers.emplace_back("Retry-After", "1");
  return encodeHttpResponse(requestID, status, headers, text);
}

// The request bound for the local service, or the reason it cannot be made.
// Its URL text names it in errors; where it goes is the session's origin.
Result<HttpRequest> newLocalHTTPRequest(const std::string& localURL, const std::string& method,
                                        const std::string& pathQS, const HeaderSet& headers, std::string body) {
  HttpRequest req;
  req.method = method;
  req.url = localRequestURL(localURL, pathQS);
  // Wire-visible text: the public client reads it in the error reply.
  if (!isHTTPToken(method)) return makeError("net/http: invalid method " + quote(method));
  if (Error bad = validateRequestTarget(method, pathQS)) return bad;
  for (const auto& [name, value] : headers) {
    std::string lower = toLower(name);
    // The local URL names the host; the body's own length is sent.
    if (lower == "host" || lower == "content-length") continue;
    req.headers.emplace_back(canonicalHeaderKey(name), value);
  }
  bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (!body.empty() || bodyMethod) req.body = std::move(body);
  return req;
}

// The local reply's headers as they go back: canonical names (so that one
// name in two spellings is one header), without Transfer-Encoding (the body
// travels whole).
void canonicalReplyHeaders(HeaderList& headers) {
  for (auto& header : headers) header.first = canonicalHeaderKey(header.first);
  std::erase_if(headers, [](const auto& header) { return header.first == "Transfer-Encoding"; });
}

void rewriteResponseHeaders(HttpResponse& response, const std::string& requestURL, const HeaderSet& headers) {
  std::string location = response.header("Location");
  if (location.empty() || requestURL.empty()) return;
  auto base = publicBaseURL(headers);
  if (!base) return;
  auto [rewritten, changed] = rewriteLocalRedirectLocation(location, requestURL, *base);
  if (!changed) return;
  bool replaced = false;
  for (auto it = response.headers.begin(); it != response.headers.end();) {
    if (toLower(it->first) != "location") {
      ++it;
      continue;
    }
    if (replaced) {
      it = response.headers.erase(it);
    } else {
      it->second = rewritten;
      replaced = true;
      ++it;
    }
  }
}

}  // namespace

// One client for the session's whole life, across reconnections, so kept
// connections to the local service outlive a lost channel.
LocalHTTPClient& TunnelSession::httpClient() {
  if (!httpClient_) {
    LocalHTTPClientOptions o;
    o.timeout = kLocalHTTPTimeout;
    o.insecureSkipVerify = options_.insecureLocalTLS;
    o.maxIdlePerHost = kHTTPSlots;
    o.maxBodyBytes = kMaxLocalResponseBytes;
    httpClient_ = std::make_unique<LocalHTTPClient>(env_.io.get_executor(), o);
  }
  return *httpClient_;
}

// The parts of an "http_request" the exchange needs; the message itself is
// released as soon as they are taken out of it.
struct TunnelSession::PublicHTTPRequest {
  std::string requestID, method, pathQS;
  HeaderSet headers;
  std::string body;
  bool upgrade = false;
  std::size_t budgeted = 0;
};

asio::awaitable<void> TunnelSession::dispatchHTTPRequest(ContextPtr ctx, std::shared_ptr<WsConn> conn,
                                                         HttpRequestMessage message) {
  // The decoded body is about three quarters of its base64 text.
  std::size_t bodyBytes = message.bodyB64.size() / 4 * 3;
  bool withinBudget = httpBytesInFlight_ == 0 || httpBytesInFlight_ + bodyBytes <= kHTTPRequestBytesBudget;
  if (httpSlotsInUse_ < kHTTPSlots && withinBudget) {
    auto request = std::make_unique<PublicHTTPRequest>();
    request->requestID = std::move(message.requestID);
    request->method = std::move(message.method);
    request->pathQS = std::move(message.pathQS);
    request->headers = std::move(message.headers);
    // Upgrades are answered before the hop-by-hop headers that name them go.
    request->upgrade = isUpgradeRequest(request->headers);
    stripHopByHopHeaders(request->headers);
    applyTrustedProvenance(request->headers, message.provenance ? &*message.provenance : nullptr);
    // The base64 is a view into the frame: decoded before anything waits.
    request->body = base64DecodePrefix(message.bodyB64);
    request->budgeted = bodyBytes;
    ++httpSlotsInUse_;
    httpBytesInFlight_ += bodyBytes;
    ctx->spawn(handleHTTPRequest(ctx, conn, std::move(request)));
    co_return;
  }
  std::string busy = textReply(message.requestID, 503, "local HTTP worker capacity exhausted", true);
  co_await sendText(conn, std::move(busy));
}

asio::awaitable<void> TunnelSession::handleHTTPRequest(ContextPtr ctx, std::shared_ptr<WsConn> conn,
                                                       std::unique_ptr<PublicHTTPRequest> in) {
  auto self = shared_from_this();
  struct Slot {
    TunnelSession& session;
    std::size_t bytes;
    ~Slot() {
      --session.httpSlotsInUse_;
      session.httpBytesInFlight_ -= bytes;
    }
  } slot{*this, in->budgeted};

  if (meter_) meter_->addReceived(static_cast<std::int64_t>(in->body.size()));
  pathCounters().addIn(TrafficPath::publicIngress, in->body.size());
  auto arrived = std::chrono::steady_clock::now();
  std::string requestID = in->requestID;
  Result<HttpResponse> reply = co_await forwardHTTPRequest(ctx, std::move(in));
  if (!reply) {
    pathCounters().httpRequest(502, std::chrono::steady_clock::now() - arrived);
    std::string failed = textReply(requestID, 502, reply.error().message());
    co_await sendText(conn, std::move(failed));
    co_return;
  }
  if (meter_) meter_->addSent(static_cast<std::int64_t>(reply->body.size()));
  pathCounters().addOut(TrafficPath::publicIngress, reply->body.size());
  pathCounters().httpRequest(reply->status, std::chrono::steady_clock::now() - arrived);
  canonicalReplyHeaders(reply->headers);
  std::string answer = encodeHttpResponse(requestID, reply->status, reply->headers, reply->body);
  // The local reply's body is not needed once it is encoded.
  reply->body = std::string();
  co_await sendText(conn, std::move(answer));
}

asio::awaitable<Result<HttpResponse>> TunnelSession::forwardHTTPRequest(ContextPtr ctx,
                                                                        std::unique_ptr<PublicHTTPRequest> in) {
  // A switched protocol cannot travel in request and reply messages.
  if (in->upgrade) co_return makeError("protocol upgrade requests cannot be forwarded");
  if (!httpLocalOrigin_) {
    auto origin = parseURL(options_.httpLocalURL);
    if (!origin) co_return origin.error();
    httpLocalOrigin_ = *origin;
  }
  auto request = newLocalHTTPRequest(options_.httpLocalURL, in->method, in->pathQS, in->headers, std::move(in->body));
  if (!request) co_return request.error();
  std::string url = request->url;
  HttpRequest req = std::move(*request);
  auto reply = co_await httpClient().performAt(std::move(ctx), std::move(req), *httpLocalOrigin_, in->pathQS);
  if (reply) {
    rewriteResponseHeaders(*reply, url, in->headers);
  } else if (auto* tooLarge = errorAs<ResponseTooLargeError>(reply.error())) {
    co_return makeError("local response exceeded maximum size of " + formatBytes(static_cast<double>(tooLarge->limit)));
  }
  co_return reply;
}

}  // namespace halvern
