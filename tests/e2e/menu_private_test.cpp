// The menu's private-service workflows through a pseudo-terminal: hosting one
// service, connecting to it through the relay, and the full-screen chooser of
// `connect` without a target.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/pty_session.hpp"
#include "support/script_service.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// The last line of the home screen; menu() waits for it before any key is sent.
const std::string kHomeFooter = "\u2191/\u2193 select  \u00b7  Enter open  \u00b7  Esc back  \u00b7  Ctrl+C exit";
const std::string kDown = "\x1b[B";
const std::string kEnd = "\x1b[F";

// Member order matters here: env is built from home, so home must be declared first. Destruction
// runs in reverse, so the echo process goes before the server, and the home directory goes last.
class MenuPrivateE2E : public ::testing::Test {
 protected:
  // Logging in through the same env lets every later menu run with the token "tok", which
  // services() also uses to ask the server. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    auto r = runProcess({halvernBinary(), "login", "tok", "--server", dev.apiURL()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    echo = startScriptService(kEchoServerScript, env, echoPort);
    ASSERT_FALSE(echoPort.empty());
  }
  std::unique_ptr<PtySession> menu() {
    auto s = std::make_unique<PtySession>(std::vector<std::string>{halvernBinary()}, env, 120, 30);
    EXPECT_TRUE(s->waitFor(kHomeFooter)) << s->output();
    return s;
  }
  // The mark is set before the keys are typed, so the same text on an earlier screen cannot
  // satisfy the wait.
  static void step(PtySession& s, const std::string& keys, const std::string& expect) {
    s.mark();
    s.type(keys);
    ASSERT_TRUE(s.waitFor(expect)) << "waiting for " << expect << "\n" << s.sinceMark();
  }
  // Clears a prefilled field before typing: End puts the cursor behind the value and 60 delete
  // bytes remove up to 60 characters. A longer default would leave its beginning in front of the
  // new text.
  static void answer(PtySession& s, const std::string& text, const std::string& expect) {
    step(s, kEnd + std::string(60, '\x7f') + text + "\r", expect);
  }
  // A reply that does not parse counts as an empty list, so the polling in hostOne simply tries
  // again.
  json::array services() {
    auto parsed = parseJSON(dev.apiGet("/v1/private/services", "tok"));
    return parsed ? parsed->at("services").as_array() : json::array{};
  }
  // Hosts the echo service as laptop/tcp-PORT through the serve-one workflow.
  std::unique_ptr<PtySession> hostOne() {
    auto s = menu();
    step(*s, kDown + kDown + "\r", "Use a configuration for public or private services");
    step(*s, kDown + kDown + "\r", "Local host");
    step(*s, "\r", "Local port");
    answer(*s, echoPort, "Service name");
    // The proposed name comes from the port just entered, so port 5000 gives tcp-5000. The
    // inverted blank is the cursor, and finding it right behind the name shows that nothing
    // follows.
    EXPECT_NE(s->sinceMark().find("  tcp-" + echoPort + "\x1b[7m \x1b[0m"), std::string::npos);
    step(*s, "\r", "Machine name");
    answer(*s, "laptop", "Machine ID (blank uses the saved or generated ID)");
    answer(*s, "m-menu", "Choose how live traffic is displayed.");
    // One Down takes the second display choice, which the saved preferences later show as "plain".
    step(*s, kDown + "\r", "Host one private service");
    EXPECT_NE(s->sinceMark().find("Service: laptop/tcp-" + echoPort + "  \u00b7  Local: 127.0.0.1:" + echoPort),
              std::string::npos);
    s->mark();
    s->type("\r");
    // Readiness is read from the server's registry, not from the screen. After 30 seconds the loop
    // gives up without failing, and the callers that check the size of services() report it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (services().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the server's registry
    }
    // The service is hosted by this running session, so the caller keeps it while connecting and
    // ends it with Ctrl+C.
    return s;
  }

  TempDir home;
  Env env = isolatedEnv(home);
  DevServer dev;
  std::unique_ptr<ChildProcess> echo;
  std::string echoPort;
};

