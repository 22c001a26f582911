// The `connect` command: flags, the target, one control channel, the local
// listener, and one task per accepted connection.
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "cli/log_format.hpp"
#include "core/service_readiness.hpp"
#include "core/signals.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"
#include "meter/traffic_meter.hpp"
#include "metrics/runtime_metrics.hpp"
#include "private/app_config.hpp"
#include "private/connect_runtime.hpp"
#include "private/direct_client.hpp"
#include "private/services_command.hpp"
#include "relay/relay_select.hpp"
#include "state/connect_status.hpp"
#include "state/session_state.hpp"
#include "version/version_check.hpp"

namespace halvern {

namespace {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Listens on host:port (a name is resolved, its first address used).
asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> listenTCP(asio::any_io_executor ex, std::string address) {
  auto fail = [&](std::string_view op, const ErrorCode& ec) {
    return makeError("listen tcp " + address + ": " + std::string(op) + ": " + lowerFirst(ec.message()));
  };
  auto parts = splitHostPort(address);
  if (!parts) co_return makeError("listen tcp " + address + ": " + parts.error().message());
  // Named first: GCC 12 mishandles temporaries with destructors inside a
  // co_await expression.
  std::string host = parts->host.empty() ? "0.0.0.0" : parts->host;
  std::string port = parts->port;
  tcp::resolver resolver(ex);
  ErrorCode ec;
  auto found = co_await resolver.async_resolve(host, port, tcp::resolver::passive,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec || found.empty()) co_return fail("lookup", ec);
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  // The address family of this endpoint decides whether an IPv4 or an IPv6 socket is opened, so it
  // is chosen before open().
  tcp::endpoint endpoint = found.begin()->endpoint();
  acceptor->open(endpoint.protocol(), ec);
  if (ec) co_return fail("socket", ec);
  // Has to precede bind to take effect: it lets a restarted command bind while old connections of
  // the port linger in TIME_WAIT. A failure here is not reported, since bind overwrites ec.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) co_return fail("bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("listen", ec);
  co_return acceptor;
}

}  // namespace

asio::awaitable<Options> connectOptionsFor(CommandEnv& env, Options opts, const PrivateServiceRecord& target,
                                           ContextPtr ctx) {
  std::string relayURL = trimSpace(target.RelayURL);
  if (relayURL.empty()) {
    Options selected = co_await selectRelayOptions(env, opts, ctx);
    co_return selected;
  }
  while (!relayURL.empty() && relayURL.back() == '/') relayURL.pop_back();
  opts.Server = relayURL;
  co_return opts;
}

asio::awaitable<std::vector<std::string>> connectStunServers(CommandEnv& env, const AppConfig& cfg,
                                                             const Options& opts) {
  if (!cfg.Defaults.StunServers.empty()) co_return cfg.Defaults.StunServers;
  std::vector<std::string> none;
  auto announced = co_await serverStunServers(env, opts.Server, opts.Token, none);
  co_return announced;
}

asio::awaitable<Error> runPrivateConnect(CommandEnv& env, CommandArgs args, DirectTry tryDirect) {
  auto root = Context::background(env.io.get_executor());
  SignalContext signals(env.io, root);
  ContextPtr ctx = signals.context();

  FlagSet flags("connect");
  auto global = addGlobalFlags(flags);
  std::string configPath, listenFlag, modeFlag, meterFlag;
  flags.stringFlag("config", &configPath, "", "YAML config path");
  flags.stringFlag("listen", &listenFlag, "", "local listen address");
  flags.stringFlag("connection-mode", &modeFlag, "", "auto, direct, or relay");
  flags.stringFlag("meter", &meterFlag, "", "meter mode: auto, plain, off");
  MetricsFlag metrics;
  metrics.add(flags);
  LogFormatFlag logFormat;
  logFormat.add(flags);
  if (auto err = flags.parse(normalizeCLIArgs(args))) co_return err;
  logFormat.apply();
  if (auto err = metrics.check()) co_return err;
  auto readiness = metrics.readinessFor(nullptr);
  ServiceReadinessScope readinessScope(readiness, ctx);
  ReadinessPart channelPart = ServiceReadiness::addPart(readiness, "control channel");
  auto served = metrics.serve(ctx, readiness);
  if (!served) co_return served.error();
  auto loaded = loadAppConfig(configPath);
  if (!loaded) co_return loaded.error();
  const AppConfig& cfg = loaded->config;
  auto resolved = resolvePrivateOptions(global.get(), cfg);
  if (!resolved) co_return resolved.error();
  co_await maybeWarnVersion(env, resolved->Server, resolved->Token);
  std::string listen = firstNonEmpty(listenFlag, cfg.Connect.Listen, kDefaultConnectListen);
  auto mode = parseConnectionMode(firstNonEmpty(modeFlag, cfg.Connect.ConnectionMode, "auto"));
  if (!mode) co_return makeError("--connection-mode must be auto, direct, or relay");
  auto target = co_await resolveConnectTarget(env, resolved->Server, resolved->Token, flags.args());
  if (!target) co_return target.error();

  Options opts = co_await connectOptionsFor(env, *resolved, *target, ctx);
  std::vector<std::string> stun = co_await connectStunServers(env, cfg, opts);

  auto rt = std::make_shared<PrivateConnectRuntime>(env);
  rt->opts = opts;
  rt->target = *target;
  rt->mode = *mode;
  rt->listen = listen;
  rt->stun = stun;
  rt->tryDirect = std::move(tryDirect);
  rt->readiness = channelPart;
  rt->meter = std::make_shared<TrafficMeter>(terminalSupportsPinnedMeter());
  rt->meter->setState("idle");
  rt->meterMode = firstNonEmpty(meterFlag, cfg.Defaults.Meter, "auto");
  configureMeter(rt->meter.get(), rt->meterMode);
  rt->init();

  std::string key = makeSessionFileKey(opts.Token, {"private-connect", target->ServiceID, listen});
  // The first channel must open (no signal interrupts the opening); later
  // ones are the channel loop's business.
  auto channelCtx = Context::background(env.io.get_executor());
  std::string label = defaultClientLabel() + "-connect";
  auto dialed = co_await connectAgentWSContext(env.pool, channelCtx, opts.Server, opts.Token, key, label);
  if (!dialed) co_return dialed.error();
  rt->ws = *dialed;
  rt->readiness.setAlive(true);

  auto tasks = Context::withCancel(ctx);
  // The channel loop is not cancelled by a stop, which would cut its read
  // short and leave no way to send the close frame: it watches tasks and
  // says goodbye itself.
  auto channelScope = Context::background(env.io.get_executor());
  struct OnReturn {
    std::shared_ptr<PrivateConnectRuntime> rt;
    ContextPtr tasks;
    ContextPtr channelScope;
    std::shared_ptr<tcp::acceptor> acceptor;
    ~OnReturn() {
      ErrorCode ignored;
      if (acceptor) acceptor->close(ignored);
      tasks->cancel();
      if (rt->meterMode != "off") rt->meter->finish();
      channelScope->cancel();
      if (rt->ws) rt->ws->conn->closeNow();
      // One unlink: `status` would skip the file of a gone process anyway.
      removeConnectStatus(static_cast<int>(::getpid()));
    }
  } onReturn{rt, tasks, channelScope, nullptr};

  if (rt->meterMode != "off") {
    rt->meter->setState("listening");
    std::weak_ptr<PrivateConnectRuntime> weak = rt;
    tasks->spawn(renderPrivateMeter(
        tasks, rt->meter,
        [weak](const std::string&, std::uint64_t sent, std::uint64_t received, int, double sendRate, double recvRate) {
          auto s = weak.lock();
          if (!s) return std::vector<std::string>{};
          return s->meterLines(sent, received, sendRate, recvRate);
        }));
  }
  auto listener = co_await listenTCP(env.io.get_executor(), listen);
  if (!listener) co_return listener.error();
  tasks->spawn(rt->writeStatusLoop(tasks));
  auto acceptor = *listener;
  onReturn.acceptor = acceptor;
  // A stop closes the listener (the channel loop closes its channel): the
  // accept below ends. So does an authorization failure of a new channel.
  auto fatal = std::make_shared<Error>();
  auto closeListener = [acceptor] {
    ErrorCode ignored;
    acceptor->close(ignored);
  };
  ScopedHook stop(ctx, closeListener);
  auto channelEnd = spawnTracked(channelScope, rt->channelLoop(tasks, key, label, [fatal, closeListener](Error err) {
    *fatal = std::move(err);
    closeListener();
  }));
  logStdout(nullptr, colors().green,
            "listening on " + listen + " -> " + terminalSafe(target->MachineName + "/" + target->ServiceName) + " (" +
                std::string(connectionModeName(*mode)) + ")\n",
            {{"event", "listening"},
             {"listen", listen},
             {"service", target->MachineName + "/" + target->ServiceName},
             {"mode", std::string(connectionModeName(*mode))}});
  while (true) {
    ErrorCode ec;
    tcp::socket local(env.io);
    co_await acceptor->async_accept(local, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (*fatal) co_return *fatal;
      if (ctx->done()) {
        // The connections end with tasks; the channel's close frame goes
        // out within its write limit.
        tasks->cancel();
        co_await channelEnd->wait();
        co_return Error{};
      }
      // A connection that went away before it was taken is not the listener's fault.
      if (ec == asio::error::connection_aborted) continue;
      co_return makeError("accept tcp " + listen + ": " + lowerFirst(ec.message()));
    }
    tasks->spawn(rt->handleLocalConn(tasks, std::move(local)));
  }
}

asio::awaitable<Error> cmdConnect(CommandEnv& env, CommandArgs args) {
  co_return co_await runPrivateConnect(env, std::move(args), tryDirectQUIC);
}

}  // namespace halvern
