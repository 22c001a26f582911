#include "private/serve_command.hpp"

#include "cli/args.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "cli/log_format.hpp"
#include "core/port.hpp"
#include "core/service_readiness.hpp"
#include "core/signals.hpp"
#include "core/strings.hpp"
#include "metrics/runtime_metrics.hpp"
#include "private/app_config.hpp"
#include "private/direct_server.hpp"
#include "private/serve_runtime.hpp"
#include "private/serve_services.hpp"
#include "private/serve_workers.hpp"
#include "relay/relay_select.hpp"
#include "version/version_check.hpp"

namespace halvern {

asio::awaitable<Error> cmdServe(CommandEnv& env, CommandArgs args) {
  auto root = Context::background(env.io.get_executor());
  SignalContext signals(env.io, root);
  auto readiness = ServiceReadiness::fromEnvironment();
  ServiceReadinessScope notify(readiness, signals.context());
  DirectServerStarter startDirect = [&env](ContextPtr ctx, ServiceLookup services, std::shared_ptr<TrafficMeter> meter,
                                           std::vector<std::string> stun) {
    return startPrivateDirectServer(env.pool, std::move(ctx), std::move(services), std::move(meter), std::move(stun));
  };
  co_return co_await runPrivateServe(env, signals.context(), std::move(args), std::move(startDirect), readiness);
}

asio::awaitable<Error> runPrivateServe(CommandEnv& env, ContextPtr ctx, CommandArgs args,
                                       DirectServerStarter startDirect, std::shared_ptr<ServiceReadiness> readiness) {
  FlagSet flags("serve");
  auto global = addGlobalFlags(flags);
  std::string configPath, machineID, machineName, service, localHost, meterFlag;
  int localPort = 0;
  flags.stringFlag("config", &configPath, "", "YAML config path");
  flags.stringFlag("machine-id", &machineID, "", "private machine ID");
  flags.stringFlag("machine-name", &machineName, "", "private machine display name");
  flags.stringFlag("service", &service, "", "single private service name");
  flags.stringFlag("local-host", &localHost, "127.0.0.1", "single service local host");
  flags.intFlag("local-port", &localPort, 0, "single service local port");
  flags.stringFlag("meter", &meterFlag, "", "meter mode: auto, plain, off");
  MetricsFlag metrics;
  metrics.add(flags);
  LogFormatFlag logFormat;
  logFormat.add(flags);
  if (auto err = flags.parse(normalizeCLIArgs(args))) co_return err;
  logFormat.apply();
  if (auto err = metrics.check()) co_return err;
  // Without a service manager the endpoint keeps a readiness of its own.
  std::optional<ServiceReadinessScope> ownReadiness;
  if (!readiness && metrics.enabled()) {
    readiness = metrics.readinessFor(nullptr);
    ownReadiness.emplace(readiness, ctx);
  }
  auto served = metrics.serve(ctx, readiness);
  if (!served) co_return served.error();

  auto loaded = loadAppConfig(configPath);
  if (!loaded) co_return loaded.error();
  AppConfig cfg = loaded->config;
  if (!machineID.empty()) cfg.Machine.ID = machineID;
  if (!machineName.empty()) cfg.Machine.Name = machineName;
  if (!service.empty() || localPort != 0) {
    if (!isValidPort(localPort)) co_return makeError(portRangeText("--local-port"));
    PrivateServiceEntry single;
    single.Name = firstNonEmpty(service, "tcp-" + std::to_string(localPort));
    single.Protocol = "tcp";
    single.LocalHost = localHost;
    single.LocalPort = localPort;
    cfg.Services = {single};
  }
  if (cfg.Services.empty()) co_return makeError("serve requires services in halvern.yaml or --service/--local-port");
  auto split = splitServeServices(cfg.Services);
  if (!split) co_return split.error();

  std::string meterMode = toLower(firstNonEmpty(meterFlag, cfg.Defaults.Meter, "auto"));
  if (meterMode != "auto" && meterMode != "plain" && meterMode != "off") {
    co_return makeError("meter must be auto, plain, or off");
  }
  if (!split->publicServices.empty() && meterMode == "auto") meterMode = "plain";

  auto resolved = resolvePrivateOptions(global.get(), cfg);
  if (!resolved) co_return resolved.error();
  co_await maybeWarnVersion(env, resolved->Server, resolved->Token);
  Options opts = co_await selectRelayOptions(env, *resolved, ctx);
  if (ctx->done()) co_return Error{};

  std::string path = loaded->path;
  std::vector<ServeWorker> workers;
  for (const auto& entry : split->publicServices) {
    auto session = newPublicServiceSession(env, opts, path, meterMode, entry,
                                           ServiceReadiness::addPart(readiness, "public service " + entry.Name));
    workers.push_back([session](ContextPtr c) { return session->runContext(c); });
  }
  if (!split->privateServices.empty()) {
    AppConfig privateCfg = cfg;
    privateCfg.Services = split->privateServices;
    ReadinessPart part = ServiceReadiness::addPart(readiness, "private services");
    workers.push_back([&env, opts, path, privateCfg, meterMode, startDirect, part](ContextPtr c) {
      return runConfiguredPrivateServe(env, c, opts, path, privateCfg, meterMode, startDirect, part);
    });
  }
  co_return co_await runServeWorkers(ctx, std::move(workers));
}

}  // namespace halvern
