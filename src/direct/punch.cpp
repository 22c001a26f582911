/*
 * Turns candidates into UDP endpoints and sends them small probe datagrams. sendOpeningPass does
 * one pass with a low hop limit, while sendPunchProbes repeats passes and changes to ordinary
 * sends once its opening phase is over. Both take their targets from udpTargets, so they skip the
 * same candidates.
 */
#include "direct/punch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/port.hpp"
#include "core/tasks.hpp"
#include "direct/punch_probe.hpp"

namespace halvern {

namespace {

// Candidates hold IP literals (ours are made so, the peer's are checked on
// arrival); one that does not parse cannot be reached and is left out.
std::vector<asio::ip::udp::endpoint> udpTargets(const std::vector<DirectCandidate>& candidates) {
  std::vector<asio::ip::udp::endpoint> targets;
  for (const auto& c : candidates) {
    // An empty Network counts as UDP.
    if (!c.Network.empty() && c.Network != "udp") continue;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(c.Host, ec);
    if (ec || !isValidPort(c.Port)) continue;
    targets.emplace_back(ip, static_cast<unsigned short>(c.Port));
  }
  return targets;
}

std::span<const std::uint8_t> plainProbe() {
  return {reinterpret_cast<const std::uint8_t*>(kPunchProbe.data()), kPunchProbe.size()};
}

}  // namespace

bool sendOpeningPass(PacketConn& conn, const std::vector<DirectCandidate>& candidates) {
  bool sent = false;
  for (const auto& target : udpTargets(candidates)) {
    if (!conn.sendToWithin(target, plainProbe(), kPunchOpeningHops)) sent = true;
  }
  return sent;
}

asio::awaitable<void> sendPunchProbes(ContextPtr ctx, std::shared_ptr<PacketConn> conn,
                                      std::vector<DirectCandidate> candidates,
                                      std::chrono::steady_clock::duration duration, std::string authenticatedProbe,
                                      std::chrono::steady_clock::duration openingPhase) {
  if (!conn || candidates.empty()) co_return;
  const std::vector<asio::ip::udp::endpoint> targets = udpTargets(candidates);
  // These spans point into authenticatedProbe, which is a by-value parameter and so lives in the
  // coroutine frame across the pauses.
  std::vector<std::span<const std::uint8_t>> probes{plainProbe()};
  if (!authenticatedProbe.empty()) {
    probes.emplace_back(reinterpret_cast<const std::uint8_t*>(authenticatedProbe.data()), authenticatedProbe.size());
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + duration;
  while (!ctx->done() && std::chrono::steady_clock::now() < end) {
    // Decided once per pass: with a phase of 200 ms and a pause of 100 ms, the passes near 0 and
    // 100 ms are low-hop and later ones are not. A zero phase sends full probes from the first
    // pass.
    bool opening = std::chrono::steady_clock::now() < start + openingPhase;
    for (const auto& target : targets) {
      for (const auto& probe : probes) {
        if (opening) {
          conn->sendToWithin(target, probe, kPunchOpeningHops);
        } else {
          conn->sendTo(target, probe);
        }
      }
    }
    bool paused = co_await sleepFor(ctx, kPunchInterval);
    if (!paused) break;
  }
}

}  // namespace halvern
