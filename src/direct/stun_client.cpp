#include "direct/stun_client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "core/deadline.hpp"
#include "core/port.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"
#include "net/net_errors.hpp"

namespace halvern {

namespace {

using asio::ip::udp;

// A dual-stack socket reports IPv4 senders as IPv4-mapped IPv6 addresses, which would not compare
// equal to the same address in IPv4 form.
udp::endpoint plainEndpoint(const udp::endpoint& e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port()};
  }
  return e;
}

// One server's query while the answers are read.
struct PendingQuery {
  PendingQuery() : settled(true) {}  // nothing was sent
  PendingQuery(const udp::endpoint& target, const STUNTransactionID& id) : target(target), transactionID(id) {}
  udp::endpoint target;
  STUNTransactionID transactionID{};
  bool settled = false;
  Error passedOver;
};

}  // namespace

asio::awaitable<Result<udp::endpoint>> resolveSTUNServer(std::string server) {
  server = trimSpace(server);
  if (server.empty()) co_return makeError("STUN server is empty");
  if (!contains(server, ":")) server += ":" + std::to_string(kSTUNDefaultPort);
  auto parts = splitHostPort(server);
  if (!parts) co_return parts.error();
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(parts->host, ec);
  bool numericPort = !parts->port.empty() && parts->port.find_first_not_of("0123456789") == std::string::npos;
  if (!ec && numericPort) {
    auto port = parsePort(parts->port, PortText::digits, 0);
    if (!port) co_return makeError("address " + server + ": invalid port");
    auto endpoint = plainEndpoint(udp::endpoint(literal, *port));
    if (!endpoint.address().is_v4()) co_return makeError("address " + parts->host + ": no suitable address found");
    co_return endpoint;
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto flags = numericPort ? udp::resolver::numeric_service : udp::resolver::flags{};
  auto [rec, results] =
      co_await resolver.async_resolve(udp::v4(), parts->host, parts->port, flags, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return makeError("lookup " + parts->host + ": " + rec.message());
  for (const auto& entry : results) {
    auto endpoint = plainEndpoint(entry.endpoint());
    if (endpoint.address().is_v4()) co_return endpoint;
  }
  co_return makeError("address " + parts->host + ": no suitable address found");
}

asio::awaitable<Result<MappedAddress>> querySTUNWithPacketConn(PacketConn& conn, std::string server) {
  std::vector<std::string> servers{std::move(server)};
  auto answers = co_await querySTUNServersWithPacketConn(conn, std::move(servers), 1);
  co_return std::move(answers.front().mapped);
}

asio::awaitable<std::vector<STUNAnswer>> querySTUNServersWithPacketConn(PacketConn& conn,
                                                                        std::vector<std::string> servers,
                                                                        size_t wanted) {
  std::vector<STUNAnswer> answers;
  std::vector<PendingQuery> pending;
  std::set<std::string> seen;
  for (auto& server : servers) {
    auto target = co_await resolveSTUNServer(server);
    if (!target) {
      answers.push_back({std::move(server), false, target.error()});
      pending.emplace_back();
      continue;
    }
    if (!seen.insert(target->address().to_string() + ":" + std::to_string(target->port())).second) continue;
    auto request = newSTUNBindingRequest();
    if (!request) {
      answers.push_back({std::move(server), false, request.error()});
      pending.emplace_back();
      continue;
    }
    if (auto ec = conn.sendTo(*target, request->message)) {
      answers.push_back({std::move(server), false, makeError("write udp: " + ec.message())});
      pending.emplace_back();
      continue;
    }
    answers.push_back({std::move(server), true, makeError(std::string("read udp: ") + kIOTimeout)});
    pending.emplace_back(*target, request->transactionID);
  }
  // The good answers known in list order: every server ahead of them has
  // settled. Done once there are `wanted` of them, or all have settled.
  auto knownInOrder = [&](bool& allSettled) {
    size_t good = 0;
    allSettled = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!pending[i].settled) return good;
      if (answers[i].mapped) ++good;
    }
    allSettled = true;
    return good;
  };

  // Datagrams from anyone else, or answers to another transaction (a late
  // keepalive answer), are passed over until the deadline: a stray packet
  // must not end a query.
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + kSTUNAnswerTimeout;
  bool graceSet = false;
  while (true) {
    bool allSettled = false;
    size_t known = knownInOrder(allSettled);
    if (allSettled || known >= wanted) break;
    if (known >= 1 && !graceSet) {
      // The first answer is in: the others get as long again, and a little
      // more, so that one server that stays silent does not hold it back.
      graceSet = true;
      auto now = std::chrono::steady_clock::now();
      deadline = std::min(deadline, now + (now - started) + kSTUNLaterAnswerGrace);
    }
    auto receiving = conn.receive();
    auto raced = co_await withDeadline(std::move(receiving), deadline);
    if (!raced) break;
    auto& received = *raced;
    if (!received) {
      for (size_t i = 0; i < pending.size(); ++i) {
        if (!pending[i].settled) answers[i].mapped = received.error();
      }
      co_return answers;
    }
    auto& datagram = *received;
    if (datagram.data.size() > kSTUNReadBuffer) datagram.data.resize(kSTUNReadBuffer);
    auto from = plainEndpoint(datagram.from);
    bool fromServer = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      auto& p = pending[i];
      if (from.port() != p.target.port() || from.address() != p.target.address()) continue;
      fromServer = true;
      if (p.settled) continue;
      const auto& id = p.transactionID;
      bool ours =
          datagram.data.size() >= kSTUNHeaderSize && std::equal(id.begin(), id.end(), datagram.data.begin() + 8);
      if (!ours) {
        p.passedOver = makeError("invalid STUN response correlation");
        continue;
      }
      p.settled = true;
      answers[i].mapped = parseSTUNXORMapped(datagram.data, id);
    }
    if (fromServer) continue;
    for (auto& p : pending) {
      if (!p.settled) p.passedOver = makeError("STUN response came from an unexpected sender");
    }
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!pending[i].settled && pending[i].passedOver) answers[i].mapped = pending[i].passedOver;
  }
  co_return answers;
}

