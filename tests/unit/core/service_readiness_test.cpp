/*
 * Checks how the liveness and summaries of a program's parts become the messages a service manager
 * reads, then the datagram socket that carries them and the environment variables that set both
 * up. The readiness tests open no socket: messages land in a vector, and tick is given its time by
 * hand, so a minute passes without waiting. Parts are added first, since readiness is judged over
 * all those registered on the shared object.
 */
#include "core/service_readiness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/service_notify.hpp"
#include "support/notify_receiver.hpp"
#include "support/scoped_env.hpp"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Clock = ServiceReadiness::Clock;

// The sender captures this, so a Link must stay where it was built for as long as its
// ServiceReadiness may send. The vector is declared before the shared pointer, so it exists first
// and is destroyed last.
struct Link {
  std::vector<std::string> sent;
  std::shared_ptr<ServiceReadiness> link;
  explicit Link(std::optional<Clock::duration> watchdog = std::nullopt)
      : link(std::make_shared<ServiceReadiness>([this](const std::string& m) { sent.push_back(m); }, watchdog)) {}
  // Empties the list as it returns it, so each expectation covers only the steps since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

TEST(ServiceReadinessTest, ReadyOnceEveryPartHasBeenAliveAndOnlyOnce) {
  Link l;
  auto tunnel = ServiceReadiness::addPart(l.link);
  auto hosting = ServiceReadiness::addPart(l.link);
  tunnel.setAlive(true);
  EXPECT_TRUE(l.take().empty());
  tunnel.setAlive(false);
  hosting.setAlive(true);
  EXPECT_TRUE(l.take().empty());  // never both at once yet
  tunnel.setAlive(true);
  EXPECT_EQ(l.take(), std::vector<std::string>{"READY=1"});
  hosting.setAlive(false);
  hosting.setAlive(true);
  EXPECT_TRUE(l.take().empty());
  // Without a service manager the parts report nothing and cost nothing.
  ServiceReadiness::addPart(nullptr).setAlive(true);
}

TEST(ServiceReadinessTest, WatchdogOnlyWhileEveryChannelIsAlive) {
  Link l(10s);
  auto part = ServiceReadiness::addPart(l.link);
  EXPECT_EQ(l.link->tickInterval(), 1s);
  auto t = Clock::now();
  l.link->tick(t);
  EXPECT_TRUE(l.take().empty()) << "no watchdog before the channel is up";
  part.setAlive(true);
  EXPECT_EQ(l.take(), (std::vector<std::string>{"READY=1", "WATCHDOG=1"}));
  // Half of the 10s interval is 5s, counted from the WATCHDOG=1 that setAlive has just sent: 4s is
  // too early, 6s is due.
  l.link->tick(Clock::now() + 4s);
  EXPECT_TRUE(l.take().empty());  // every half interval, not every tick
  l.link->tick(Clock::now() + 6s);
  EXPECT_EQ(l.take(), std::vector<std::string>{"WATCHDOG=1"});
  part.setAlive(false);
  // Even 12s lies 6s past the last message, so a dead part is the only thing left to hold the
  // watchdog back.
  for (auto at : {12s, 30s, 60s}) l.link->tick(Clock::now() + at);
  EXPECT_TRUE(l.take().empty()) << "a lost channel starves the watchdog";
  part.setAlive(true);
  EXPECT_EQ(l.take(), std::vector<std::string>{"WATCHDOG=1"});  // back at once
  l.link->stopping();
  // The part is still alive and the interval long over, so the silence here comes from stopping().
  l.link->tick(Clock::now() + 120s);
  EXPECT_EQ(l.take(), std::vector<std::string>{"STOPPING=1"});
  l.link->stopping();
  EXPECT_TRUE(l.take().empty());

  // Half of 500ms is 250ms, whereas the 10s watchdog above ticks each second and not every 5s.
  EXPECT_EQ(Link(500ms).link->tickInterval(), 250ms);
}

TEST(ServiceReadinessTest, StatusOnChangeAtMostOnceASecondWithoutEscapes) {
  Link l;
  auto a = ServiceReadiness::addPart(l.link);
  auto b = ServiceReadiness::addPart(l.link);
  auto t = Clock::now();
  l.link->tick(t);
  EXPECT_TRUE(l.take().empty());
  // Neither part has been set alive, so the status does not depend on readiness.
  a.setSummary("\x1b[38;5;120mTunnel:\x1b[0m x | State: connected");
  b.setSummary("Mode: destination serve");
  l.link->tick(t + 1s);
  EXPECT_EQ(l.take(), std::vector<std::string>{"STATUS=Tunnel: x | State: connected; Mode: destination serve"});
  b.setSummary("Mode: changed");
  // Only 500ms after the status sent at t + 1s. The change is held, not dropped: the tick at t +
  // 2s, exactly one second on, delivers it.
  l.link->tick(t + 1s + 500ms);
  EXPECT_TRUE(l.take().empty());  // too soon after the last one
  l.link->tick(t + 2s);
  EXPECT_EQ(l.take(), std::vector<std::string>{"STATUS=Tunnel: x | State: connected; Mode: changed"});
  l.link->tick(t + 5s);
  EXPECT_TRUE(l.take().empty());  // unchanged
}

TEST(NotifySocketTest, PathsAndAbstractNamesReceiveDatagrams) {
  testing::NotifyReceiver abstract;
  // The process id keeps this path apart from that of another test run on the same machine.
  testing::NotifyReceiver path("/tmp/halvern-notify-test-" + std::to_string(::getpid()));
  for (auto* receiver : {&abstract, &path}) {
    ASSERT_TRUE(receiver->ok()) << receiver->address();
    auto socket = NotifySocket::open(receiver->address());
    ASSERT_TRUE(socket) << receiver->address();
    EXPECT_TRUE(socket->send("READY=1"));
    EXPECT_EQ(receiver->next(10s), "READY=1");
  }
  // An address must be an absolute path or an @ followed by a name; these are refused on opening,
  // before any send.
  for (const char* bad : {"", "@", "relative/path", "vsock:2:1234"}) EXPECT_FALSE(NotifySocket::open(bad)) << bad;
  // Nobody listening: the send fails quietly.
  EXPECT_FALSE(NotifySocket::open("@halvern-test-nobody-" + std::to_string(::getpid()))->send("READY=1"));
}

TEST(NotifySocketTest, NothingWithoutNotifySocketAndTheWatchdogOfThisProcessOnly) {
  testing::ScopedEnv env;
  env.unset("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifySocket::fromEnvironment());
  EXPECT_FALSE(ServiceReadiness::fromEnvironment());
  env.set("NOTIFY_SOCKET", "");
  EXPECT_FALSE(ServiceReadiness::fromEnvironment());

  env.unset("WATCHDOG_PID");
  env.set("WATCHDOG_USEC", "60000000");
  EXPECT_EQ(watchdogIntervalFromEnvironment(), std::chrono::microseconds(60000000));
  env.set("WATCHDOG_PID", std::to_string(::getpid()));
  EXPECT_EQ(watchdogIntervalFromEnvironment(), std::chrono::microseconds(60000000));
  // A pid that is not our own means the watchdog is meant for another process, as when a child
  // inherits its parent's environment.
  env.set("WATCHDOG_PID", std::to_string(::getpid() + 1));
  EXPECT_FALSE(watchdogIntervalFromEnvironment());
  // Cleared so that the refusals below come from the WATCHDOG_USEC value and not from the foreign
  // pid.
  env.unset("WATCHDOG_PID");
  for (const char* bad : {"0", "-5", "soon", ""}) {
    env.set("WATCHDOG_USEC", bad);
    EXPECT_FALSE(watchdogIntervalFromEnvironment()) << bad;
  }
}

}  // namespace
}  // namespace halvern
