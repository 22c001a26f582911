#pragma once
// A STUN responder on a UDP port: every Binding request is answered with a
// Binding success response carrying the sender's address as
// XOR-MAPPED-ADDRESS. Anything else is ignored.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "core/context.hpp"

namespace devserver {

// Binds the socket (throws on failure) and answers until the context ends.
std::shared_ptr<boost::asio::ip::udp::socket> startSTUNResponder(boost::asio::io_context& io,
                                                                 const boost::asio::ip::udp::endpoint& local,
                                                                 halvern::ContextPtr ctx);

}  // namespace devserver
