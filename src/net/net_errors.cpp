/*
 * Turns error codes into the message texts of network failures. The dial helpers add their prefix
 * to describeNetError, while WebSocket errors have a wording of their own for an ended connection.
 */
#include "net/net_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "core/strings.hpp"

namespace halvern {

namespace {

namespace http = boost::beast::http;

// Asio reports a closed peer as eof and Beast's HTTP reader as end_of_stream; both count as the
// same event.
bool peerEnded(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == http::error::end_of_stream;
}

}  // namespace

std::string describeNetError(const boost::system::error_code& ec) {
  if (peerEnded(ec) || ec == http::error::partial_message) return "EOF";
  return lowerFirst(ec.message());
}

std::string dialLookupFailure(std::string_view host, const boost::system::error_code& ec) {
  return "dial tcp: lookup " + std::string(host) + ": " + describeNetError(ec);
}

std::string dialConnectFailure(std::string_view address, const boost::system::error_code& ec) {
  return "dial tcp " + std::string(address) + ": connect: " + describeNetError(ec);
}

std::string describeWebSocketError(const boost::system::error_code& ec) {
  if (peerEnded(ec)) return "websocket: close 1006 (abnormal closure): unexpected EOF";
  return lowerFirst(ec.message());
}

}  // namespace halvern
