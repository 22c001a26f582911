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
// The passes of the opening phase cross at most two routers: they open this
// side's NAT toward the peer but die before they reach the peer's NAT. A NAT
// that saw an unsolicited packet from us keeps state for it (Linux masquerade
// does), and then gives the peer's own packets toward us another port, which
// breaks the hole for good. Once both sides have opened theirs, full probes
// and QUIC meet open state on both sides; a dial to an address behind a NAT
// waits for the end of this phase for the same reason, or for the peer's
// probe, which shows its NAT open. Where nothing can be spoiled a side skips
// the phase (punch_opening.hpp).
inline constexpr std::chrono::milliseconds kPunchOpeningPhase{200};
inline constexpr int kPunchOpeningHops = 2;

// One probe to every UDP candidate per pass, the first pass at once, until the
// duration has passed or the context ends; the passes of the opening phase
// with a small TTL. Send failures are skipped. With an authenticated probe
// (authenticatedPunchProbe) each pass sends it too, after the plain one,
// which peers that know only the plain probe still understand. `openingPhase`
// is how long the small TTL lasts: the hard side of the birthday method keeps it
// for the whole time (see birthday.hpp).
asio::awaitable<void> sendPunchProbes(ContextPtr ctx, std::shared_ptr<PacketConn> conn,
                                      std::vector<DirectCandidate> candidates,
                                      std::chrono::steady_clock::duration duration, std::string authenticatedProbe = {},
                                      std::chrono::steady_clock::duration openingPhase = kPunchOpeningPhase);

// One pass of the opening phase now: the plain probe to every UDP candidate
// with the small TTL. True when at least one went out.
bool sendOpeningPass(PacketConn& conn, const std::vector<DirectCandidate>& candidates);

}  // namespace halvern
