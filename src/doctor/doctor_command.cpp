#include "doctor/doctor_command.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <ctime>
#include <optional>

#include "api/http_client.hpp"
#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/global_flags.hpp"
#include "cli/json_output.hpp"
#include "core/context.hpp"
#include "core/strings.hpp"
#include "direct/candidate_gather.hpp"
#include "direct/stun_client.hpp"
#include "doctor/clock_offset.hpp"
#include "doctor/doctor_target.hpp"
#include "doctor/doctor_verdict.hpp"
#include "doctor/port_mapping_probe.hpp"
#include "doctor/udp_buffer_limits.hpp"
#include "private/app_config.hpp"
#include "private/private_command_setup.hpp"
#include "relay/network_status.hpp"
#include "relay/relay_probe.hpp"
#include "relay/relay_select.hpp"
#include "version/version_response.hpp"

namespace halvern {

namespace json = boost::json;

namespace {

struct STUNCheck {
  std::string server;
  bool answered = false;
  std::int64_t roundTripMS = 0;
  std::string mapped;  // host:port the server saw
  std::string error;
};

struct DoctorReport {
  std::vector<STUNCheck> stun;
  GatheredCandidates gathered;
  PortMappingFinding portMapping;
  std::size_t relaysListed = 0;
  std::vector<RelayNode> relays;
  std::string chosenRelay;  // display name; empty when none was measured
  UdpBufferLimits buffers;
  std::optional<std::int64_t> clockOffset;
  std::string verdict;
};

std::string hostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

// Each server on its own from one socket, so that each round trip is its own.
asio::awaitable<std::vector<STUNCheck>> checkSTUNServers(PacketConn& conn, const std::vector<std::string>& servers) {
  std::vector<STUNCheck> checks;
  for (const auto& server : servers) {
    STUNCheck check;
    check.server = server;
    auto start = std::chrono::steady_clock::now();
    auto mapped = co_await querySTUNWithPacketConn(conn, server);
    if (mapped) {
      check.answered = true;
      check.roundTripMS =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      check.mapped = hostPort(mapped->host, mapped->port);
    } else {
      check.error = mapped.error().message();
    }
    checks.push_back(std::move(check));
  }
  co_return checks;
}

asio::awaitable<std::optional<std::int64_t>> serverClockOffset(CommandEnv& env, const std::string& server) {
  HttpClient client(env.io.get_executor(), relayProbeClientOptions());
  auto ctx = Context::withTimeout(Context::background(env.io.get_executor()), kRelayProbeRequestTimeout);
  HttpRequest request;
  request.url = withoutTrailingSlash(server) + kVersionPath;
  auto reply = co_await client.perform(ctx, std::move(request));
  ctx->cancel();
  if (!reply) co_return std::nullopt;
  co_return clockOffsetSeconds(reply->header("Date"), static_cast<std::int64_t>(std::time(nullptr)));
}

asio::awaitable<DoctorReport> examine(CommandEnv& env, const Options& opts, const AppConfig& cfg) {
  DoctorReport report;
  VersionResponse version;
  bool announced = !(co_await fetchVersion(env, opts.Server, opts.Token, version));
  std::vector<std::string> servers = cfg.Defaults.StunServers.empty() ? version.StunServers : cfg.Defaults.StunServers;

  asio::ip::udp::socket socket(env.io.get_executor());
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) {
    SocketPacketConn conn(socket);
    report.stun = co_await checkSTUNServers(conn, servers);
    report.gathered = co_await gatherDirectCandidates(conn, servers);
  } else {
    for (const auto& server : servers)
      report.stun.push_back({server, false, 0, "", "open udp socket: " + ec.message()});
  }
  report.portMapping = co_await portMappingProbeFn()(env.pool);

  report.relaysListed = version.RelayNodes.size();
  if (announced) report.relays = co_await measureRelayNodes(env, version.RelayNodes, opts.Server);
  if (const RelayNode* best = fastestRelay(report.relays)) report.chosenRelay = relayDisplayName(*best);
  report.buffers = readUdpBufferLimits();
  report.clockOffset = co_await serverClockOffset(env, opts.Server);

