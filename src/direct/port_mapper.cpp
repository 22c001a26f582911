#include "direct/port_mapper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "core/crypto.hpp"
#include "core/deadline.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"

namespace halvern {

namespace {

using udp = asio::ip::udp;

bool isLoopbackHost(const std::string& host) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

std::string PortMapping::address() const { return joinHostPort(externalHost, externalPort); }

PortMapper::PortMapper(const ContextPtr& ctx, int internalPort, Options options, Changed changed)
    : ctx_(Context::withCancel(ctx)),
      internalPort_(internalPort),
      options_(std::move(options)),
      changed_(std::move(changed)),
      socket_(ctx->executor()),
      firstWake_(ctx->executor()) {}

PortMapper::~PortMapper() = default;

std::shared_ptr<PortMapper> PortMapper::start(const ContextPtr& ctx, int internalPort, Options options,
                                              Changed changed) {
  std::shared_ptr<PortMapper> mapper(new PortMapper(ctx, internalPort, std::move(options), std::move(changed)));
  boost::system::error_code ec;
  mapper->socket_.open(udp::v4(), ec);
  // Connected: only the gateway's answers arrive, and the local address is
  // the one the gateway sees, which PCP names in its request.
  if (!ec) mapper->socket_.connect(mapper->options_.gateway, ec);
  if (!ec) mapper->clientIP_ = mapper->socket_.local_endpoint(ec).address().to_string();
  if (ec) {
    mapper->firstDone_ = true;
    return mapper;
  }
  auto random = randomBytes(mapper->nonce_.size());
  std::copy(random.begin(), random.end(), mapper->nonce_.begin());
  std::weak_ptr<PortMapper> weak = mapper;
  mapper->ctx_->onDone([weak] {
    if (auto m = weak.lock()) {
      boost::system::error_code ignored;
      m->socket_.cancel(ignored);
    }
  });
  mapper->ctx_->spawn(mapper->run());
  return mapper;
}

asio::awaitable<void> PortMapper::waitFirst(std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!firstDone_ && !closed_) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    co_await firstWake_.waitFor(left);
  }
}

asio::awaitable<void> PortMapper::run() {
  auto self = shared_from_this();
  for (;;) {
    auto granted = co_await requestMapping();
    if (ctx_->done()) co_return;
    publish(granted);
    if (!firstDone_) {
      firstDone_ = true;
      firstWake_.notify();
    }
    auto wait = granted ? std::chrono::steady_clock::duration(
                              std::chrono::seconds(std::max<std::uint32_t>(granted->lifetime / 2, 1)))
                        : options_.retryAfter;
    if (!co_await sleepFor(ctx_, wait)) co_return;
  }
}

asio::awaitable<std::optional<PortMapping>> PortMapper::requestMapping() {
  int suggested = mapping_ ? mapping_->externalPort : internalPort_;
  if (!pcpRefused_) {
    auto request = pcpMapRequest(nonce_, clientIP_, internalPort_, suggested, options_.lifetime);
    if (auto answer = co_await exchange(request)) {
      auto granted = parsePcpMapResponse(*answer, nonce_, internalPort_);
      if (granted) co_return PortMapping{"PCP", granted->externalHost, granted->externalPort, granted->lifetime};
      // A gateway that speaks only NAT-PMP is asked that way from now on.
      if (granted.error().message() == kPcpUnsupportedVersion) pcpRefused_ = true;
    }
    if (ctx_->done()) co_return std::nullopt;
  }
  auto external = co_await exchange(natpmpExternalAddressRequest());
  if (!external) co_return std::nullopt;
  auto host = parseNatpmpExternalAddress(*external);
  if (!host) co_return std::nullopt;
  auto answer = co_await exchange(natpmpMapRequest(internalPort_, suggested, options_.lifetime));
  if (!answer) co_return std::nullopt;
  auto granted = parseNatpmpMapResponse(*answer, internalPort_);
  if (!granted) co_return std::nullopt;
  co_return PortMapping{"NAT-PMP", *host, granted->externalPort, granted->lifetime};
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> PortMapper::exchange(
    const std::vector<std::uint8_t>& request) {
  auto wait = options_.firstWait;
  for (int sent = 0; sent < options_.sendsPerExchange && !ctx_->done(); ++sent, wait *= 2) {
    boost::system::error_code ec;
    socket_.send(asio::buffer(request), 0, ec);
    auto answerBy = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::vector<std::uint8_t> buffer(1100);
      auto receiving = socket_.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      auto raced = co_await withDeadline(std::move(receiving), answerBy);
      if (!raced || ctx_->done()) break;
      auto [rec, n] = *raced;
      // An ICMP "port unreachable" shows as a refused receive: nobody
      // listens, the repeats would be in vain.
      if (rec == asio::error::connection_refused) co_return std::nullopt;
      if (rec) break;
      buffer.resize(n);
      co_return buffer;
    }
  }
  co_return std::nullopt;
}

