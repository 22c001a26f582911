#include "api/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http_transport.hpp"
#include "api/proxy.hpp"
#include "core/http_token.hpp"
#include "core/strings.hpp"
#include "core/url_reference.hpp"

namespace halvern {

using Clock = std::chrono::steady_clock;

namespace {

// A header that would let one request smuggle another into the connection
// is refused, as the request line's own bytes are. (The "net/http:" texts
// are wire-visible: they reach the public client in the error reply of a
// tunnel, and users and scripts match them.)
Error validateHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!isHTTPToken(name)) {
      return makeError("net/http: invalid header field name " + quote(name));
    }
    for (unsigned char c : value) {
      // CR and LF fall in the refused range, so a value cannot end its line and start another
      // header. Tab is allowed, and so are bytes from 0x80 up.
      if ((c < ' ' && c != '\t') || c == 0x7f) {
        return makeError("net/http: invalid header field value for " + quote(name));
      }
    }
  }
  return {};
}

// Request target bytes outside printable ASCII, and "#" (a fragment never
// belongs to a request), are sent percent-encoded.
std::string escapeTarget(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c <= ' ' || c >= 0x7f || c == '#') {
      out += '%';
      // The high four bits give the first digit and the low four the second: a space, 0x20,
      // becomes "%20". An existing "%" is left alone, so text that is already encoded is not
      // encoded twice.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string originTarget(const URL& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  // forceQuery keeps a bare "?" that has no query text after it.
  if (!url.rawQuery.empty() || url.forceQuery) target += "?" + url.rawQuery;
  return target;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Host and port: credentials given for one never go to another.
std::string authority(const URL& url) { return joinHostPort(toLower(url.hostname()), url.portOrDefault()); }

// The headers that carry credentials: kept on their own host only.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "cookie"};

bool isCredentialHeader(std::string_view name) {
  std::string lower = toLower(name);
  for (auto credential : kCredentialHeaders) {
    if (lower == credential) return true;
  }
  return false;
}

// Names must be passed in lower case, since just the header's side is lowered before comparing.
void removeHeaders(HttpRequest& request, std::initializer_list<std::string_view> names) {
  std::erase_if(request.headers, [&](const auto& header) {
    std::string lower = toLower(header.first);
    for (auto name : names) {
      if (lower == name) return true;
    }
    return false;
  });
}

bool carriesCredentials(const HttpRequest& request) {
  for (const auto& header : request.headers) {
    if (isCredentialHeader(header.first)) return true;
  }
  return false;
}

// Why a redirect from `from` to `next` is not followed, or empty. Anyone on
// the path could read, or answer, a cleartext hop.
std::string refusedRedirect(const URL& from, const URL& next, const HttpRequest& request,
                            const std::string& firstAuthority, bool refuseSchemeDowngrade) {
  if (from.scheme != "https" || next.scheme != "http") return {};
  std::string target = quote(next.toString());
  // followTo keeps credentials on their own host: there they would go in clear text.
  if (carriesCredentials(request) && authority(next) == firstAuthority) {
    return "refusing to send credentials over a redirect to " + target + ": it lowers the scheme from https to http";
  }
  if (refuseSchemeDowngrade) return "refusing a redirect to " + target + ": it lowers the scheme from https to http";
  return {};
}

// The next request of a redirect: 303 turns anything but HEAD into a GET,
// 301 and 302 turn a POST into a GET, 307 and 308 repeat method and body.
void followTo(HttpRequest& request, int status, std::optional<std::string> body, const URL& next,
              const std::string& firstAuthority) {
  bool toGet =
      (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
  if (toGet) {
    request.method = "GET";
    request.body.reset();
    removeHeaders(request, {"content-type", "content-length"});
  } else {
    request.body = std::move(body);
  }
  if (authority(next) != firstAuthority) {
    std::erase_if(request.headers, [](const auto& header) { return isCredentialHeader(header.first); });
  }
  request.url = next.toString();
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor ex, HttpClientOptions options)
    : options_(options), transport_(std::make_unique<HttpTransport>(std::move(ex), options_)) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::idleConnections() const { return transport_->idleConnections(); }

asio::awaitable<Result<HttpResponse>> HttpClient::perform(ContextPtr ctx, HttpRequest request) {
  auto url = parseURL(request.url);
  if (!url) co_return makeError(methodTitle(request.method) + " " + quote(request.url) + ": " + url.error().message());
  // Computed before the call because url is moved from there, and the order in which arguments are
  // evaluated is not fixed.
  std::string target = originTarget(*url);
  auto result = co_await send(std::move(ctx), std::move(request), std::move(*url), std::move(target));
  co_return result;
}

asio::awaitable<Result<HttpResponse>> HttpClient::performAt(ContextPtr ctx, HttpRequest request, const URL& origin,
                                                            std::string_view requestTarget) {
  std::string target;
  if (requestTarget == "*") {
    target = "*";
  } else {
    // Trailing slashes are cut to avoid doubling: an origin path of "/app/" and a target of
    // "/x?y=1" give "/app/x?y=1".
    std::string_view prefix = origin.path;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    target = std::string(prefix) + std::string(requestTarget);
  }
  auto result = co_await send(std::move(ctx), std::move(request), origin, std::move(target));
  co_return result;
}

// The environment's proxy choice depends only on scheme and host: it is made
// once per address.
const std::string& HttpClient::proxyFor(const URL& url, const std::string& text) {
  std::string key = url.scheme + "://" + url.host;
  auto it = proxyChoice_.find(key);
  // text is consulted only when the key is new. The returned reference stays valid as the map
  // grows, because std::map does not move its entries.
  if (it == proxyChoice_.end()) it = proxyChoice_.emplace(key, proxyForURL(text)).first;
  return it->second;
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(ContextPtr ctx, HttpRequest request, URL url,
                                                       std::string target) {
  auto deadline = Clock::now() + options_.timeout;
  const std::string firstAuthority = authority(url);
  for (long redirects = 0;; ++redirects) {
    std::string prefix = methodTitle(request.method) + " " + quote(request.url) + ": ";
    if (Error bad = validateHeaders(request.headers)) co_return makeError(prefix + bad.message());
    if (url.scheme != "https" && url.scheme != "http") {
      co_return makeError(prefix + "unsupported protocol scheme " + quote(url.scheme));
    }
    HttpHop hop;
    hop.tls = url.scheme == "https";
    hop.host = url.hostname();
    if (hop.host.empty()) co_return makeError(prefix + "http: no Host in request URL");
    if (!url.userinfo.empty() && !options_.allowURLCredentials) {
      co_return makeError(prefix + "credentials in the URL are not allowed");
    }
    hop.port = url.portOrDefault();
    hop.hostHeader = url.host;
    hop.target = escapeTarget(target);
    hop.userinfo = url.userinfo;
    hop.proxy = proxyFor(url, request.url);
    hop.deadline = deadline;

    std::optional<std::string> body;
    if (options_.followRedirects && request.body) body = request.body;  // the exchange consumes it
    auto reply = co_await transport_->roundTrip(ctx, request, hop);
    if (!reply) {
      if (auto* tooLarge = errorAs<ResponseTooLargeError>(reply.error())) {
        co_return Error(std::make_shared<ResponseTooLargeError>(prefix + tooLarge->message(), tooLarge->limit));
      }
      co_return makeError(prefix + reply.error().message());
    }
    if (!options_.followRedirects || !isRedirect(reply->status)) co_return reply;
    std::string location = reply->header("Location");
    if (location.empty()) co_return reply;
    if (redirects >= options_.maxRedirects) {
      co_return makeError(prefix + "stopped after " + std::to_string(options_.maxRedirects) + " redirects");
    }
    auto next = resolveReference(url, location);
    if (!next) co_return makeError(prefix + "failed to parse Location header " + quote(location));
    std::string refusal = refusedRedirect(url, *next, request, firstAuthority, options_.refuseSchemeDowngrade);
    if (!refusal.empty()) co_return makeError(prefix + refusal);
    followTo(request, reply->status, std::move(body), *next, firstAuthority);
    url = std::move(*next);
    target = originTarget(url);
  }
}

Result<HttpResponse> BlockingHttpClient::perform(const HttpRequest& request) const {
  asio::io_context io;
  HttpClient client(io.get_executor(), options_);
  auto ctx = Context::background(io.get_executor());
  // Result needs a value before the coroutine assigns one; this text remains if the loop ends
  // without that.
  Result<HttpResponse> out = makeError("http client: the request did not finish");
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await client.perform(ctx, request); },
      [](std::exception_ptr thrown) {
        // Rethrowing in the completion handler carries the exception out of io.run() to the
        // calling thread.
        if (thrown) std::rethrow_exception(thrown);
      });
  // Blocks until the loop has no work left; the coroutine's references to the locals above rely on
  // that.
  io.run();
  return out;
}

}  // namespace halvern
