#include "direct/birthday.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"
#include "core/tasks.hpp"
#include "core/wakeup.hpp"
#include "direct/nat_mapping.hpp"
#include "direct/punch_probe.hpp"

namespace halvern {

namespace {

using udp = asio::ip::udp;

// How often the senders look at their budget: 3 probes a tick at most.
constexpr std::chrono::milliseconds kBirthdayTick{10};

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The candidate that announces the mapping, as an address.
std::optional<udp::endpoint> announcing(const std::vector<DirectCandidate>& candidates, NatMapping mapping) {
  for (const auto& c : candidates) {
    if (natMappingFromName(c.Mapping) != mapping || (!c.Network.empty() && c.Network != "udp")) continue;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(c.Host, ec);
    if (ec || c.Port < 1 || c.Port > 65535) continue;
    return udp::endpoint(ip, static_cast<unsigned short>(c.Port));
  }
  return std::nullopt;
}

}  // namespace

BirthdayPlan planBirthday(const std::vector<DirectCandidate>& local, const std::vector<DirectCandidate>& remote) {
  if (portMappingOffered(local, remote) || behindOnePublicAddress(local, remote)) return {};
  NatMapping ours = natMappingOf(local), theirs = natMappingOf(remote);
  if (ours == NatMapping::endpointDependent && theirs == NatMapping::endpointIndependent) {
    if (auto at = announcing(remote, theirs)) return {BirthdayRole::hard, *at};
  }
  if (ours == NatMapping::endpointIndependent && theirs == NatMapping::endpointDependent) {
    if (auto at = announcing(remote, theirs)) return {BirthdayRole::easy, udp::endpoint(at->address(), 0)};
  }
  return {};
}

size_t ProbeBudget::allowedBy(std::chrono::steady_clock::duration elapsed) const {
  if (total_ == 0) return 0;
  auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // Whole seconds and the rest apart, so that long spans do not overflow.
  std::int64_t seconds = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  std::int64_t paced = 1 + seconds * perSecond_ + rest * perSecond_ / 1'000'000'000;
  return static_cast<size_t>(std::min<std::int64_t>(paced, static_cast<std::int64_t>(total_)));
}

RandomPorts::RandomPorts() : rng_(std::random_device{}()) {}

unsigned short RandomPorts::next() {
  constexpr size_t kRange = 65536 - kBirthdayLowestPort;
  if (used_.size() >= kRange) used_.clear();
  std::uniform_int_distribution<int> pick(kBirthdayLowestPort, 65535);
  for (;;) {
    auto port = static_cast<unsigned short>(pick(rng_));
    if (used_.insert(port).second) return port;
  }
}

asio::awaitable<void> sendBirthdayProbes(ContextPtr ctx, std::shared_ptr<PacketConn> conn, asio::ip::address peer,
                                         std::string probe, std::chrono::steady_clock::duration window,
                                         std::function<bool()> landed) {
  if (!conn) co_return;
  ProbeBudget budget;
  RandomPorts ports;
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (ctx->done() || now >= start + window || sent >= budget.total() || (landed && landed())) break;
    for (size_t allowed = budget.allowedBy(now - start); sent < allowed; ++sent) {
      conn->sendTo(udp::endpoint(peer, ports.next()), bytesOf(probe));
    }
    if (!co_await sleepFor(ctx, kBirthdayTick)) break;
  }
}

namespace {

// The hard side's sockets, shared with their receive handlers, which may run
// after openBirthdaySockets has returned (with the sockets closed).
struct BirthdaySockets {
  explicit BirthdaySockets(const asio::any_io_executor& executor) : wake(executor) {}
  std::vector<udp::socket> sockets;
  std::vector<std::array<std::uint8_t, 128>> buffers;
  std::vector<udp::endpoint> senders;
  std::string expected;
  std::optional<size_t> hit;
  udp::endpoint hitFrom;
  Wakeup wake;
};

void receiveProbe(const std::shared_ptr<BirthdaySockets>& state, size_t i) {
  state->sockets[i].async_receive_from(
      asio::buffer(state->buffers[i]), state->senders[i], [state, i](const boost::system::error_code& ec, size_t n) {
        if (state->hit || !state->sockets[i].is_open() || ec == asio::error::operation_aborted) return;
        if (!ec) {
          std::span<const std::uint8_t> got(state->buffers[i].data(), n);
          if (isAuthenticatedPunchProbe(got) &&
              constantTimeEquals(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
                                 state->expected)) {
            state->hit = i;
            state->hitFrom = state->senders[i];
            state->wake.notify();
            return;
          }
        }
        receiveProbe(state, i);
      });
}

}  // namespace

asio::awaitable<std::optional<BirthdayHit>> openBirthdaySockets(ContextPtr ctx, udp::endpoint target, std::string probe,
                                                                std::string expected, BirthdaySocketsOptions options,
                                                                std::function<bool()> stop) {
  auto state = std::make_shared<BirthdaySockets>(ctx->executor());
  state->expected = std::move(expected);
  size_t wanted = std::min(options.sockets, kBirthdayMaxSockets);
  state->sockets.reserve(wanted);
  int normalTTL = 64;
  for (size_t i = 0; i < wanted; ++i) {
    udp::socket socket(ctx->executor());
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
    asio::ip::unicast::hops hops;
    if (!ec) socket.get_option(hops, ec);
    if (!ec) socket.set_option(asio::ip::unicast::hops(kPunchOpeningHops), ec);
    // Out of descriptors or ports: the sockets opened so far still help.
    if (ec) break;
    normalTTL = hops.value();
    state->sockets.push_back(std::move(socket));
  }
  const size_t count = state->sockets.size();
  if (count == 0) co_return std::nullopt;
  state->buffers.resize(count);
  state->senders.resize(count);
  for (size_t i = 0; i < count; ++i) receiveProbe(state, i);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + options.window;
  size_t sent = 0;
  {
    ScopedHook wakeOnEnd(ctx, [state] { state->wake.notify(); });
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (state->hit || ctx->done() || now >= end || (stop && stop())) break;
      for (size_t allowed = options.budget.allowedBy(now - start); sent < allowed; ++sent) {
        boost::system::error_code ignored;
        state->sockets[sent % count].send_to(asio::buffer(probe), target, 0, ignored);
      }
      co_await state->wake.waitUntil(std::min(end, now + kBirthdayTick));
    }
  }
  std::optional<BirthdayHit> result;
  if (state->hit && !ctx->done()) {
    size_t i = *state->hit;
    boost::system::error_code ignored;
    state->sockets[i].set_option(asio::ip::unicast::hops(normalTTL), ignored);
    result.emplace(BirthdayHit{std::move(state->sockets[i]), state->hitFrom});
  }
  for (auto& socket : state->sockets) {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.close(ignored);
  }
  co_return result;
}

}  // namespace halvern
