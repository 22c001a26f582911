#pragma once
// Keeps a committed direct connection on a working path. When the path goes
// silent (this side's NAT forgot or moved its mapping, and the hosting side's
// NAT, which filters by address and port, drops what comes from the new one)
// or this machine's addresses change, the connection moves to a new socket:
// its candidates are gathered there, a fresh connect attempt has the hosting
// side punch toward them, both sides punch as for any attempt, and the QUIC
// connection migrates to the new socket toward wherever the hosting side's
// probes came from. A new socket rather than the old one: the old one's
// packets from its new mapping already reached the hosting side's NAT, which
// keeps state for them and then maps the hosting side's own probes toward
// that mapping to another port, so a hole can never open for it.
#include <memory>

#include "core/context.hpp"
#include "direct/quic_connection.hpp"
#include "private/direct_path.hpp"

namespace halvern {

// Returns when the connection closes or the context ends. `repunch.report`
// hears of each move.
asio::awaitable<void> keepDirectPathOpen(ContextPtr ctx, std::shared_ptr<QuicConnection> connection,
                                         DirectRepunch repunch);

}  // namespace halvern
