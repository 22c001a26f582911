#pragma once
// Measuring the HTTP round trip to one relay node: a fresh client per node,
// one untimed request that opens the connection, then three timed requests
// of GET /v1/version on it; the median counts.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/http_client.hpp"
#include "cli/command_env.hpp"
#include "core/context.hpp"

namespace halvern {

// Limits of the probe client and of one node's whole measurement.
inline constexpr std::chrono::seconds kRelayProbeConnectTimeout{5};
inline constexpr std::chrono::seconds kRelayProbeRequestTimeout{8};
inline constexpr std::chrono::seconds kRelayProbeIdleTimeout{10};
inline constexpr std::chrono::seconds kRelayNodeDeadline{15};
// A probe body must not exceed this many bytes.
inline constexpr std::size_t kRelayProbeMaxBody = 65536;
inline constexpr const char* kRelayProbeParam = "_halvern_probe";

struct RelayLatency {
  std::int64_t latencyMS = 0;
  bool ok = false;
};

struct ProbeTiming {
  std::chrono::nanoseconds elapsed{0};
  bool ok = false;
};

// One node, given its API base URL (trailing "/" already removed). The parent
// context may be null; cancelling it aborts the measurement.
using ProbeRelayNodeFn = std::function<asio::awaitable<RelayLatency>(CommandEnv&, ContextPtr, std::string)>;

// The program-wide probe that relay measurement calls; tests replace it.
ProbeRelayNodeFn& probeRelayNodeFn();
asio::awaitable<RelayLatency> probeRelayNode(CommandEnv& env, ContextPtr parent, std::string baseURL);

// The options of the per-node probe client.
HttpClientOptions relayProbeClientOptions();

// ctx is required; ending it aborts the request in flight.
asio::awaitable<RelayLatency> measureRelayHTTPLatency(ContextPtr ctx, HttpClient& client, std::string baseURL);
asio::awaitable<ProbeTiming> probeRelayHTTP(ContextPtr ctx, HttpClient& client, std::string url);

// The URL with "_halvern_probe" set to a fresh random value (26 base32
// characters), replacing any earlier value of that parameter.
std::string withProbeParam(const std::string& url);

}  // namespace halvern
