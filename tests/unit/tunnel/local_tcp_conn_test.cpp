// The bounded write queue of a local connection: its limits, that a full
// queue makes the sender wait instead of losing the stream, that queued
// chunks survive an orderly end, and that a failed write is reported.
#include "tunnel/local_tcp_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <vector>

namespace halvern {
namespace {

using tcp = asio::ip::tcp;

class LocalTCPConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    peer = std::make_unique<tcp::socket>(acceptor.accept());
    conn = std::make_shared<LocalTCPConn>(std::move(client));
  }
  // Runs the loop until pred holds (generous deadline).
  bool runUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(10));
      io.restart();
    }
    return pred();
  }
  asio::io_context io;
  std::unique_ptr<tcp::socket> peer;
  std::shared_ptr<LocalTCPConn> conn;
};

TEST_F(LocalTCPConnTest, QueueLimits) {
  // Without a writer nothing drains: limits are on what waits.
  EXPECT_TRUE(conn->enqueue(std::string(LocalTCPConn::kMaxQueuedBytes, 'a')));
  EXPECT_FALSE(conn->enqueue("b"));  // one byte over 256 KiB
  auto other = std::make_shared<LocalTCPConn>(tcp::socket(io));
  EXPECT_FALSE(other->enqueue(std::string(LocalTCPConn::kMaxQueuedBytes + 1, 'a')));
  for (std::size_t i = 0; i < LocalTCPConn::kMaxQueuedChunks; ++i) ASSERT_TRUE(other->enqueue("x")) << i;
  EXPECT_FALSE(other->enqueue("x"));            // the 257th chunk
  EXPECT_FALSE(other->enqueue(std::string()));  // even an empty one
  other->close();
  EXPECT_FALSE(other->enqueue("x"));
  EXPECT_EQ(other->queuedBytes(), 0u);
}

// A service that reads slower than chunks arrive: the sender waits for room
// and every byte arrives in order, instead of the stream being closed as
// saturated at the first burst (8 MiB against a 256 KiB queue).
TEST_F(LocalTCPConnTest, ASlowReaderSlowsTheSenderAndLosesNothing) {
  asio::co_spawn(io, conn->writerLoop([] { ADD_FAILURE() << "write failed"; }), asio::detached);
  std::string sent;
  int refused = -1;
  bool sending = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 128; ++i) {
          std::string chunk(65536, static_cast<char>('a' + i % 26));
          chunk[0] = static_cast<char>(i);
          sent += chunk;
          if (!co_await conn->enqueueWhenRoom(std::move(chunk))) {
            refused = i;
            break;
          }
        }
        sending = false;
      },
      asio::detached);

  // The service reads 16 KiB per millisecond: far slower than the sender.
  std::string received;
  std::vector<char> buffer(16384);
  asio::steady_timer pace(io);
  std::function<void()> readMore = [&] {
    pace.expires_after(std::chrono::milliseconds(1));
    pace.async_wait([&](boost::system::error_code) {
      peer->async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
        received.append(buffer.data(), n);
        if (!ec && received.size() < 128u * 65536) readMore();
      });
    });
  };
  readMore();
  ASSERT_TRUE(runUntil([&] { return !sending && (refused >= 0 || received.size() >= sent.size()); }));
  EXPECT_EQ(refused, -1) << "chunk refused as saturated";
  EXPECT_TRUE(received == sent) << "bytes lost or out of order";
}

TEST_F(LocalTCPConnTest, EnqueueWhenRoomRefusesWhatCanNeverFit) {
  struct Case {
    const char* name;
    std::function<void(LocalTCPConn&)> prepare;
    std::size_t size;
  };
  const Case cases[] = {
      {"a chunk larger than the whole queue", [](LocalTCPConn&) {}, LocalTCPConn::kMaxQueuedBytes + 1},
      {"a closed connection", [](LocalTCPConn& c) { c.close(); }, 10},
      {"a connection that drains to its end", [](LocalTCPConn& c) { c.closeAfterDrain(); }, 10},
  };
  for (const auto& c : cases) {
    auto other = std::make_shared<LocalTCPConn>(tcp::socket(io));
    c.prepare(*other);
    std::optional<bool> queued;
    asio::co_spawn(io, other->enqueueWhenRoom(std::string(c.size, 'x')),
                   [&](std::exception_ptr, bool ok) { queued = ok; });
    ASSERT_TRUE(runUntil([&] { return queued.has_value(); })) << c.name;
    EXPECT_FALSE(*queued) << c.name;
  }
}

// Closing the connection releases a sender that waits for room at once.
TEST_F(LocalTCPConnTest, CloseReleasesAWaitingSender) {
  ASSERT_TRUE(conn->enqueue(std::string(LocalTCPConn::kMaxQueuedBytes, 'a')));  // no writer: stays full
  std::optional<bool> queued;
  asio::co_spawn(io, conn->enqueueWhenRoom("b"), [&](std::exception_ptr, bool ok) { queued = ok; });
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  ASSERT_FALSE(queued.has_value());
  conn->close();
  ASSERT_TRUE(runUntil([&] { return queued.has_value(); }));
  EXPECT_FALSE(*queued);
}

TEST_F(LocalTCPConnTest, DrainWritesEverythingQueuedBeforeClosing) {
  std::string payload;
  for (int i = 0; i < 200; ++i) payload += std::string(1000, static_cast<char>('a' + i % 26));
  for (std::size_t off = 0; off < payload.size(); off += 1000) ASSERT_TRUE(conn->enqueue(payload.substr(off, 1000)));
  bool failed = false;
  asio::co_spawn(io, conn->writerLoop([&] { failed = true; }), asio::detached);
  conn->closeAfterDrain();
  EXPECT_FALSE(conn->enqueue("late"));
  std::string received;
  boost::system::error_code readEnd;
  bool readDone = false;
  asio::async_read(*peer, asio::dynamic_buffer(received), [&](boost::system::error_code ec, std::size_t) {
    readEnd = ec;
    readDone = true;
  });
  ASSERT_TRUE(runUntil([&] { return readDone; }));
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(readEnd, asio::error::eof);
  EXPECT_EQ(received, payload);
  EXPECT_FALSE(failed);
}

TEST_F(LocalTCPConnTest, FailedWriteCallsOnCloseAndCloseDoesNot) {
  int closes = 0;
  asio::co_spawn(io, conn->writerLoop([&] { ++closes; }), asio::detached);
  peer->close();
  // Writes to a closed peer fail within a few chunks (reset).
  for (int i = 0; i < 50 && closes == 0; ++i) {
    conn->enqueue(std::string(65536, 'z'));
    runUntil([&] { return conn->queuedChunks() == 0 || closes > 0; });
  }
  EXPECT_EQ(closes, 1);

  auto second = std::make_shared<LocalTCPConn>(tcp::socket(io));
  int secondCloses = 0;
  bool finished = false;
  asio::co_spawn(io, second->writerLoop([&] { ++secondCloses; }), [&](std::exception_ptr) { finished = true; });
  second->close();
  second->close();
  ASSERT_TRUE(runUntil([&] { return finished; }));
  EXPECT_EQ(secondCloses, 0);
}

}  // namespace
}  // namespace halvern
