// Forwarding of public HTTP requests to the local service: admission against
// 32 slots, the local request with the trusted forwarding headers, a reply of
// at most 16 MiB, and redirects to the local address rewritten to the public one.
#include <boost/asio/ip/address.hpp>

#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "tunnel/http_headers.hpp"
#include "tunnel/tunnel_session.hpp"

namespace halvern {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// "header_values" goes out only when a header repeats: servers that do not
// know it read "headers" alone.
std::string httpResponseMessage(const std::string& requestID, int status, json::object headers, std::string_view body,
                                json::object headerValues = {}) {
  json::object fields{
      {"type", "http_response"}, {"request_id", requestID}, {"status", status}, {"headers", std::move(headers)}};
  if (!headerValues.empty()) fields["header_values"] = std::move(headerValues);
  return encodeMessageWithBase64(std::move(fields), "body_b64", body);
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

// Response headers by canonical name. "headers" holds each name once, several
// values joined with ", "; "header_values" lists each value of a name that
// occurs more than once on its own, since joining breaks some of them
// (Set-Cookie values carry commas of their own).
struct ReplyHeaders {
  json::object joined;
  json::object repeated;
};

ReplyHeaders responseHeaders(const HttpResponse& response) {
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& [rawName, value] : response.headers) {
    std::string name = canonicalHeaderKey(rawName);
    if (name == "Transfer-Encoding") continue;
    auto it = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == name; });
    if (it == grouped.end()) {
      grouped.push_back({name, {value}});
    } else {
      it->second.push_back(value);
    }
  }
  ReplyHeaders out;
  for (auto& [name, values] : grouped) {
    out.joined[name] = join(values, ", ");
    if (values.size() < 2) continue;
    json::array list;
    for (auto& v : values) list.emplace_back(std::move(v));
    out.repeated[name] = std::move(list);
  }
  return out;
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
                                                         json::value message) {
  // The decoded body is about three quarters of its base64 text.
  const json::value* encoded = member(message, "body_b64");
  std::size_t bodyBytes = encoded && encoded->is_string() ? encoded->get_string().size() / 4 * 3 : 0;
  bool withinBudget = httpBytesInFlight_ == 0 || httpBytesInFlight_ + bodyBytes <= kHTTPRequestBytesBudget;
  if (httpSlotsInUse_ < kHTTPSlots && withinBudget) {
    auto request = std::make_unique<PublicHTTPRequest>();
    request->requestID = asString(message, "request_id");
    request->method = asString(message, "method");
    request->pathQS = asString(message, "path_qs");
    request->headers = headerSetFromJSON(member(message, "headers"));
    // Upgrades are answered before the hop-by-hop headers that name them go.
    request->upgrade = isUpgradeRequest(request->headers);
    stripHopByHopHeaders(request->headers);
    applyTrustedProvenance(request->headers, member(message, "provenance"));
    if (encoded && encoded->is_string()) {
      request->body = base64DecodePrefix(std::string_view(encoded->get_string()));
    }
    request->budgeted = bodyBytes;
    ++httpSlotsInUse_;
    httpBytesInFlight_ += bodyBytes;
    ctx->spawn(handleHTTPRequest(ctx, conn, std::move(request)));
    co_return;
  }
  json::object headers{{"Content-Type", kTextPlain}, {"Retry-After", "1"}};
  std::string busy = httpResponseMessage(asString(message, "request_id"), 503, std::move(headers),
                                         "local HTTP worker capacity exhausted");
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
  std::string requestID = in->requestID;
  Result<HttpResponse> reply = co_await forwardHTTPRequest(ctx, std::move(in));
  if (!reply) {
    json::object h{{"Content-Type", kTextPlain}};
    std::string failed = httpResponseMessage(requestID, 502, std::move(h), reply.error().message());
    co_await sendText(conn, std::move(failed));
    co_return;
  }
  if (meter_) meter_->addSent(static_cast<std::int64_t>(reply->body.size()));
  ReplyHeaders headers = responseHeaders(*reply);
  std::string answer = httpResponseMessage(requestID, reply->status, std::move(headers.joined), reply->body,
                                           std::move(headers.repeated));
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
