// Who a listening endpoint lets start a handshake: Initials from addresses
// that never answer take few slots, the rest are asked to prove their
// address with a Retry, and a real client gets through either way.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "quic_test_support.hpp"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

class QuicAdmissionTest : public QuicPairTest {
 protected:
  // Waits (with a generous deadline) until the condition holds.
  asio::awaitable<bool> eventually(std::function<bool()> condition) {
    asio::steady_timer timer(io);
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (condition()) co_return true;
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return condition();
  }
};

TEST_F(QuicAdmissionTest, UnprovenHandshakesPastTheLimitsAreRetried) {
  struct Case {
    std::string name;
    size_t sources;
    size_t initials;
    size_t handshakes;  // kept by the server
  };
  QuicAdmission admission;
  admission.unvalidatedHandshakeTimeout = 60s;  // none may end during the case
  std::vector<Case> cases = {
      {"below the threshold", 10, 10, 10},
      {"many sources past the threshold", admission.retryThreshold + 8, admission.retryThreshold + 8,
       admission.retryThreshold},
      {"one source past its cap", 1, admission.perSourceHandshakes + 4, admission.perSourceHandshakes},
  };
  for (const auto& c : cases) {
    // A fresh server for each case.
    auto caseSocket = openSocket();
    auto listener = QuicEndpoint::create(caseSocket);
    listener->listen(serverTLS()->tls, serverSettings, admission);
    UdpEndpoint target(asio::ip::address_v4::loopback(), caseSocket->localEndpoint().port());
    UnansweringSenders senders(io, c.sources);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      auto initials = co_await captureInitials(io, pinnedClient(), c.initials);
      co_await senders.send(initials, target);
      EXPECT_EQ(senders.answers(), c.initials) << c.name;
      EXPECT_EQ(listener->handshakeCount(), c.handshakes) << c.name;
      EXPECT_EQ(senders.retries(), c.initials - c.handshakes) << c.name;
      EXPECT_EQ(listener->retriesSent(), c.initials - c.handshakes) << c.name;
    })) << c.name;
    // Ends its half-open handshakes at once, without their closing period.
    listener.reset();
    caseSocket->close();
    io.poll();
  }
}

TEST_F(QuicAdmissionTest, UnprovenHandshakesEndAfterTheShortLimit) {
  QuicAdmission admission;
  admission.unvalidatedHandshakeTimeout = 200ms;
  serverSettings.handshakeTimeout = 60s;
  server->listen(serverTLS()->tls, serverSettings, admission);
  UnansweringSenders senders(io, 1);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto initials = co_await captureInitials(io, pinnedClient(), 1);
    co_await senders.send(initials, serverAddress);
    EXPECT_EQ(server->handshakeCount(), 1u);
    EXPECT_TRUE(co_await eventually([&] { return server->handshakeCount() == 0; }));
    EXPECT_EQ(server->connectionCount(), 0u);
  }));
}

// The client follows the Retry on its own, and the server's transport
// parameters name the IDs that Retry changed as the client checks them.
TEST_F(QuicAdmissionTest, AClientAskedToRetryCompletesItsHandshake) {
  QuicAdmission admission;
  admission.retryThreshold = 0;
  server->listen(serverTLS()->tls, serverSettings, admission);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    EXPECT_TRUE(dialed) << dialed.error().message();
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!dialed || !accepted) co_return;
    EXPECT_EQ(server->retriesSent(), 1u);
    auto stream = co_await (*dialed)->openStream();
    EXPECT_TRUE(stream);
    EXPECT_FALSE(co_await writePattern(**stream, 100000));
    (*stream)->closeSend();
    auto incoming = co_await (*accepted)->acceptStream();
    EXPECT_TRUE(incoming);
    auto received = co_await readPattern(**incoming);
    EXPECT_TRUE(received && *received == 100000u);
    (*dialed)->close(0, "");
  }));
}

}  // namespace
}  // namespace halvern::testing