  DoctorFindings findings;
  findings.stunServers = report.stun.size();
  for (const auto& check : report.stun) findings.stunAnswered += check.answered ? 1 : 0;
  findings.mapping = report.gathered.nat.mapping;
  findings.portMapping = report.portMapping.probed && !report.portMapping.external.empty();
  findings.clockOffsetSeconds = report.clockOffset;
  findings.buffersTooSmall = report.buffers.tooSmall();
  report.verdict = doctorVerdict(findings);
  co_return report;
}

std::string limitText(const std::optional<std::int64_t>& limit) {
  return limit ? std::to_string(*limit) : std::string("unknown");
}

void printReport(const DoctorReport& r) {
  title("UDP");
  if (r.stun.empty()) labelValue("STUN", "none configured or announced");
  for (const auto& check : r.stun) {
    labelValue("STUN " + check.server,
               check.answered ? "answered in " + std::to_string(check.roundTripMS) + " ms, sees " + check.mapped
                              : "no answer: " + check.error);
  }
  title("Candidates");
  for (const auto& c : r.gathered.candidates) labelValue(c.Type, c.address());
  labelValue("NAT mapping", std::string(natMappingName(r.gathered.nat.mapping)) +
                                (r.gathered.nat.detail.empty() ? "" : " (" + r.gathered.nat.detail + ")"));
  labelValue("Port mapping", portMappingText(r.portMapping));
  title("Relays");
  if (r.relays.empty()) labelValue("Relay", r.relaysListed == 0 ? "none listed" : "none answered");
  for (const auto& node : r.relays) {
    labelValue("Relay " + relayDisplayName(node),
               relayDisplayRegion(node) + " " + std::to_string(node.LatencyMS) + " ms " + node.APIURL);
  }
  if (!r.chosenRelay.empty()) labelValue("Chosen relay", r.chosenRelay);
  title("System");
  labelValue("UDP buffers", "rmem_max " + limitText(r.buffers.rmemMax) + ", wmem_max " + limitText(r.buffers.wmemMax) +
                                ", direct path asks for " + std::to_string(r.buffers.wanted));
  if (r.buffers.tooSmall()) labelValue("Raise with", r.buffers.raiseCommand());
  if (clockOffsetNoticeable(r.clockOffset)) {
    labelValue("Clock", std::to_string(*r.clockOffset) + " s from the server's Date");
  }
  labelValue("Verdict", r.verdict);
}

json::value optionalNumber(const std::optional<std::int64_t>& n) { return n ? json::value(*n) : json::value(nullptr); }

json::object reportJSON(const DoctorReport& r) {
  json::array stun;
  for (const auto& check : r.stun) {
    json::object o{{"server", check.server}, {"answered", check.answered}};
    if (check.answered) {
      o["round_trip_ms"] = check.roundTripMS;
      o["mapped"] = check.mapped;
    } else {
      o["error"] = check.error;
    }
    stun.push_back(std::move(o));
  }
  json::array candidates;
  for (const auto& c : r.gathered.candidates) candidates.push_back(c.toJSON());
  NetworkStatus relays;
  relays.Relays = r.relays;
  json::object buffers{{"rmem_max", optionalNumber(r.buffers.rmemMax)},
                       {"wmem_max", optionalNumber(r.buffers.wmemMax)},
                       {"wanted", r.buffers.wanted},
                       {"too_small", r.buffers.tooSmall()}};
  if (r.buffers.tooSmall()) buffers["raise_command"] = r.buffers.raiseCommand();
  json::object portMapping{{"probed", r.portMapping.probed}};
  if (r.portMapping.probed) {
    portMapping["protocol"] = r.portMapping.protocol;
    portMapping["external"] = r.portMapping.external;
  }
  return json::object{{"stun", std::move(stun)},
                      {"candidates", std::move(candidates)},
                      {"nat_mapping", natMappingName(r.gathered.nat.mapping)},
                      {"port_mapping", std::move(portMapping)},
                      {"relays", networkStatusJSON(relays)["relays"]},
                      {"chosen_relay", r.chosenRelay.empty() ? json::value(nullptr) : json::value(r.chosenRelay)},
                      {"udp_buffers", std::move(buffers)},
                      {"clock_offset_seconds", optionalNumber(r.clockOffset)},
                      {"verdict", r.verdict},
                      {"direct_ok", r.verdict == kDoctorVerdictOK}};
}

}  // namespace

asio::awaitable<Error> cmdDoctor(CommandEnv& env, CommandArgs args) {
  auto setup = setUpPrivateCommand("doctor", args);
  if (!setup) co_return setup.error();
  if (!setup->args.empty()) {
    Error err = co_await doctorTarget(env, setup->options, setup->config, setup->args, setup->asJson);
    co_return err;
  }
  DoctorReport report = co_await examine(env, setup->options, setup->config);
  if (setup->asJson) {
    writeJsonDocument(reportJSON(report));
  } else {
    printReport(report);
  }
  co_return Error{};
}

}  // namespace halvern
