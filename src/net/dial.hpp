#pragma once
// Opening a client connection, the one way every connection of the program
// is opened (the control channel, HTTP requests, relay probes): resolve,
// connect, optionally through an HTTP proxy's CONNECT with Basic credentials
// from the proxy URL, then the TLS handshake with SNI and the host name
// checked against the system's trust store.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace halvern {

namespace asio = boost::asio;

// Lets the owner of a dial end it from a callback (its context's end, its
// own deadline): cancel() stops the step in progress, a lookup or a connect.
class DialCanceler {
 public:
  void cancel();
  bool canceled() const { return canceled_; }
  // Set by the dial: what stopping the current step means.
  void onCancel(std::function<void()> stop) { stop_ = std::move(stop); }

 private:
  bool canceled_ = false;
  std::function<void()> stop_;
};

// A client TLS context: the system's trust store, TLS 1.2 at least, the
// peer verified unless verifyPeer is false.
std::shared_ptr<asio::ssl::context> makeClientTlsContext(bool verifyPeer);

// Connects stream to host:port (an address literal is not looked up). With
// a proxy URL ("http://[user:password@]host:port"), connects to the proxy
// and asks it with CONNECT for a tunnel to host:port. The stream's expiry,
// when set, bounds the connect. Errors read "dial tcp: lookup H: reason",
// "dial tcp H:P: connect: reason", "dial tcp H:P: i/o timeout" and
// "proxyconnect tcp: reason".
asio::awaitable<Error> dialTcp(boost::beast::tcp_stream& stream, const std::string& host, const std::string& port,
                               const std::string& proxyURL, DialCanceler& canceler);

// The client side of the TLS handshake on a connected stream: SNI for a
// host name (not for an address literal) and, when verifyPeer, the host
// name check. Errors read "tls: reason", or "net/http: TLS handshake
// timeout" when the stream's expiry ended it.
asio::awaitable<Error> handshakeTls(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const std::string& host,
                                    bool verifyPeer);

}  // namespace halvern
