#include "direct/port_mapper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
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

using IgdStrand = asio::strand<asio::thread_pool::executor_type>;

// The IGD's blocking calls on the worker strand. Plain functions: the jobs
// are built outside any coroutine frame (g++ 12 copies a lambda's captured
// strings bitwise when the lambda is a temporary of a co_await).
asio::awaitable<Result<IgdDevice>> discoverIgd(IgdStrand strand, std::shared_ptr<IgdClient> igd,
                                               std::chrono::milliseconds wait) {
  return WorkerPool::runOn(strand, [igd, wait] { return igd->discover(wait); });
}

// Maps the first of `ports` the router lets us have, with the lease asked
// for or, where the router refuses leases, until deleted.
asio::awaitable<Result<PortMapping>> addIgdMapping(IgdStrand strand, std::shared_ptr<IgdClient> igd, IgdDevice device,
                                                   std::vector<int> ports, int internal, std::uint32_t lease) {
  return WorkerPool::runOn(strand, [igd, device, ports, internal, lease]() -> Result<PortMapping> {
    auto host = igd->externalAddress(device);
    if (!host) return host.error();
    PortMapping m{kPortMappingUPnP, *host, 0, lease};
    int rc = -1;
    for (int port : ports) {
      m.externalPort = port;
      rc = igd->addMapping(device, port, internal, m.lifetime);
      if (rc == kIgdOnlyPermanentLeases && m.lifetime != 0) {
        m.lifetime = 0;
        rc = igd->addMapping(device, port, internal, 0);
      }
      if (rc != kIgdConflictInMappingEntry) break;
    }
    if (rc != 0) return makeError("UPnP IGD refused the mapping (" + std::to_string(rc) + ")");
    return m;
  });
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
    // A permanent mapping is asked for again as if leased, which finds one
    // the router lost when it restarted.
    std::uint32_t life = granted ? (granted->lifetime ? granted->lifetime : options_.lifetime) : 0;
    if (granted && options_.memory) {
      options_.memory->protocol = granted->protocol;
      if (granted->protocol == kPortMappingUPnP) options_.memory->igd = igdDevice_;
    }
    auto wait = granted
                    ? std::chrono::steady_clock::duration(std::chrono::seconds(std::max<std::uint32_t>(life / 2, 1)))
                    : options_.retryAfter;
    if (!co_await sleepFor(ctx_, wait)) co_return;
  }
}

asio::awaitable<std::optional<PortMapping>> PortMapper::requestMapping() {
  // A mapping the IGD granted is renewed there: neither of the others answered.
  const auto& memory = options_.memory;
  bool igdFirst = mapping_ ? mapping_->protocol == kPortMappingUPnP : memory && memory->protocol == kPortMappingUPnP;
  if (!mapping_ && memory && memory->protocol == kPortMappingNATPMP) pcpRefused_ = true;
  if (igdFirst) {
    if (auto renewed = co_await requestIgdMapping()) co_return renewed;
    if (ctx_->done()) co_return std::nullopt;
  }
  int suggested = mapping_ ? mapping_->externalPort : internalPort_;
  if (!pcpRefused_) {
    auto request = pcpMapRequest(nonce_, clientIP_, internalPort_, suggested, options_.lifetime);
    if (auto answer = co_await exchange(request)) {
      auto granted = parsePcpMapResponse(*answer, nonce_, internalPort_);
      if (granted) {
        co_return PortMapping{kPortMappingPCP, granted->externalHost, granted->externalPort, granted->lifetime};
      }
      // A gateway that speaks only NAT-PMP is asked that way from now on.
      if (errorIs(granted.error(), pcpUnsupported())) pcpRefused_ = true;
    }
    if (ctx_->done()) co_return std::nullopt;
  }
  if (auto external = co_await exchange(natpmpExternalAddressRequest())) {
    if (auto host = parseNatpmpExternalAddress(*external)) {
      if (auto answer = co_await exchange(natpmpMapRequest(internalPort_, suggested, options_.lifetime))) {
        if (auto granted = parseNatpmpMapResponse(*answer, internalPort_)) {
          co_return PortMapping{kPortMappingNATPMP, *host, granted->externalPort, granted->lifetime};
        }
      }
    }
  }
  if (ctx_->done()) co_return std::nullopt;
  co_return co_await requestIgdMapping();
}

asio::awaitable<std::optional<PortMapping>> PortMapper::requestIgdMapping() {
  if (!options_.igd || !options_.workers) co_return std::nullopt;
  auto self = shared_from_this();
  if (!igdStrand_) igdStrand_.emplace(asio::make_strand(options_.workers->executor()));
  auto igd = options_.igd;
  if (!igdDevice_ && options_.memory) igdDevice_ = options_.memory->igd;
  if (!igdDevice_) {
    auto found = co_await discoverIgd(*igdStrand_, igd, options_.igdDiscoveryWait);
    if (!found || ctx_->done()) co_return std::nullopt;
    igdDevice_ = *found;
  }
  // The port asked for first, then others where another machine holds it.
  std::vector<int> ports{mapping_ ? mapping_->externalPort : internalPort_};
  auto random = randomBytes(4);
  for (size_t i = 0; i + 1 < random.size(); i += 2) {
    unsigned value = static_cast<unsigned char>(random[i]) << 8 | static_cast<unsigned char>(random[i + 1]);
    ports.push_back(1024 + static_cast<int>(value % (65536 - 1024)));
  }
  std::uint32_t lease = igdPermanentOnly_ ? 0 : options_.lifetime;
  auto granted = co_await addIgdMapping(*igdStrand_, igd, *igdDevice_, std::move(ports), internalPort_, lease);
  if (granted && granted->lifetime == 0) igdPermanentOnly_ = true;
  if (closed_ || ctx_->done()) {
    // Granted while the mapper closed: nobody else will delete it.
    if (granted) deleteIgdMapping(granted->externalPort);
    co_return std::nullopt;
  }
  if (!granted) {
    // A router that moved its control URL (a restart) is found again next time.
    igdDevice_.reset();
    co_return std::nullopt;
  }
  co_return *granted;
}

void PortMapper::deleteIgdMapping(int externalPort) {
  if (!igdStrand_ || !igdDevice_ || !options_.igd) return;
  asio::post(*igdStrand_,
             [igd = options_.igd, device = *igdDevice_, externalPort] { igd->deleteMapping(device, externalPort); });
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
  if (mapping_ && mapping_->protocol == kPortMappingUPnP) {
    deleteIgdMapping(mapping_->externalPort);
  } else if (mapping_ && socket_.is_open()) {
    auto request = mapping_->protocol == kPortMappingPCP ? pcpMapRequest(nonce_, clientIP_, internalPort_, 0, 0)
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
