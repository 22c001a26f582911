/*
 * Maps the session's limits onto the general HTTP client's options and passes each request on to
 * it.
 */
#include "tunnel/local_http_client.hpp"

namespace halvern {

namespace {

HttpClientOptions clientOptions(const LocalHTTPClientOptions& local) {
  HttpClientOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(local.timeout);
  // A redirect has to come back as a reply, since following it here would hide its Location from
  // the caller.
  o.followRedirects = false;
  o.insecureSkipVerify = local.insecureSkipVerify;
  o.maxIdleConnections = static_cast<long>(local.maxIdlePerHost);
  o.idleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(local.idleTimeout);
  o.maxBodyBytes = local.maxBodyBytes;
  return o;
}

}  // namespace

// client_ is built from options_, which works because options_ is declared first.
LocalHTTPClient::LocalHTTPClient(asio::any_io_executor ex, LocalHTTPClientOptions options)
    : options_(options), client_(std::move(ex), clientOptions(options_)) {}

asio::awaitable<Result<HttpResponse>> LocalHTTPClient::perform(ContextPtr ctx, HttpRequest request) {
  auto result = co_await client_.perform(std::move(ctx), std::move(request));
  co_return result;
}

// origin and requestTarget are not copied here, so both must stay alive until the awaited exchange
// ends.
asio::awaitable<Result<HttpResponse>> LocalHTTPClient::performAt(ContextPtr ctx, HttpRequest request, const URL& origin,
                                                                 std::string_view requestTarget) {
  auto result = co_await client_.performAt(std::move(ctx), std::move(request), origin, requestTarget);
  co_return result;
}

}  // namespace halvern
