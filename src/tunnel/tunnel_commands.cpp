#include "tunnel/tunnel_commands.hpp"

#include <algorithm>
#include <random>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "cli/log_format.hpp"
#include "core/port.hpp"
#include "core/service_readiness.hpp"
#include "core/signals.hpp"
#include "core/strings.hpp"
#include "meter/traffic_meter.hpp"
#include "metrics/runtime_metrics.hpp"
#include "relay/relay_select.hpp"
#include "state/options.hpp"
#include "state/session_state.hpp"
#include "tunnel/tunnel_session.hpp"
#include "version/version_check.hpp"

namespace halvern {

namespace {

// The optional sign is dropped before the digits are checked, so a bare "-" or an empty text is
// refused, while "-5" passes: no range is checked here.
bool isDecimalInteger(std::string_view text, bool allowSign) {
  if (allowSign && !text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Options from the flags and the saved credentials, then the version notice
// and relay selection; an empty token is refused before any request.
asio::awaitable<Result<Options>> prepareOptions(CommandEnv& env, const Options& flags) {
  auto resolved = resolveOptions(flags);
  if (!resolved) co_return resolved.error();
  Options opts = resolved->effective;
  if (opts.Token.empty()) co_return missingTokenError();
  co_await maybeWarnVersion(env, opts.Server, opts.Token);
  opts = co_await selectRelayOptions(env, opts, nullptr);
  co_return opts;
}

// Runs the session until SIGINT or SIGTERM, telling the service manager how it goes.
// The metrics endpoint, when asked for, serves from the start.
asio::awaitable<Error> runTunnel(CommandEnv& env, TunnelSessionOptions tunnel, const MetricsFlag& metrics) {
  auto readiness = metrics.readinessFor(ServiceReadiness::fromEnvironment());
  tunnel.readiness = ServiceReadiness::addPart(readiness, tunnel.httpLocalURL.empty() ? "tcp tunnel" : "http tunnel");
  auto session = std::make_shared<TunnelSession>(env, std::move(tunnel));
  auto root = Context::background(env.io.get_executor());
  // Signals after the first are absorbed until the cleanup is over.
  SignalContext signals(env.io, root);
  ServiceReadinessScope notify(readiness, signals.context());
  auto served = metrics.serve(signals.context(), readiness);
  if (!served) co_return served.error();
  co_return co_await session->runContext(signals.context());
}

std::shared_ptr<TrafficMeter> newTunnelMeter() {
  auto meter = std::make_shared<TrafficMeter>(terminalSupportsPinnedMeter());
  meter->setState("idle");
  return meter;
}

}  // namespace

std::string normalizeHTTPArg(std::string_view arg) {
  if (startsWith(arg, "http://") || startsWith(arg, "https://")) return std::string(arg);
  if (isDecimalInteger(arg, true)) return "http://127.0.0.1:" + std::string(arg);
  return "http://" + std::string(arg);
}

// The mode is trimmed and lower-cased first, so " Dynamic" selects dynamic, and an empty mode
// counts as public. Entries are accepted only with allowlist, which needs at least one; elsewhere
// an --allow would have no effect, so it is an error instead of being dropped silently.
Result<AccessConfig> validateAccessConfig(std::string_view modeText, const std::vector<std::string>& entries) {
  std::string mode = toLower(trimSpace(modeText));
  if (mode.empty() || mode == "public") {
    if (!entries.empty()) return makeError("--allow can only be used with --access allowlist");
    return AccessConfig{"public", {}};
  }
  if (mode == "dynamic") {
    if (!entries.empty()) return makeError("--allow cannot be used with --access dynamic");
    return AccessConfig{"dynamic", {}};
  }
  if (mode == "allowlist") {
    if (entries.empty()) return makeError("--access allowlist requires at least one --allow entry");
    AccessConfig out{"allowlist", {}};
    for (const auto& raw : entries) {
      std::string entry = trimSpace(raw);
      if (entry.empty()) return makeError("--allow entries cannot be empty");
      if (std::find(out.allowed.begin(), out.allowed.end(), entry) == out.allowed.end()) out.allowed.push_back(entry);
    }
    return out;
  }
  return makeError("--access must be one of: public, allowlist, dynamic");
}

std::string randomSubdomain() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded on its first use there, so calls need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: 36 characters give the indexes 0 to 35.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out = "halvern-";
  for (int i = 0; i < 8; ++i) out += kAlphabet[pick(rng)];
  return out;
}

asio::awaitable<Error> cmdHTTP(CommandEnv& env, CommandArgs args) {
  FlagSet flags("http");
  auto global = addGlobalFlags(flags);
  std::string subdomain, access;
  bool insecure = false;
  StringListFlag allow;
  flags.stringFlag("subdomain", &subdomain, "", "requested public subdomain");
  flags.stringFlag("access", &access, "public", "access mode: public, allowlist, dynamic");
  flags.boolFlag("insecure-local-tls", &insecure, false, "skip certificate verification for the local HTTPS service");
  flags.stringListFlag("allow", &allow, "allowed client IP or CIDR (repeatable)");
  MetricsFlag metrics;
  metrics.add(flags);
  LogFormatFlag logFormat;
  logFormat.add(flags);
  if (auto err = flags.parse(normalizeCLIArgs(args))) co_return err;
  logFormat.apply();
  if (flags.args().size() != 1) {
    co_return makeError(
        "usage: halvern http <port|url> [--subdomain NAME] [--insecure-local-tls] [--server URL] [--token TOKEN]");
  }
  if (auto err = metrics.check()) co_return err;
  auto opts = co_await prepareOptions(env, *global);
  if (!opts) co_return opts.error();
  if (subdomain.empty()) subdomain = randomSubdomain();
  auto accessConfig = validateAccessConfig(access, allow.values());
  if (!accessConfig) co_return accessConfig.error();
  if (insecure) {
    logStderr(nullptr, colors().warn, "Warning: local TLS certificate verification is disabled for this tunnel.\n");
  }
  TunnelSessionOptions tunnel;
  tunnel.opts = *opts;
  tunnel.httpSubdomain = subdomain;
  tunnel.httpLocalURL = normalizeHTTPArg(flags.args()[0]);
  tunnel.insecureLocalTLS = insecure;
  tunnel.accessMode = accessConfig->mode;
  tunnel.allowedSources = accessConfig->allowed;
  tunnel.sessionFileKey = makeSessionFileKey(opts->Token, {"http", subdomain});
  tunnel.meter = newTunnelMeter();
  co_return co_await runTunnel(env, std::move(tunnel), metrics);
}

asio::awaitable<Error> cmdTCP(CommandEnv& env, CommandArgs args) {
  FlagSet flags("tcp");
  auto global = addGlobalFlags(flags);
  std::string subdomain, localHost, access;
  StringListFlag allow;
  flags.stringFlag("subdomain", &subdomain, "", "requested public subdomain");
  flags.stringFlag("local-host", &localHost, "127.0.0.1", "local host");
  flags.stringFlag("access", &access, "public", "access mode: public, allowlist, dynamic");
  flags.stringListFlag("allow", &allow, "allowed client IP or CIDR (repeatable)");
  MetricsFlag metrics;
  metrics.add(flags);
  LogFormatFlag logFormat;
  logFormat.add(flags);
  if (auto err = flags.parse(normalizeCLIArgs(args))) co_return err;
  logFormat.apply();
  if (flags.args().size() != 1) {
    co_return makeError(
        "usage: halvern tcp <port> [--subdomain NAME] [--local-host HOST] [--server URL] [--token TOKEN]");
  }
  const std::string& portText = flags.args()[0];
  auto parsedPort = parsePort(portText, PortText::decimalInteger);
  if (!parsedPort) co_return makeError(portRangeText("tcp local port"));
  int port = *parsedPort;
  if (auto err = metrics.check()) co_return err;
  auto opts = co_await prepareOptions(env, *global);
  if (!opts) co_return opts.error();
  auto accessConfig = validateAccessConfig(access, allow.values());
  if (!accessConfig) co_return accessConfig.error();
  TunnelSessionOptions tunnel;
  tunnel.opts = *opts;
  tunnel.tcpSubdomain = subdomain;
  tunnel.tcpLocalHost = localHost;
  tunnel.tcpLocalPort = port;
  tunnel.accessMode = accessConfig->mode;
  tunnel.allowedSources = accessConfig->allowed;
  tunnel.sessionFileKey = makeSessionFileKey(opts->Token, {"tcp", subdomain, localHost, std::to_string(port)});
  tunnel.meter = newTunnelMeter();
  co_return co_await runTunnel(env, std::move(tunnel), metrics);
}

}  // namespace halvern
