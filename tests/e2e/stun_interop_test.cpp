// The STUN client against real responders on loopback: coturn's turnserver
// in STUN-only mode, and the stand-in server's responder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "direct/candidate_gather.hpp"
#include "direct/stun_client.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// One query, run to completion on a fresh loop.
Result<MappedAddress> query(udp::socket& socket, asio::io_context& io, const std::string& server) {
  // Empty until the coroutine stores its result; it is read only after the loop has run out of
  // work.
  std::optional<Result<MappedAddress>> out;
  SocketPacketConn conn(socket);
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine's frame
  // keeps its parameters but not the captures of the lambda object. The string is copied into the
  // frame; the connection and the result slot are locals here that outlive the run.
  auto task = [](PacketConn& c, std::string s, std::optional<Result<MappedAddress>>* into) -> asio::awaitable<void> {
    into->emplace(co_await querySTUNWithPacketConn(c, s));
  };
  // Rethrowing from the completion handler carries an exception out of io.run() to the test, so
  // the empty optional is never dereferenced.
  asio::co_spawn(io, task(conn, server, &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // A loop that has run out of work stays stopped. Without the restart, a second query on the same
  // io_context would return at once and leave no result.
  io.restart();
  io.run();
  return std::move(*out);
}

// Asks until the server answers: it needs a moment to open its port.
Result<MappedAddress> queryUntilAnswered(udp::socket& socket, asio::io_context& io, const std::string& server) {
  // The limit is checked between queries only, so one under way when the 30 seconds end still
  // finishes.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto result = query(socket, io, server);
  while (!result && std::chrono::steady_clock::now() < limit) result = query(socket, io, server);
  // On a timeout this is the last failure, which the caller can print.
  return result;
}

unsigned short freeUDPPort() {
  asio::io_context io;
  // Port 0 lets the system choose; the probe closes on return, which frees the port for the server
  // to bind.
  udp::socket probe(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST(STUNInteropTest, CoturnReportsTheMappedAddress) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed (scripts/install-deps)";
  // Holds the server's pid and database files, and is declared before the process so that it is
  // removed after it.
  TempDir dir;
  unsigned short port = freeUDPPort();
  Env env;
  env["PATH"] = "/usr/bin:/bin";
  ChildProcess turn({"/usr/bin/turnserver",
                     "-n",
                     "--stun-only",
                     "--no-auth",
                     "--listening-ip",
                     "127.0.0.1",
                     "--listening-port",
                     std::to_string(port),
                     "--no-cli",
                     "--no-tls",
                     "--no-dtls",
                     "--no-tcp",
                     "--no-rfc5780",
                     "--no-software-attribute",
                     "--log-file",
                     "stdout",
                     "--simple-log",
                     "--pidfile",
                     dir.file("turnserver.pid"),
                     "--userdb",
                     dir.file("turndb")},
                    env);
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto mapped = queryUntilAnswered(socket, io, "127.0.0.1:" + std::to_string(port));
  // Sent before the assertions, since a failed ASSERT leaves the test at once.
  turn.signal(SIGTERM);
  ASSERT_TRUE(mapped) << mapped.error().message() << "\n" << turn.out();
  EXPECT_EQ(mapped->host, "127.0.0.1");
  EXPECT_EQ(mapped->port, socket.local_endpoint().port());
}

TEST(STUNInteropTest, DevServerResponderReportsTheMappedAddress) {
  DevServer server;
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // One query is enough here, without the retries that the other server needs while it starts.
  auto mapped = query(socket, io, server.url("stun"));
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(mapped->host, "127.0.0.1");
  EXPECT_EQ(mapped->port, socket.local_endpoint().port());

  // Gathering through it: the loopback address comes back as server-reflexive,
  // the socket's own address, so the mapping is known to be none.
  SocketPacketConn conn(socket);
  std::vector<DirectCandidate> candidates;
  auto gather = [](PacketConn& c, std::string s, std::vector<DirectCandidate>* into) -> asio::awaitable<void> {
    // The list is a local of the coroutine, so it lives in the frame while the gathering is
    // suspended.
    std::vector<std::string> servers{s};
    *into = co_await directCandidatesForPacketConn(c, servers);
  };
  asio::co_spawn(io, gather(conn, server.url("stun"), &candidates), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The earlier query has already run this loop to its end, so it must be restarted here too.
  io.restart();
  io.run();
  // Guards the call to back() below, which is undefined on an empty vector.
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.back(), (DirectCandidate{"srflx", "udp", "127.0.0.1", socket.local_endpoint().port(), "none"}));
}

// A second responder, for clients that compare two servers' answers.
TEST(STUNInteropTest, DevServerAnswersOnEveryResponderAddress) {
  // Each address asks for port 0, so the system assigns two different ports, read back under the
  // names stun and stun2.
  DevServer server({"--stun-listen", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0"});
  EXPECT_NE(server.url("stun"), server.url("stun2"));
  asio::io_context io;
  // Both responders are asked from this one socket, so each must report the same port: the mapping
  // does not depend on the destination.
  udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  for (const char* name : {"stun", "stun2"}) {
    auto mapped = query(socket, io, server.url(name));
    ASSERT_TRUE(mapped) << name << ": " << mapped.error().message();
    EXPECT_EQ(mapped->port, socket.local_endpoint().port()) << name;
  }
}

}  // namespace
}  // namespace halvern::testing
