// Back-pressure and foreign peers: a reader that stops holds the writer at
// bounded memory; Debian's ngtcp2 example client (which offers only h3) is
// refused by our listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "quic_test_support.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class QuicBackpressureTest : public QuicPairTest {
 protected:
  void SetUp() override {
    serverSettings.streamWindow = serverSettings.maxStreamWindow = 1 << 20;
    serverSettings.connectionWindow = serverSettings.maxConnectionWindow = 2 << 20;
    QuicPairTest::SetUp();
  }
};

TEST_F(QuicBackpressureTest, ReaderThatStopsHoldsTheWriterAtBoundedMemory) {
  constexpr uint64_t kTotal = 32 << 20;
  QuicSettings clientSettings;
  clientSettings.sendBufferLimit = 1 << 20;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient(), clientSettings);
    EXPECT_TRUE(dialed);
    if (!dialed) co_return;
    auto stream = co_await (*dialed)->openStream();
    bool written = false;
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await writePattern(**stream, kTotal));
      (*stream)->closeSend();
      written = true;
    };
    auto reader = [&]() -> asio::awaitable<void> {
      auto accepted = co_await server->accept();
      auto incoming = co_await (*accepted)->acceptStream();
      // Nobody reads yet: the writer must end up parked with a full send
      // buffer, not having pushed everything somewhere.
      auto until = std::chrono::steady_clock::now() + 30s;
      while (!((*stream)->unacknowledged() == clientSettings.sendBufferLimit && (*stream)->blockedByFlowControl()) &&
             std::chrono::steady_clock::now() < until) {
        co_await asio::post(asio::use_awaitable);
        EXPECT_LE((*stream)->unacknowledged(), clientSettings.sendBufferLimit);
      }
      EXPECT_FALSE(written);
      EXPECT_EQ((*stream)->unacknowledged(), clientSettings.sendBufferLimit);
      auto received = co_await readPattern(**incoming);
      EXPECT_TRUE(received);
      if (received) {
        EXPECT_EQ(*received, kTotal);
      }
    };
    co_await (writer() && reader());
    EXPECT_TRUE(written);
  }));
}

TEST_F(QuicPairTest, ExampleClientOfferingOnlyH3IsRefused) {
  const char* example = "/usr/bin/gtlsclient";
  if (access(example, X_OK) != 0) GTEST_SKIP() << "ngtcp2-client is not installed";
  std::string port = std::to_string(serverAddress.port());
  // The pending accept outlives this body (TearDown's shutdown ends it),
  // so what it saw is shared rather than a reference to a local.
  auto accepted = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      [this, accepted]() -> asio::awaitable<void> {
        auto connection = co_await server->accept();
        *accepted = connection.ok();
      },
      asio::detached);
  // The loop runs on its own thread while this one waits for the process;
  // nothing else touches the endpoints meanwhile.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto result = runProcess({example, "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                            "--timeout=10s", "127.0.0.1", port, "https://127.0.0.1:" + port + "/"},
                           Env{}, "", 30s);
  work.reset();
  io.stop();
  loop.join();
  io.restart();
  // The example exits 0 either way; it reports that the peer closed the
  // connection during the handshake.
  EXPECT_NE((result.out + result.err).find("ERR_DRAINING"), std::string::npos) << result.out << result.err;
  EXPECT_FALSE(*accepted);
}

}  // namespace
}  // namespace halvern::testing
