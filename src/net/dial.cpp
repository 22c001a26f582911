/*
 * Opens client connections in steps that the caller runs in order: dialTcp connects the stream,
 * straight or through a proxy's CONNECT tunnel, and handshakeTls then secures it. Each step
 * reports failure as an Error whose text names the step. A DialCanceler is handed down to the
 * connect, which keeps it pointed at whatever must be stopped at that moment, while the stream's
 * own expiry accounts for time-outs.
 */
#include "net/dial.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/encoding.hpp"
#include "core/port.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "net/net_errors.hpp"
#include "net/system_trust.hpp"

namespace halvern {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr const char* kDialCanceled = "dial tcp: operation was canceled";

// Only the parse result matters: "::1" is a literal, "localhost" is a name.
bool isAddressLiteral(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<Error> connectDirect(beast::tcp_stream& stream, const std::string& host, const std::string& port,
                                     DialCanceler& canceler) {
  // A cancel that came before any stop function was set left only the flag, so it has to be looked
  // at here.
  if (canceler.canceled()) co_return makeError(kDialCanceled);
  std::string address = joinHostPort(host, port);
  ErrorCode ec;
  auto& socket = stream.socket();
  auto closeSocket = [&socket] {
    ErrorCode ignored;
    socket.close(ignored);
  };
  // This stays set after the function returns, so a later cancel() also breaks off the proxy
  // exchange. The stream must therefore outlive every cancel().
  canceler.onCancel(closeSocket);
  auto portNumber = parsePort(port, PortText::digits, 0);
  if (!portNumber) co_return makeError("dial tcp: address " + port + ": invalid port");
  if (isAddressLiteral(host)) {
    tcp::endpoint endpoint(asio::ip::make_address(host), *portNumber);
    co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    tcp::resolver resolver(stream.get_executor());
    // No connect is under way during the lookup, so closing the socket would not end it; the
    // resolver itself has to be cancelled.
    canceler.onCancel([&resolver] { resolver.cancel(); });
    // Names under "localhost" are this machine's, without asking DNS (as
    // browsers and curl have it): subdomain.localhost reaches loopback.
    std::string lower = toLower(host);
    // Both arms convert to one temporary string, which the reference keeps alive across the
    // co_await below.
    const std::string& lookup = lower == "localhost" || endsWith(lower, ".localhost") ? "localhost" : host;
    auto endpoints = co_await resolver.async_resolve(lookup, port, asio::redirect_error(asio::use_awaitable, ec));
    // Must directly follow the lookup: the previous stop function refers to the resolver, which is
    // gone once this block ends.
    canceler.onCancel(closeSocket);
    if (ec) co_return makeError(dialLookupFailure(host, ec));
    // A cancel may arrive when the lookup has already finished and stop nothing, so the flag is
    // tested again before connecting.
    if (canceler.canceled()) co_return makeError(kDialCanceled);
    // Given a list, the stream tries the addresses in turn until one connects.
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == beast::error::timeout) co_return makeError("dial tcp " + address + ": " + kIOTimeout);
  if (ec) co_return makeError(dialConnectFailure(address, ec));
  // The outcome lands in ec but is not looked at: a connection without the option still counts as
  // opened.
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return Error{};
}

// CONNECT host:port on a stream connected to the proxy; a 200 opens the tunnel.
asio::awaitable<Error> openTunnel(beast::tcp_stream& stream, const URL& proxy, const std::string& host,
                                  const std::string& port) {
  std::string authority = joinHostPort(host, port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.userinfo.empty()) {
    // The credentials are escaped in the URL but not in the header, so "user:p%40ss" is decoded to
    // "user:p@ss" before it is encoded as Base64.
    req.set(http::field::proxy_authorization, "Basic " + base64Encode(percentDecode(proxy.userinfo, false)));
  }
  ErrorCode ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("proxyconnect tcp: " + describeNetError(ec));
  // The proxy sends nothing after its reply before the tunnel's first bytes
  // go out, so the buffer of the reply is not needed afterwards.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT reply has no body, whatever its headers say; the parser is told to treat
  // the header as the whole message.
  parser.skip(true);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("proxyconnect tcp: " + describeNetError(ec));
  // Other codes, even within 2xx, are failures. A 407 reads "proxyconnect tcp: 407" followed by
  // the proxy's reason.
  if (parser.get().result_int() != 200) {
    co_return makeError("proxyconnect tcp: " + std::to_string(parser.get().result_int()) + " " +
                        std::string(parser.get().reason()));
  }
  co_return Error{};
}

}  // namespace

// The flag is set before the stop function runs, so a step that wakes up because of it already
// finds canceled() true.
void DialCanceler::cancel() {
  canceled_ = true;
  if (stop_) stop_();
}

// The verify mode set here is the default for streams of this context; handshakeTls sets it again
// on its stream, so both should be given the same verifyPeer.
std::shared_ptr<asio::ssl::context> makeClientTlsContext(bool verifyPeer) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  useSystemTrust(ctx->native_handle());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(verifyPeer ? asio::ssl::verify_peer : asio::ssl::verify_none);
  return ctx;
}

asio::awaitable<Error> dialTcp(beast::tcp_stream& stream, const std::string& host, const std::string& port,
                               const std::string& proxyURL, DialCanceler& canceler) {
  if (proxyURL.empty()) {
    Error err = co_await connectDirect(stream, host, port, canceler);
    co_return err;
  }
  auto proxy = parseURL(proxyURL);
  if (!proxy) co_return proxy.error();
  // Refused before connecting, so no byte reaches such a proxy.
  if (proxy->scheme == "https") co_return makeError(kHTTPSProxyRefused);
  std::string proxyHost = proxy->hostname(), proxyPort = proxy->portOrDefault();
  // With a proxy only the proxy's name is resolved here; the target host goes to it as text in the
  // CONNECT request.
  Error err = co_await connectDirect(stream, proxyHost, proxyPort, canceler);
  if (!err) err = co_await openTunnel(stream, *proxy, host, port);
  co_return err;
}

asio::awaitable<Error> handshakeTls(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host,
                                    bool verifyPeer) {
  // SNI carries host names only, so an address literal skips the call. The call returns 0 on
  // failure.
  if (!isAddressLiteral(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return makeError("tls: cannot set server name");
  }
  if (verifyPeer) {
    stream.set_verify_mode(asio::ssl::verify_peer);
    // The callback checks the host against the certificate on top of the chain check; without it a
    // valid certificate for another host would pass. It handles address literals as well.
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
  } else {
    stream.set_verify_mode(asio::ssl::verify_none);
  }
  ErrorCode ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return makeError("net/http: TLS handshake timeout");
  if (ec) co_return makeError("tls: " + describeNetError(ec));
  co_return Error{};
}

}  // namespace halvern