TEST_F(MenuPrivateE2E, HostOneServiceThenConnectToItThroughTheRelay) {
  auto serve = hostOne();
  auto list = services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].at("service_name").as_string()), "tcp-" + echoPort);
  EXPECT_EQ(list[0].at("machine_name"), "laptop");
  EXPECT_EQ(list[0].at("machine_id"), "m-menu");

  int listenPort = freeLoopbackPort();
  auto s = menu();
  step(*s, "\r", "Configuration file (blank uses automatic discovery)");
  step(*s, "\r", "Choose a destination. Type to filter by machine, service, or ID.");
  EXPECT_NE(s->sinceMark().find("laptop/tcp-" + echoPort), std::string::npos);
  // Search finds the service by its machine ID, which is not shown.
  step(*s, "m-menu\r", "Local listen address");
  answer(*s, "127.0.0.1:" + std::to_string(listenPort), "Choose how Halvern reaches the destination.");
  // Two Downs reach the third choice, relay, and two more on the next screen turn the meter off.
  // Both values return in the summary or the saved file.
  step(*s, kDown + kDown + "\r", "Choose how live traffic is displayed.");
  step(*s, kDown + kDown + "\r", "Start private connection");
  EXPECT_NE(s->sinceMark().find("Target: laptop/tcp-" + echoPort +
                                "  \u00b7  Listen: 127.0.0.1:" + std::to_string(listenPort) + "  \u00b7  Mode: relay"),
            std::string::npos);
  // The client below may connect only once the port is open, so this waits for the listening
  // message first.
  step(*s, "\r", "listening on ");

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(listenPort)));
  asio::write(socket, asio::buffer(std::string("ping")));
  std::string back(4, '\0');
  // Blocks until all four bytes are back, even if they arrive in pieces.
  asio::read(socket, asio::buffer(back));
  EXPECT_EQ(back, "ping");
  socket.close();

  // Both sessions share one preferences file, so the values of the hosting menu must still be
  // there beside those of the connecting one.
  auto saved = parseJSON(*readWholeFile(home.path() + "/config/Halvern/menu_state.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(encodeJSON(saved->at("connect")), R"({"listen":"127.0.0.1:)" + std::to_string(listenPort) +
                                                  R"(","connection_mode":"relay","meter_mode":"off"})");
  // Compared as encoded text, so key order and types count: the port is stored as a string. The
  // machine and service names are not among the remembered values.
  EXPECT_EQ(encodeJSON(saved->at("serve")),
            R"({"local_host":"127.0.0.1","local_port":")" + echoPort + R"(","meter_mode":"plain"})");

  // Both end on Ctrl+C without an error, which ends their menus.
  for (auto* p : {s.get(), serve.get()}) {
    // Ctrl+C is sent as the byte 0x03 through the terminal, not as a signal to the process.
    p->type("\x03");
    EXPECT_EQ(p->wait(), 0);
    EXPECT_TRUE(sameTerminalMode(p->attributes(), p->initialAttributes()));
  }
}

// Ctrl+C during a direct connection run from the menu ends the run at once,
// connection and all, and the terminal is as it was: the alternate screen
// left, the attributes restored.
TEST_F(MenuPrivateE2E, AnInterruptedDirectConnectionLeavesTheTerminalAsItWas) {
  auto serve = hostOne();
  ASSERT_EQ(services().size(), 1u);
  int listenPort = freeLoopbackPort();
  auto s = menu();
  step(*s, "\r", "Configuration file (blank uses automatic discovery)");
  step(*s, "\r", "Choose a destination. Type to filter by machine, service, or ID.");
  step(*s, "\r", "Local listen address");
  answer(*s, "127.0.0.1:" + std::to_string(listenPort), "Choose how Halvern reaches the destination.");
  // One Down selects the second choice, the direct mode, where the relay test goes down twice.
  step(*s, kDown + "\r", "Choose how live traffic is displayed.");
  step(*s, "\r", "Start private connection");
  step(*s, "\r", "listening on ");

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(listenPort)));
  asio::write(socket, asio::buffer(std::string("ping")));
  std::string back(4, '\0');
  asio::read(socket, asio::buffer(back));
  EXPECT_EQ(back, "ping");
  // Waits until the output reports the direct path, so that Ctrl+C interrupts a direct connection
  // and not one still being set up.
  ASSERT_TRUE(s->waitFor(" direct via ")) << s->output();

  s->mark();
  s->type("\x03");
  EXPECT_EQ(s->wait(), 0) << s->output();
  // The cursor is shown again first, then the alternate screen is left. The mark before Ctrl+C
  // limits the search to what the exit wrote.
  EXPECT_NE(s->sinceMark().find("\x1b[?25h\x1b[?1049l"), std::string::npos);
  EXPECT_TRUE(sameTerminalMode(s->attributes(), s->initialAttributes()));
  boost::system::error_code ec;
  char c;
  // This side never closed its socket, so the end must come from the program. With ec the outcome
  // is returned instead of thrown, and either an orderly close or a reset will do.
  socket.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  serve->type("\x03");
  EXPECT_EQ(serve->wait(), 0);
}

