#pragma once
// The texts of network errors, written once: every connection of the program
// (the control channel, HTTP requests, dials, STUN) reports a time-out, a
// peer that ended the connection and a refused proxy in these words.
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace halvern {

// An operation that did not complete within its time.
inline constexpr const char* kIOTimeout = "i/o timeout";
// The CONNECT request carries the proxy's password: it is never sent in
// clear text to a proxy that expects TLS.
inline constexpr const char* kHTTPSProxyRefused = "proxyconnect tcp: TLS to an https proxy is not supported";

// An error code in the program's words: "EOF" where the peer ended the
// connection (also in the middle of an HTTP message), otherwise the
// system's text starting in lower case.
std::string describeNetError(const boost::system::error_code& ec);
// The same for a WebSocket, where a peer that ends the connection without a
// close frame is an abnormal closure.
std::string describeWebSocketError(const boost::system::error_code& ec);

// A dial's failures: "dial tcp: lookup H: reason" and "dial tcp H:P: connect:
// reason" (address is host:port as joinHostPort writes it).
std::string dialLookupFailure(std::string_view host, const boost::system::error_code& ec);
std::string dialConnectFailure(std::string_view address, const boost::system::error_code& ec);

}  // namespace halvern
