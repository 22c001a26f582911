#include "tunnel/tunnel_state_command.hpp"

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "cli/json_output.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "relay/network_status.hpp"
#include "state/connect_status.hpp"
#include "state/options.hpp"
#include "tunnel/tunnel_state_json.hpp"
#include "version/version_check.hpp"

namespace halvern {

namespace {

std::string yesNo(bool yes) {
  const Palette& c = colors();
  return yes ? c.green + "yes" + c.reset : c.label + "no" + c.reset;
}

std::string localHostPort(const TunnelRecord& r) { return joinHostPort(r.LocalHost, r.LocalPort); }

// The connect processes of this user, each live connection with its path
// and the reason it took it; nothing when none runs.
void printPrivateConnections(const std::vector<ConnectStatus>& live) {
  if (live.empty()) return;
  writeOut("\n");
  title("Private Connections");
  for (const auto& s : live) {
    labelValue("Connect", terminalSafe(s.Target) + " on " + s.Listen + " (" + s.Mode + ")");
    if (s.Connections.empty()) labelValue("Connections", "none");
    for (const auto& c : s.Connections) {
      labelValue(c.ID, c.Path + (c.Reason.empty() ? "" : " (" + c.Reason + ")"));
    }
  }
}

}  // namespace

// An empty group prints its title and "none", so a reader can tell it from a group that was not
// asked for.
void printTunnelSection(const std::string& name, const std::vector<TunnelRecord>& records) {
  const Palette& c = colors();
  writeOut("\n");
  title(name + " Tunnels");
  if (records.empty()) {
    labelValue("State", "none");
    return;
  }
  for (const auto& r : records) {
    // Only the exact text "online" is green; every other status, including an empty one, gets the
    // warning colour.
    std::string status = (r.Status == "online" ? c.green : c.warn) + r.Status + c.reset;
    writeOut(c.label + "[" + status + "]" + c.reset + " " + c.cyan + r.ID + c.reset + "\n");
    // The record's own Kind picks the fields, not the section name. Anything but "http" is shown
    // by Address and the joined local host and port.
    if (r.Kind == "http") {
      labelValue("Public", r.URL);
      labelValue("Local", r.LocalURL);
    } else {
      labelValue("Public", r.Address);
      labelValue("Local", localHostPort(r));
    }
    // Label and connection state depend on the session ID: without one, neither is printed even if
    // set.
    if (!r.SessionID.empty()) {
      labelValue("Session", r.SessionID);
      if (!r.SessionLabel.empty()) labelValue("Session label", r.SessionLabel);
      labelValue("Session connected", yesNo(r.SessionConnected));
    }
    if (!r.AccessMode.empty()) {
      labelValue("Access", r.AccessMode);
      if (!r.AllowedSources.empty()) labelValue("Allowed sources", join(r.AllowedSources, ", "));
      if (!r.LockedIP.empty()) labelValue("Locked IP", r.LockedIP);
    }
    labelValue("Live connections", std::to_string(r.LiveCount));
    writeOut("\n");
  }
}

asio::awaitable<Error> showTunnelState(CommandEnv& env, std::vector<std::string> args, TunnelStateForm form) {
  FlagSet flags("status");
  auto flagOpts = addGlobalFlags(flags);
  bool asJson = false;
  if (auto err = parseFlagsWithJson(flags, normalizeCLIArgs(args), asJson)) co_return err;
  auto resolved = resolveOptions(*flagOpts);
  if (!resolved) co_return asJson ? writeJsonError(resolved.error()) : resolved.error();
  const Options& opts = resolved->effective;

  co_await maybeWarnVersion(env, opts.Server, opts.Token);
  if (asJson) co_return co_await showTunnelStateJSON(env, *resolved, *flagOpts, form);

  const Palette& c = colors();
  std::string domain = domainFromServer(opts.Server);
  title("Halvern Status");
  labelValue("Server", opts.Server);
  labelValue("Saved token", yesNo(!resolved->saved.Token.empty()));
  labelValue("Token override", yesNo(!flagOpts->Token.empty()));
  labelValue("Privacy", "https://" + domain + "/privacy");
  labelValue("Terms", "https://" + domain + "/terms");
  if (form == TunnelStateForm::Status) {
    co_await printNetworkStatus(env, opts.Server, opts.Token);
    printPrivateConnections(liveConnectStatuses());
  }

  if (opts.Token.empty()) {
    writeErr(coloredLine(c.warn, kNoTokenNotice));
    co_return Error{};
  }
  ListTunnelResponse list;
  if (auto err = co_await env.api.requestInto(opts.Server, opts.Token, "GET", kTunnelsPath, std::nullopt, list)) {
    writeErr(coloredLine(c.warn, "API error: " + err.message()));
    co_return Error{};
  }
  labelValue("Agent", list.Connected ? c.green + "online" + c.reset : c.warn + "offline" + c.reset);
  labelValue("Connected sessions", std::to_string(list.ConnectedSessionCount));
  labelValue("HTTP tunnels", std::to_string(list.Counts.HTTPActive) + "/" + std::to_string(list.Limits.HTTPActive));
  labelValue("TCP tunnels", std::to_string(list.Counts.TCPActive));
  if (form == TunnelStateForm::List) {
    printTunnelSection("HTTP", list.HTTP);
    printTunnelSection("TCP", list.TCP);
  }
  co_return Error{};
}

asio::awaitable<Error> cmdStatus(CommandEnv& env, std::vector<std::string> args) {
  co_return co_await showTunnelState(env, std::move(args), TunnelStateForm::Status);
}

asio::awaitable<Error> cmdList(CommandEnv& env, std::vector<std::string> args) {
  co_return co_await showTunnelState(env, std::move(args), TunnelStateForm::List);
}

}  // namespace halvern
