// Jobs pushed to an inbox run on its owner's loop in the order pushed, many
// pushes before a drain cost one post, jobs pushed by a running job wait for
// the next drain, and pushes from other threads all arrive.
#include "core/inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace halvern {
namespace {

TEST(InboxTest, PushesBeforeADrainRunInOrderFromOnePost) {
  asio::io_context io;
  auto inbox = Inbox::create(io.get_executor());
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) inbox->push([&ran, i, owned = std::make_unique<int>(i)] { ran.push_back(*owned); });
  // One handler ran: the single drain took all five.
  EXPECT_EQ(io.run(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(InboxTest, AJobPushedByARunningJobWaitsForTheNextDrain) {
  asio::io_context io;
  auto inbox = Inbox::create(io.get_executor());
  std::vector<int> ran;
  inbox->push([&] {
    ran.push_back(1);
    inbox->push([&] { ran.push_back(3); });
  });
  inbox->push([&] { ran.push_back(2); });
  EXPECT_EQ(io.run(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(InboxTest, PushesFromOtherThreadsAllRunOnTheOwnersThread) {
  asio::io_context io;
  auto inbox = Inbox::create(io.get_executor());
  constexpr int kThreads = 4, kEach = 2000;
  const auto owner = std::this_thread::get_id();
  int ran = 0;  // touched by jobs only, so on the owner's thread only
  std::atomic<int> elsewhere{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        inbox->push([&] {
          if (std::this_thread::get_id() != owner) ++elsewhere;
          if (++ran == kThreads * kEach) io.stop();
        });
      }
    });
  }
  auto work = asio::make_work_guard(io);
  io.run();
  for (auto& t : pushers) t.join();
  EXPECT_EQ(ran, kThreads * kEach);
  EXPECT_EQ(elsewhere.load(), 0);
}

}  // namespace
}  // namespace halvern
