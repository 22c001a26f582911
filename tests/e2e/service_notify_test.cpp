// `serve`, `http` and `tcp` under a service manager: the test holds the
// NOTIFY_SOCKET datagram socket and reads what each runtime says. READY=1
// comes once the server lists what the runtime registered, WATCHDOG=1 only
// while its channel is up (none once the server has gone), STOPPING=1 on
// SIGTERM, and the exit is clean.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "support/notify_receiver.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServiceNotifyTest, ReadyAfterRegistrationWatchdogOnlyWhileTheChannelLivesStoppingOnSigterm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* listPath;    // where the server lists what was registered
    const char* registered;  // what that list then holds
    const char* lostLine;    // standard error when the channel is lost
  } cases[] = {
      {"serve",
       {"serve", "--service", "echo", "--local-port", "9", "--machine-id", "m-notify", "--machine-name", "box",
        "--meter", "plain"},
       "/v1/private/services",
       "m-notify",
       "private control connection lost: "},
      {"http", {"http", "1", "--subdomain", "notify"}, "/v1/tunnels", "notify", "connection lost: "},
      {"tcp", {"tcp", "9"}, "/v1/tunnels", "127.0.0.1", "connection lost: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Env env = isolatedEnv(home);
    env["NO_COLOR"] = "1";
    NotifyReceiver notify;
    ASSERT_TRUE(notify.ok());
    env["NOTIFY_SOCKET"] = notify.address();
    env["WATCHDOG_USEC"] = "1000000";  // WATCHDOG=1 every half second while alive
    auto dev = std::make_unique<DevServer>();
    auto args = c.args;
    args.insert(args.begin(), halvernBinary());
    args.insert(args.end(), {"--server", dev->apiURL(), "--token", "tok"});
    ChildProcess runtime(args, env);

    ASSERT_TRUE(notify.waitFor("READY=1")) << runtime.err();
    EXPECT_NE(dev->apiGet(c.listPath, "tok").find(c.registered), std::string::npos);
    for (const auto& m : notify.seen()) EXPECT_NE(m, "WATCHDOG=1") << "a watchdog ping before READY=1";
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 10s));
    bool status = false;
    for (int i = 0; i < 20 && !status; ++i) {
      auto m = notify.next(10s);
      if (!m) break;
      status = m->starts_with("STATUS=") && m->find("State: connected") != std::string::npos;
    }
    EXPECT_TRUE(status) << ::testing::PrintToString(notify.seen());

    // The server goes: the channel is lost and the watchdog starves.
    dev->process().signal(SIGKILL);
    dev->process().wait();
    ASSERT_TRUE(runtime.waitForStderr([&](const std::string& err) {
      return err.find(c.lostLine) != std::string::npos;
    })) << runtime.err();
    while (notify.next(0ms)) {
    }  // what was sent before the loss
    // Six watchdog half-intervals without a ping.
    auto quietUntil = std::chrono::steady_clock::now() + 3s;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto m = notify.next(left);
      if (!m) break;
      EXPECT_TRUE(m->starts_with("STATUS=")) << "while the channel is down: " << *m;
    }

    runtime.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1")) << ::testing::PrintToString(notify.seen());
    auto result = runtime.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }
}

}  // namespace
}  // namespace halvern::testing