TEST_F(MenuPrivateE2E, ConnectWithoutATargetUsesTheFullScreenChooser) {
  auto serve = hostOne();
  PtySession connect({halvernBinary(), "connect", "--listen", "127.0.0.1:" + std::to_string(freeLoopbackPort())}, env,
                     120, 30);
  ASSERT_TRUE(connect.waitFor("Select a private service")) << connect.output();
  EXPECT_NE(connect.output().find("laptop/tcp-" + echoPort + " \u2014 TCP  "), std::string::npos);
  connect.mark();
  connect.type("\x1b");
  // Cancelling the chooser of the plain command is an error with exit code 1, while Ctrl+C in the
  // menu's runs ends with 0.
  EXPECT_EQ(connect.wait(), 1);
  EXPECT_NE(connect.sinceMark().find("\x1b[?25h\x1b[?1049l"), std::string::npos);
  EXPECT_NE(connect.sinceMark().find("error: service selection cancelled"), std::string::npos);
  EXPECT_TRUE(sameTerminalMode(connect.attributes(), connect.initialAttributes()));
  serve->type("\x03");
  EXPECT_EQ(serve->wait(), 0);
}

// Another machine of the account chose these names: the chooser draws them
// defused, so they neither retitle the terminal nor paint the screen.
TEST_F(MenuPrivateE2E, TheChooserDefusesControlSequencesInServiceNames) {
  // The raw literal keeps the backslashes, so the escapes become control characters only when the
  // JSON is parsed. U+009B is the single-character form of ESC [.
  dev.testRequest("POST", "/_test/private_services", R"([
    {"service_id": "svc-\u001b[6n", "service_name": "ssh\u001b]0;owned\u0007", "protocol": "tcp",
     "machine_id": "m-x", "machine_name": "lap\u009b2Jtop"}])");
  PtySession connect({halvernBinary(), "connect", "--listen", "127.0.0.1:" + std::to_string(freeLoopbackPort())}, env,
                     120, 30);
  ASSERT_TRUE(connect.waitFor("Select a private service")) << connect.output();
  // The UTF-8 bytes of U+FFFD, the replacement character. Each control character turns into one of
  // these and the text around it stays, so "lap", U+009B, "2Jtop" is drawn as "lap", U+FFFD,
  // "2Jtop".
  const std::string r = "\xEF\xBF\xBD";
  ASSERT_TRUE(connect.waitFor("lap" + r + "2Jtop/ssh" + r + "]0;owned" + r + " \u2014 TCP  svc-" + r + "[6n"))
      << connect.output();
  connect.type("\x1b");
  EXPECT_EQ(connect.wait(), 1);
  // The chooser writes escape sequences of its own, so a bare ESC proves nothing. These are the
  // openings only the names could have brought in, with U+009B in its two UTF-8 bytes.
  for (std::string hostile : {"\x1b]", "\x07", "\x1b[6n", "\xC2\x9B"}) {
    EXPECT_EQ(connect.output().find(hostile), std::string::npos) << connect.output();
  }
}

}  // namespace
}  // namespace halvern::testing