void PortMapper::publish(std::optional<PortMapping> mapping) {
  // A loopback or empty address is nothing a peer could dial.
  if (mapping &&
      (mapping->externalHost.empty() || mapping->externalPort == 0 || isLoopbackHost(mapping->externalHost))) {
    mapping.reset();
  }
  bool same = mapping.has_value() == mapping_.has_value() && (!mapping || mapping->address() == mapping_->address());
  mapping_ = std::move(mapping);
  if (!same && changed_) changed_(mapping_);
}

void PortMapper::close() {
  if (closed_) return;
  closed_ = true;
  firstWake_.notify();
  if (mapping_ && socket_.is_open()) {
    auto request = mapping_->protocol == "PCP" ? pcpMapRequest(nonce_, clientIP_, internalPort_, 0, 0)
                                               : natpmpMapRequest(internalPort_, 0, 0);
    boost::system::error_code ignored;
    socket_.send(asio::buffer(request), 0, ignored);
  }
  changed_ = nullptr;
  ctx_->cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::optional<std::string> defaultGatewayFromRouteTable(std::string_view table) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    if (destination != "00000000") continue;
    unsigned long value = 0, flagBits = 0;
    try {
      value = std::stoul(gateway, nullptr, 16);
      flagBits = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    constexpr unsigned long kRouteUp = 0x1, kRouteGateway = 0x2;
    if (!(flagBits & kRouteUp) || !(flagBits & kRouteGateway) || value == 0) continue;
    // The kernel writes the address in host byte order (little-endian here).
    asio::ip::address_v4::bytes_type bytes{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                           static_cast<unsigned char>(value >> 16),
                                           static_cast<unsigned char>(value >> 24)};
    return asio::ip::address_v4(bytes).to_string();
  }
  return std::nullopt;
}

std::optional<std::string> defaultGatewayIPv4() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return defaultGatewayFromRouteTable(text.str());
}

std::vector<DirectCandidate> withPortMapping(const std::vector<DirectCandidate>& candidates,
                                             const std::optional<PortMapping>& mapping) {
  std::optional<DirectCandidate> mapped;
  if (mapping) mapped = DirectCandidate{kCandidatePortMapped, "udp", mapping->externalHost, mapping->externalPort};
  std::vector<DirectCandidate> out;
  std::vector<DirectCandidate> loopback;
  for (const auto& c : candidates) {
    if (c.Type == kCandidatePortMapped) continue;
    // Where the router maps the port STUN saw, the mapped candidate takes
    // the reflexive one's place and what it said about the NAT.
    if (mapped && c.Type == kCandidateSrflx && c.address() == mapped->address()) {
      mapped->Mapping = c.Mapping;
      continue;
    }
    if (mapped && c.address() == mapped->address()) {
      mapped.reset();
    }
    (isLoopbackHost(c.Host) ? loopback : out).push_back(c);
  }
  if (mapped) out.push_back(std::move(*mapped));
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

}  // namespace halvern
