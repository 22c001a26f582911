#pragma once
// Hole punching: probes sent toward the other side's candidates for a while,
// so that both NATs hold state for the peer's address when QUIC dials.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "core/context.hpp"
#include "direct/candidate.hpp"
#include "direct/packet_conn.hpp"

namespace halvern {

// Both callers punch for 3 s; a pass goes out every 100 ms.
inline constexpr std::chrono::seconds kPunchDuration{3};
inline constexpr std::chrono::milliseconds kPunchInterval{100};

// One probe to every UDP candidate per pass, the first pass at once, until the
// duration has passed or the context ends. Send failures are skipped.
asio::awaitable<void> sendPunchProbes(ContextPtr ctx, std::shared_ptr<PacketConn> conn,
                                      std::vector<DirectCandidate> candidates,
                                      std::chrono::steady_clock::duration duration);

}  // namespace halvern
