// The WebSocket connection against a scripted Beast server on loopback.
#include "channel/ws_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>
#include <vector>

#include "support/event_loop.hpp"

namespace halvern {
namespace {

namespace websocket = boost::beast::websocket;

// A port on loopback for a test's Beast server thread, and the client's dial to it.
struct Listener {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};

  asio::awaitable<std::shared_ptr<WsConn>> dial(asio::io_context& client) {
    auto ctx = Context::background(client.get_executor());
    std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    auto conn = co_await WsConn::dial(ctx, url, WsDialOptions{}, nullptr);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    co_return conn ? *conn : nullptr;
  }
};

// A server that says one thing and then nothing more (it still reads, so it
// would answer pings): the silence bound ends the connection.
TEST(WsConnTest, ASilentPeerEndsTheConnectionAfterTheSilenceLimit) {
  Listener listener;
  std::thread server([&] {
    websocket::stream<asio::ip::tcp::socket> ws(listener.acceptor.accept());
    ws.accept();
    ws.text(true);
    ws.write(asio::buffer(std::string("first")));
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);  // ends when the client gives up
  });
  asio::io_context io;
  Result<std::string> first = makeError("not read"), second = makeError("not read");
  EXPECT_TRUE(testing::runOnLoop(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await listener.dial(io);
    if (!conn) co_return;
    conn->setSilenceLimit(std::chrono::milliseconds(300));
    first = co_await conn->read();
    second = co_await conn->read();
    EXPECT_TRUE(conn->isClosed());
  }));
  server.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "first");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "i/o timeout");
}

// Frames queued faster than the writer runs leave in batches; the server
// must still read every one whole and in order, small and large alike.
TEST(WsConnTest, FramesQueuedTogetherArriveWholeAndInOrder) {
  Listener listener;
  auto message = [](int i) { return std::to_string(i) + ":" + std::string((i % 7) * 9000 + i, 'a' + i % 26); };
  constexpr int kMessages = 300;
  std::vector<std::string> received;
  std::thread server([&] {
    websocket::stream<asio::ip::tcp::socket> ws(listener.acceptor.accept());
    ws.accept();
    for (int i = 0; i < kMessages; ++i) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      if (ec) break;
      received.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
  });
  asio::io_context io;
  EXPECT_TRUE(testing::runOnLoop(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await listener.dial(io);
    if (!conn) co_return;
    for (int i = 0; i + 1 < kMessages; ++i) EXPECT_FALSE(co_await conn->send(message(i)));
    EXPECT_FALSE(co_await conn->write(message(kMessages - 1)));
  }));
  server.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[i], message(i)) << "message " << i;
}

// A close queued between data frames goes out at once: it waits for the
// server's answer, so holding it back for the batch's last frame would stall
// the orderly close until its deadline.
TEST(WsConnTest, ACloseQueuedAmongFramesIsSentAtOnce) {
  Listener listener;
  std::promise<void> queued;
  std::vector<std::size_t> sizes;
  bool sawClose = false;
  std::thread server([&] {
    websocket::stream<asio::ip::tcp::socket> ws(listener.acceptor.accept());
    ws.accept();
    ws.read_message_max(64 << 20);
    queued.get_future().wait();  // the client's writer is stuck in the large frame until now
    while (true) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      sawClose = ec == websocket::error::closed;
      if (ec) break;
      sizes.push_back(buffer.size());
    }
  });
  asio::io_context io;
  const std::string large(32 << 20, 'x');  // more than the socket buffers hold
  EXPECT_TRUE(testing::runOnLoop(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await listener.dial(io);
    if (!conn) co_return;
    auto ex = co_await asio::this_coro::executor;
    EXPECT_FALSE(co_await conn->send(large));
    co_await asio::post(ex, asio::use_awaitable);  // the writer takes the large frame alone
    EXPECT_FALSE(co_await conn->send("a"));
    // Runs once the close below is queued: a frame after it, then the
    // server starts reading.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await asio::post(ex, asio::use_awaitable);  // co_spawn may start it right here
          (void)co_await conn->send("b");
          queued.set_value();
        },
        asio::detached);
    co_await conn->close(std::chrono::seconds(30));
  }));
  server.join();
  EXPECT_TRUE(sawClose);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{large.size(), 1}));
}

}  // namespace
}  // namespace halvern
