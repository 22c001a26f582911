#pragma once
// The birthday method, for a side whose NAT maps every destination to a new
// port (hard) against one whose NAT keeps one mapping per socket (easy). The
// easy side's reflexive address is known, the hard side's port toward it is
// not: the hard side opens many sockets, each sending toward the easy side's
// reflexive address and so getting a mapping of its own, while the easy side
// probes random ports of the hard side's public address. The first probe that
// meets one of those mappings reaches its socket, and that socket and the
// probe's sender are the path the QUIC dial takes.
//
// The hard side's probes cross only its own router (see kPunchOpeningHops):
// one that reached the easy side's NAT before the easy side had sent to its
// port would make that NAT map the easy side's own probes to that port
// elsewhere. Only authenticated probes count as a landing.
//
// For the same reason nothing else of the hard side may reach the easy
// side's NAT at its reflexive port while the easy side guesses: not its
// punch probes past their opening phase, nor a dial from its main socket.
// Such a packet leaves state there (its mapped port toward the easy side's
// port, unanswered, for some 30 s); one easy probe to that port then clashes
// and is given another port, and a Linux masquerade gives every later flow
// of that socket the port of its newest mapping: the easy side's probes come
// from a port nobody aims at, and no attempt lands until that state expires.
// So the hard side keeps its punch probes small all along and dials the easy
// side's reflexive address only once the window is over.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "direct/candidate.hpp"
#include "direct/packet_conn.hpp"
#include "direct/punch.hpp"

namespace halvern {

// At most this many extra sockets on the hard side per attempt.
inline constexpr size_t kBirthdayMaxSockets = 256;
// Probes of one attempt (either side's): at most this many a second, and
// this many in all; all of them fit in the window.
inline constexpr int kBirthdayProbesPerSecond = 300;
inline constexpr size_t kBirthdayMaxProbes = 1500;
// The punching window and 3 s more: with 256 mappings among some 64000
// ports, 1500 probes miss them all about once in 400 attempts.
inline constexpr std::chrono::steady_clock::duration kBirthdayWindow = kPunchDuration + std::chrono::seconds(3);
// Ports below this are not given out by NATs for the high ports we bind.
inline constexpr int kBirthdayLowestPort = 1024;

enum class BirthdayRole { none, hard, easy };

struct BirthdayPlan {
  BirthdayRole role = BirthdayRole::none;
  // The hard side aims at the easy side's reflexive address; the easy side
  // probes random ports of the hard side's public address (port 0 here).
  asio::ip::udp::endpoint target;
};

// What to do, from both sides' candidates (each side's mapping rides on its
// reflexive candidate). Nothing unless one side is known to map per
// destination and the other per socket, and neither offers a port mapping
// (which needs no guessing) nor shares the other's public address (their
// own addresses meet). A peer that announces no mapping gets none.
BirthdayPlan planBirthday(const std::vector<DirectCandidate>& local, const std::vector<DirectCandidate>& remote);

// How many probes of an attempt may have gone out after `elapsed`: one at
// once, then kBirthdayProbesPerSecond a second, kBirthdayMaxProbes in all.
class ProbeBudget {
 public:
  ProbeBudget(int perSecond = kBirthdayProbesPerSecond, size_t total = kBirthdayMaxProbes)
      : perSecond_(perSecond), total_(total) {}
  size_t allowedBy(std::chrono::steady_clock::duration elapsed) const;
  size_t total() const { return total_; }

 private:
  int perSecond_;
  size_t total_;
};

// Distinct random ports of [kBirthdayLowestPort, 65535], none twice.
class RandomPorts {
 public:
  RandomPorts();
  unsigned short next();

 private:
  std::mt19937 rng_;
  std::unordered_set<unsigned short> used_;
};

// The easy side: authenticated probes (`probe`) to random ports of `peer`
// from `conn`, within the budget, until the window has passed, the context
// ends or `landed` says the path is open.
asio::awaitable<void> sendBirthdayProbes(ContextPtr ctx, std::shared_ptr<PacketConn> conn, asio::ip::address peer,
                                         std::string probe, std::chrono::steady_clock::duration window,
                                         std::function<bool()> landed);

// Where the easy side's probe landed: the hard side's socket it reached
// (back to its normal TTL) and the address it came from.
struct BirthdayHit {
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint from;
};

struct BirthdaySocketsOptions {
  size_t sockets = kBirthdayMaxSockets;
  std::chrono::steady_clock::duration window = kBirthdayWindow;
  ProbeBudget budget{};
};

// The hard side: opens up to `options.sockets` sockets (fewer when the
// system refuses more), sends `probe` from each toward `target` in turn
// within the budget, and returns the first socket that receives `expected`
// from anyone. Every other socket is closed before it returns; nothing when
// no probe landed within the window, the context ended or `stop` said so.
asio::awaitable<std::optional<BirthdayHit>> openBirthdaySockets(ContextPtr ctx, asio::ip::udp::endpoint target,
                                                                std::string probe, std::string expected,
                                                                BirthdaySocketsOptions options,
                                                                std::function<bool()> stop = {});

}  // namespace halvern
