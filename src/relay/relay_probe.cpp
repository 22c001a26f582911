#include "relay/relay_probe.hpp"

#include <algorithm>
#include <array>

#include "api/api_client.hpp"
#include "core/crypto.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "version/version_response.hpp"

namespace halvern {

namespace {

// RFC 4648 base32 alphabet; 26 characters of 5 random bits are 130 bits.
std::string randomProbeValue() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes = randomBytes(26);
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

bool probeReplyOK(const Result<HttpResponse>& reply) {
  if (!reply || reply->status != 200 || reply->truncated || reply->body.size() > kRelayProbeMaxBody) return false;
  auto parsed = parseJSON(reply->body);
  if (!parsed) return false;
  VersionResponse version;
  if (VersionResponse::decode(*parsed, version)) return false;
  return !trimSpace(version.LatestVersion).empty();
}

}  // namespace

std::string withProbeParam(const std::string& url) {
  auto parsed = parseURL(url);
  if (!parsed) return url;
  std::vector<std::string> kept;
  if (!parsed->rawQuery.empty()) {
    for (const auto& pair : split(parsed->rawQuery, '&')) {
      if (pair.empty()) continue;
      std::string key = pair.substr(0, pair.find('='));
      if (key == kRelayProbeParam) continue;
      kept.push_back(pair);
    }
  }
  kept.push_back(std::string(kRelayProbeParam) + "=" + randomProbeValue());
  parsed->rawQuery = join(kept, "&");
  parsed->forceQuery = false;
  return parsed->toString();
}

HttpClientOptions relayProbeClientOptions() {
  HttpClientOptions o;
  o.timeout = kRelayProbeRequestTimeout;
  // The connect limit covers the TCP connect and the TLS handshake.
  o.connectTimeout = kRelayProbeConnectTimeout;
  o.followRedirects = false;
  o.maxIdleConnections = 1;
  o.idleTimeout = kRelayProbeIdleTimeout;
  o.maxBodyBytes = kRelayProbeMaxBody;
  return o;
}

asio::awaitable<ProbeTiming> probeRelayHTTP(ContextPtr ctx, HttpClient& client, std::string url) {
  if (ctx->done()) co_return ProbeTiming{};
  HttpRequest req;
  req.method = "GET";
  req.url = withProbeParam(url);
  req.headers = {{"Accept", "application/json"},
                 {"Cache-Control", "no-cache, no-store"},
                 {"Pragma", "no-cache"},
                 {kVersionHeader, kClientVersion}};
  auto start = std::chrono::steady_clock::now();
  auto reply = co_await client.perform(ctx, std::move(req));
  ProbeTiming timing{std::chrono::steady_clock::now() - start, probeReplyOK(reply)};
  if (ctx->done()) co_return ProbeTiming{};
  co_return timing;
}

asio::awaitable<RelayLatency> measureRelayHTTPLatency(ContextPtr ctx, HttpClient& client, std::string baseURL) {
  auto parsed = parseURL(baseURL);
  if (!parsed) co_return RelayLatency{};
  if ((parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty() || !parsed->userinfo.empty() ||
      !parsed->opaque.empty()) {
    co_return RelayLatency{};
  }
  std::string path = parsed->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  parsed->path = path + kVersionPath;
  parsed->fragment.clear();
  parsed->hasFragment = false;
  std::string url = parsed->toString();

  // The first request opens the connection the timed ones reuse.
  if (!(co_await probeRelayHTTP(ctx, client, url)).ok) co_return RelayLatency{};
  std::array<std::chrono::nanoseconds, 3> samples{};
  for (auto& sample : samples) {
    auto timing = co_await probeRelayHTTP(ctx, client, url);
    if (!timing.ok) co_return RelayLatency{};
    sample = timing.elapsed;
  }
  std::sort(samples.begin(), samples.end());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(samples[1]).count();
  co_return RelayLatency{std::max<std::int64_t>(ms, 1), true};
}

asio::awaitable<RelayLatency> probeRelayNode(CommandEnv& env, ContextPtr parent, std::string baseURL) {
  if (!parent) parent = Context::background(env.io.get_executor());
  auto ctx = Context::withTimeout(parent, kRelayNodeDeadline);
  // A client of its own: its connection cache goes away with it.
  auto client = std::make_unique<HttpClient>(env.io.get_executor(), relayProbeClientOptions());
  auto result = co_await measureRelayHTTPLatency(ctx, *client, std::move(baseURL));
  ctx->cancel();
  co_return result;
}

ProbeRelayNodeFn& probeRelayNodeFn() {
  static ProbeRelayNodeFn fn = &probeRelayNode;
  return fn;
}

}  // namespace halvern