asio::awaitable<void> keepNATMappingAlive(ContextPtr ctx, std::shared_ptr<PacketConn> conn,
                                          std::vector<std::string> servers,
                                          std::chrono::steady_clock::duration interval, MappingObserver observer) {
  if (!conn || interval <= std::chrono::steady_clock::duration::zero() || servers.empty()) co_return;
  std::vector<udp::endpoint> targets;
  std::set<std::string> seen;
  for (const auto& server : servers) {
    auto resolved = co_await resolveSTUNServer(server);
    if (!resolved || !seen.insert(resolved->address().to_string() + ":" + std::to_string(resolved->port())).second) {
      continue;
    }
    targets.push_back(*resolved);
  }
  if (targets.empty()) co_return;

  auto next = std::chrono::steady_clock::now();
  std::vector<std::optional<STUNTransactionID>> pending(targets.size());
  while (!ctx->done()) {
    for (size_t i = 0; i < targets.size(); ++i) {
      pending[i].reset();
      auto request = newSTUNBindingRequest();
      if (!request) continue;
      // A lost keepalive is retried on the next tick.
      if (!conn->sendTo(targets[i], request->message)) pending[i] = request->transactionID;
    }
    next += interval;
    if (observer) {
      // Answers to an earlier pass, or from anyone else, are passed over.
      std::vector<std::optional<MappedAddress>> answers(targets.size());
      auto answerBy = std::min(std::chrono::steady_clock::now() + kSTUNAnswerTimeout, next);
      while (!ctx->done() && !answers[0]) {
        auto receiving = conn->receive();
        auto raced = co_await withDeadline(ctx, std::move(receiving), answerBy);
        if (!raced) break;
        auto& received = *raced;
        if (!received) break;
        auto from = plainEndpoint(received->from);
        for (size_t i = 0; i < targets.size(); ++i) {
          if (!pending[i] || from != targets[i]) continue;
          auto mapped = parseSTUNXORMapped(received->data, *pending[i]);
          if (mapped) answers[i] = std::move(*mapped);
        }
      }
      if (ctx->done()) co_return;
      std::optional<MappedAddress> first;
      for (auto& answer : answers) {
        if (answer) {
          first = std::move(answer);
          break;
        }
      }
      observer(std::move(first));
    }
    bool slept = co_await sleepUntil(ctx, next);
    if (!slept) co_return;
  }
}

}  // namespace halvern
