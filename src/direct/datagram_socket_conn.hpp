#pragma once
// STUN over the shared UDP socket: sends go straight out of the socket, and
// the STUN datagrams that its receive loop sorts out are handed to the STUN
// client. Punch probes are not STUN answers and are not handed over.
#include <memory>

#include "direct/datagram_socket.hpp"
#include "direct/packet_conn.hpp"

namespace halvern {

// Installs the socket's foreign-datagram handler; the socket keeps only a weak
// reference to the returned connection.
std::shared_ptr<HandedPacketConn> stunConnForDatagramSocket(const std::shared_ptr<DatagramSocket>& socket);

}  // namespace halvern
