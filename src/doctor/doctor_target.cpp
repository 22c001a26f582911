#include "doctor/doctor_target.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "channel/agent_ws.hpp"
#include "cli/console.hpp"
#include "cli/json_output.hpp"
#include "core/context.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "direct/candidate_gather.hpp"
#include "direct/packet_conn.hpp"
#include "direct/punch.hpp"
#include "direct/quic_stream.hpp"
#include "private/connect_runtime.hpp"
#include "private/direct_client.hpp"
#include "private/direct_reason.hpp"
#include "private/services_command.hpp"
#include "state/session_state.hpp"

namespace halvern {

namespace json = boost::json;

namespace {

using namespace asio::experimental::awaitable_operators;

// The steps of the try, printed as they happen (or kept for the JSON document).
class Timeline {
 public:
  explicit Timeline(bool asJson) : asJson_(asJson) {}
  void add(const std::string& step, const std::string& detail) {
    if (!asJson_) labelValue(step, detail);
    steps_.push_back(json::object{{"step", step}, {"detail", detail}});
  }
  json::array steps() const { return steps_; }

 private:
  bool asJson_;
  json::array steps_;
};

std::string candidateList(const std::vector<DirectCandidate>& candidates) {
  std::vector<std::string> parts;
  for (const auto& c : candidates) parts.push_back(c.Type + " " + c.address());
  return parts.empty() ? std::string("none") : join(parts, ", ");
}

std::string mappingText(const NatMappingReport& nat) {
  return std::string(natMappingName(nat.mapping)) + (nat.detail.empty() ? "" : " (" + nat.detail + ")");
}

// The first line of an error: the joined ones name each candidate after it.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A committed stream that carries nothing: its sending side ends at once,
// and it is read until the hosting side answers, ends it, closes the
// connection (a refused proof) or lets kDoctorProofWait pass (a quiet
// service behind an accepted one).
DirectCarry proofCheck() {
  return [](ContextPtr ctx, std::shared_ptr<QuicStream> stream) -> asio::awaitable<CopyResult> {
    stream->closeSend();
    CopyResult result;
    std::array<uint8_t, 4096> buffer{};
    auto deadline = std::chrono::steady_clock::now() + kDoctorProofWait;
    auto limit = Context::withCancel(ctx);
    for (;;) {
      auto reading = stream->readSome(buffer);
      auto waiting = sleepFor(limit, deadline - std::chrono::steady_clock::now());
      auto raced = co_await (std::move(reading) || std::move(waiting));
      if (raced.index() != 0) break;
      auto& read = std::get<0>(raced);
      if (!read) {
        result.error = read.error();
        break;
      }
      result.received += *read;
      if (*read == 0 || result.received > 0) break;
    }
    limit->cancel();
    co_return result;
  };
}

}  // namespace

asio::awaitable<Error> doctorTarget(CommandEnv& env, const Options& resolved, const AppConfig& cfg,
                                    std::vector<std::string> target, bool asJson) {
  auto fail = [&asJson](Error err) { return asJson ? writeJsonError(std::move(err)) : err; };
  auto record = co_await resolveConnectTarget(env, resolved.Server, resolved.Token, target);
  if (!record) co_return fail(record.error());
  auto root = Context::background(env.io.get_executor());
  Options opts = co_await connectOptionsFor(env, resolved, *record, root);
  std::vector<std::string> stun = co_await connectStunServers(env, cfg, opts);

  Timeline timeline(asJson);
  std::string name = terminalSafe(record->MachineName + "/" + record->ServiceName + " (" + record->ServiceID + ")");
  if (!asJson) title("Direct attempt to " + name);
  DirectFacts facts;
  std::string result;
  auto judged = [&]() -> Error {
    DirectReason reason = judgeDirect(facts);
    timeline.add("Result", result);
    if (asJson) {
      writeJsonDocument(json::object{{"service", record->ServiceID},
                                     {"machine", record->MachineName},
                                     {"name", record->ServiceName},
                                     {"timeline", timeline.steps()},
                                     {"reason", directReasonCode(reason)},
                                     {"fix", directReasonFix(reason)},
                                     {"direct_ok", reason == DirectReason::ok}});
    } else {
      labelValue("Reason", directReasonCode(reason));
      labelValue("Fix", directReasonFix(reason));
    }
    return Error{};
  };

  // The attempt needs a session of its own at the server, as connect's does.
  std::string key = makeSessionFileKey(opts.Token, {"private-doctor", record->ServiceID});
  std::string label = defaultClientLabel() + "-doctor";
  auto dialed = co_await connectAgentWSContext(env.pool, root, opts.Server, opts.Token, key, label);
  if (!dialed) co_return fail(dialed.error());
  std::shared_ptr<AgentWS> channel = *dialed;
  struct CloseOnExit {
    std::shared_ptr<AgentWS> channel;
    ~CloseOnExit() { channel->conn->closeNow(); }
  } closeOnExit{channel};

  asio::ip::udp::socket socket(env.io.get_executor());
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  if (ec) {
    facts.localSocketFailed = true;
    result = "no UDP socket: " + lowerFirst(ec.message());
    co_return judged();
  }
  SocketPacketConn packets(socket);
  auto gathered = co_await gatherDirectCandidates(packets, stun);
  timeline.add("Candidates", candidateList(gathered.candidates));
  timeline.add("NAT mapping", mappingText(gathered.nat));

  auto runtime = std::make_shared<PrivateConnectRuntime>(env);
  runtime->opts = opts;
  runtime->target = *record;
  runtime->ws = channel;
  auto reply = co_await runtime->createAttempt(gathered.candidates);
  if (!reply) {
    facts.attemptRefused = true;
    timeline.add("Attempt", "refused: " + reply.error().message());
    result = "no attempt";
    co_return judged();
  }
  facts = directFactsOf(gathered, stun.size(), *reply);
  timeline.add("Attempt", reply->AttemptID + ", " + std::to_string(reply->Service.DirectCandidates.size()) +
                              " destination candidate(s)" + (reply->DirectAvailable ? "" : ", direct not allowed"));
  if (auto impossible = directImpossible(facts)) timeline.add("Warning", "direct not possible: " + impossible->why);

  DirectTrace trace;
  trace.punching = [&timeline](const std::vector<DirectCandidate>& candidates) {
    timeline.add("Punching",
                 terminalSafe(candidateList(candidates)) + " for " + std::to_string(kPunchDuration.count()) + " s");
  };
  trace.failed = [&timeline](const std::string& candidate, const std::string& why) {
    timeline.add("Dial " + candidate, why);
  };
  std::string alpn;
  trace.handshaken = [&timeline, &alpn](const std::string& candidate, const std::string& protocol) {
    alpn = protocol;
    timeline.add("Dial " + candidate, "connected");
  };
  std::string via;
  trace.committed = [&via](const DirectCommit& commit) { via = commit.candidate; };
  bool refused = false;
  trace.proofRefused = [&refused](const std::string&) { refused = true; };
  auto attempt = attemptDirect(root, socket, *reply, std::move(trace), proofCheck());
  Error err = co_await std::move(attempt);
  if (socket.is_open()) socket.close(ec);
  noteDirectFailure(err, facts);
  if (!via.empty()) {
    facts.committed = true;
    facts.proofRefused = refused;
    timeline.add("Handshake", "pin matches, ALPN " + alpn + ", proof " + (refused ? "refused" : "accepted"));
    result = refused ? "refused by " + via : "direct via " + via;
  } else {
    result = "failed: " + firstLine(err.message());
  }
  // An orderly goodbye, which also gives the try's connections their close.
  co_await channel->close();
  co_return judged();
}

}  // namespace halvern
