// The interactive menu through a pseudo-terminal: the exact bytes of its
// screens, the terminal restored on every way out, and each workflow ending
// in the command it should run, against the stand-in server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "api/http_client.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/pty_session.hpp"

namespace halvern::testing {
namespace {

namespace json = boost::json;

// Colours are chosen by palette number and end at kReset; the exact-byte tests depend on each of
// these sequences.
const std::string kGreen = "\x1b[38;5;46m";
const std::string kLabel = "\x1b[38;5;120m";
const std::string kReset = "\x1b[0m";
// Switches to the alternate screen, clears it, moves to the top left corner and hides the cursor,
// in that order.
const std::string kEnter = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l";
// Undoes kEnter: shows the cursor, then returns to the normal screen with its old contents.
const std::string kLeave = "\x1b[?25h\x1b[?1049l";
const std::string kHomeFooter = "\u2191/\u2193 select  \u00b7  Enter open  \u00b7  Esc back  \u00b7  Ctrl+C exit";

// Keys as a terminal sends them.
const std::string kDown = "\x1b[B";
const std::string kEnd = "\x1b[F";
const std::string kEsc = "\x1b";
const std::string kEnterKey = "\r";

// Repeats the key n times, so down(2) moves from the first entry of a list to the third, and
// down(0) is empty.
std::string down(int n) {
  std::string keys;
  for (int i = 0; i < n; ++i) keys += kDown;
  return keys;
}

// Each test has its own home and its own server, and runs the menu in a pseudo-terminal of a
// chosen size. step() and answer() type keys and wait for the text that proves the next screen is
// up, so no keys go to a screen that is not there yet. What a workflow did is then read from the
// server's tunnel list and the saved preferences, and expectRestored() looks at the terminal after
// the program has ended.
class MenuE2E : public ::testing::Test {
 protected:
  std::unique_ptr<PtySession> start(int columns = 120, int rows = 30) {
    auto s = std::make_unique<PtySession>(std::vector<std::string>{halvernBinary()}, env, columns, rows);
    // The reset after the footer is the last thing the home screen writes, so output() holds the
    // whole screen when this returns.
    EXPECT_TRUE(s->waitFor(kHomeFooter + kReset)) << s->output();
    return s;
  }
  // Must run before start() in tests whose workflows talk to the server; the menu itself opens
  // without credentials.
  void login() {
    auto r = runProcess({halvernBinary(), "login", "tok", "--server", dev.apiURL()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Types keys and waits for the screen that shows `expect`.
  static void step(PtySession& s, const std::string& keys, const std::string& expect) {
    // The mark keeps text from earlier screens out of sinceMark(), which matters where the same
    // words show up again, as in a submenu that is opened twice.
    s.mark();
    s.type(keys);
    ASSERT_TRUE(s.waitFor(expect)) << "waiting for " << expect << " after " << keys << "\n" << s.sinceMark();
  }
  // Replaces a text field's value and submits it.
  static void answer(PtySession& s, const std::string& text, const std::string& expect) {
    // The 60 backspaces clear defaults of up to 60 characters. With an empty text the field is
    // submitted blank.
    step(s, kEnd + std::string(60, '\x7f') + text + kEnterKey, expect);
  }
  // After the program ended: it left the alternate screen last and the
  // terminal has the attributes it had before.
  static void expectRestored(PtySession& s) {
    std::string out = s.output();
    // Searching from the last entry into the alternate screen keeps an earlier, properly closed
    // visit from hiding one that was left open.
    size_t entered = out.rfind("\x1b[?1049h");
    ASSERT_NE(entered, std::string::npos);
    EXPECT_NE(out.find(kLeave, entered), std::string::npos) << out.substr(entered);
    EXPECT_TRUE(sameTerminalMode(s.attributes(), s.initialAttributes()));
  }
  // Asks the server directly, so the check does not depend on the client's own list command.
  json::value tunnelList() {
    BlockingHttpClient client(HttpClientOptions{});
    HttpRequest req;
    req.method = "GET";
    req.url = dev.apiURL() + "/v1/tunnels";
    req.headers = {{"Authorization", "Bearer tok"}};
    auto r = client.perform(req);
    EXPECT_TRUE(r.ok());
    return *parseJSON(r->body);
  }
  // The same file the menu reads at start; tests write it beforehand or check that it is missing.
  std::string prefsPath() const { return home.path() + "/config/Halvern/menu_state.json"; }

  TempDir home;
  // Needs home to be constructed first, so the order of these members matters.
  Env env = isolatedEnv(home);
  DevServer dev;
};

TEST_F(MenuE2E, EnterRenderAndLeaveWriteTheExactBytes) {
  auto s = start(120, 12);
  // 12 rows leave 6 body lines and 4 list entries; 120 columns cut nothing.
  std::string home = "\x1b[H\x1b[2J" + kGreen + "Halvern" + kReset + "  Home\r\n" + kLabel +
                     "Choose what you want Halvern to do." + kReset + "\r\n\r\n" +
                     "\x1b[7m\u203a Connect to a private service \u2014 Open a local port to another Halvern "
                     "machine\x1b[0m\r\n" +
                     "  Public tunnels \u2014 Expose a local HTTP or TCP service\r\n" +
                     "  Host services \u2014 Run public or private services from configuration\r\n" +
                     "  Status and tunnel management \u2014 Inspect or remove active tunnels\r\n" + "\r\n\r\n" +
                     kLabel + kHomeFooter + kReset;
  // The cursor is hidden a second time as the list opens, ahead of the first drawing. The screen
  // has nine line breaks: three for the header, subtitle and blank line, four for the entries and
  // two for the unused body lines. The footer ends without one, so a window this low does not
  // scroll.
  EXPECT_EQ(s->output(), kEnter + "\x1b[?25l" + home);
  s->mark();
  s->type(kEsc);
  EXPECT_EQ(s->wait(), 0);
  // Esc at the home list writes the leave sequence and nothing else, not even a last redraw.
  EXPECT_EQ(s->sinceMark(), kLeave);
  expectRestored(*s);
}

TEST_F(MenuE2E, ASmallWindowIsDrawnAs80By24AndAResizeRedrawsAtOnce) {
  login();
  auto s = start(25, 30);
  // 80 by 24: 18 body lines, and lines cut at 80 columns, not 25.
  std::string first = s->output();
  EXPECT_EQ(countOf(first, "\r\n"), 21u);
  EXPECT_NE(first.find("Run public or private services from configuration"), std::string::npos);
  // No key typed: the window change alone redraws the screen at its new size.
  s->mark();
  s->resize(100, 12);
  ASSERT_TRUE(s->waitFor(kHomeFooter + kReset)) << s->sinceMark();
  std::string second = s->sinceMark();
  EXPECT_EQ(countOf(second, "\r\n"), 9u);                              // header, subtitle, blank line and 6 body lines
  EXPECT_EQ(second.find("Maintenance"), std::string::npos) << second;  // 4 entries fit
  // Also inside a text field, with what was typed so far.
  step(*s, down(1) + kEnterKey, "Expose a local service through Halvern.");
  step(*s, kEnterKey + "12", "  300012\x1b[7m \x1b[0m");
  s->mark();
  s->resize(110, 20);
  ASSERT_TRUE(s->waitFor("  300012\x1b[7m \x1b[0m")) << s->sinceMark();
  EXPECT_EQ(countOf(s->sinceMark(), "\r\n"), 16u);  // header, blank line and 14 body lines
  s->type("\x03");
  EXPECT_EQ(s->wait(), 0);
}

// One way out of the menu. A signal other than 0 is sent to the process and the keys are then not
// typed.
struct ExitPath {
  const char* name;
  std::string keys;  // typed at the home list
  int signal = 0;    // or sent from outside
};

class MenuExitPaths : public MenuE2E, public ::testing::WithParamInterface<ExitPath> {};

TEST_P(MenuExitPaths, RestoreTheTerminal) {
  auto s = start();
  if (GetParam().signal) {
    // The process must end by the very signal it received, so its parent can tell what happened,
    // and still put the terminal back first. The exit code means nothing in this case.
    s->signal(GetParam().signal);
    s->wait();
    EXPECT_EQ(s->termSignal(), GetParam().signal);
  } else {
    s->type(GetParam().keys);
    EXPECT_EQ(s->wait(), 0);
  }
  expectRestored(*s);
}

// The names become part of the test names, where letters, digits and underscores are allowed. In
// "exit_entry" End jumps to the last entry and Enter runs it; in "ctrl_c_in_a_submenu" one Down
// and Enter open Public tunnels before Ctrl+C arrives.
INSTANTIATE_TEST_SUITE_P(Table, MenuExitPaths,
                         ::testing::Values(ExitPath{"escape", kEsc}, ExitPath{"ctrl_c", "\x03"},
                                           ExitPath{"exit_entry", kEnd + kEnterKey},
                                           ExitPath{"ctrl_c_in_a_submenu", down(1) + kEnterKey + "\x03"},
                                           ExitPath{"sigint", "", SIGINT}, ExitPath{"sigterm", "", SIGTERM},
                                           ExitPath{"sighup", "", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MenuE2E, EscapeInASubmenuReturnsHomeAndTheBackgroundEntryCannotBeChosen) {
  auto s = start();
  step(*s, down(2) + kEnterKey, "Use a configuration for public or private services");
  // Enter on the disabled entry does nothing; Down then moves on from it.
  step(*s, down(3) + kEnterKey + kDown, "\x1b[7m\u203a Back");
  // Esc goes up one level at a time: here to the home list, and the next one out of the program.
  step(*s, kEsc, "Choose what you want Halvern to do.");
  s->type(kEsc);
  EXPECT_EQ(s->wait(), 0);
}

TEST_F(MenuE2E, HTTPWorkflowStartsTheTunnelItDescribesAndRemembersThePort) {
  login();
  auto s = start();
  step(*s, down(1) + kEnterKey, "Expose a local service through Halvern.");
  step(*s, kEnterKey, "Local port or URL");
  EXPECT_NE(s->sinceMark().find("  3000\x1b[7m \x1b[0m"), std::string::npos);
  answer(*s, "8123", "Public subdomain (blank creates a random name)");
  answer(*s, "demo", "Choose who may use the public tunnel.");
  step(*s, kDown + kEnterKey, "IP addresses or CIDR ranges, separated by commas");
  answer(*s, "10.0.0.0/8, ,192.168.1.5", "Start HTTP tunnel");
  EXPECT_NE(s->sinceMark().find("Local: 8123  \u00b7  Subdomain: demo  \u00b7  Access: allowlist"), std::string::npos);
  step(*s, kEnterKey, "forwarding ");
  EXPECT_NE(s->output().find(kGreen + "Halvern \u2014 HTTP tunnel" + kReset + "\r\n\r\n"), std::string::npos);

  json::value list = tunnelList();
  ASSERT_EQ(list.at("http").as_array().size(), 1u) << encodeJSON(list);
  const auto& tunnel = list.at("http").as_array()[0];
  EXPECT_EQ(tunnel.at("subdomain"), "demo");
  EXPECT_EQ(tunnel.at("local_url"), "http://127.0.0.1:8123");
  EXPECT_EQ(tunnel.at("access_mode"), "allowlist");
  EXPECT_EQ(encodeJSON(tunnel.at("allowed_sources")), R"(["10.0.0.0/8","192.168.1.5"])");

  // Keys typed while the tunnel runs are not echoed into its output; Ctrl+C
  // stops it the usual way, and a tunnel that ends well ends the menu.
  EXPECT_EQ(s->attributes().c_lflag & ECHO, 0u);
  s->mark();
  s->type(kEsc + kDown + "qz");
  s->type("\x03");
  EXPECT_EQ(s->wait(), 0);
  EXPECT_EQ(s->sinceMark().find("^["), std::string::npos) << s->sinceMark();
  EXPECT_EQ(s->sinceMark().find("qz"), std::string::npos) << s->sinceMark();
  expectRestored(*s);
  auto saved = parseJSON(*readWholeFile(prefsPath()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(encodeJSON(saved->at("http")), R"({"local_port":"8123","access_mode":"allowlist"})");

  // The next run offers the remembered port.
  auto again = start();
  step(*again, down(1) + kEnterKey, "Expose a local service through Halvern.");
  step(*again, kEnterKey, "Local port or URL");
  EXPECT_NE(again->sinceMark().find("  8123\x1b[7m \x1b[0m"), std::string::npos);
  again->type("\x03");
  EXPECT_EQ(again->wait(), 0);
}

TEST_F(MenuE2E, TCPWorkflowPassesAnIPv6HostAndGoingBackRunsNothing) {
  login();
  auto s = start();
  step(*s, down(1) + kEnterKey, "Expose a local service through Halvern.");
  step(*s, kDown + kEnterKey, "Local host");
  // The host is typed without brackets. The summary adds them so that address and port can be told
  // apart, and the server receives ::1 without them.
  answer(*s, "::1", "Local port");
  answer(*s, "5432", "Public subdomain (blank lets the server choose)");
  answer(*s, "", "Choose who may use the public tunnel.");
  step(*s, down(2) + kEnterKey, "Start TCP tunnel");
  EXPECT_NE(s->sinceMark().find("Local: [::1]:5432  \u00b7  Access: dynamic"), std::string::npos);
  // "Go back" is second: nothing is remembered or run.
  step(*s, kDown + kEnterKey, "Expose a local service through Halvern.");
  // A missing file gives a false status. The preferences are written when the workflow is started,
  // not while the form is filled in.
  EXPECT_FALSE(fileStatus(prefsPath()));

  step(*s, kDown + kEnterKey, "Local host");
  // The built-in host is offered again, not the ::1 typed before going back.
  EXPECT_NE(s->sinceMark().find("  127.0.0.1\x1b[7m \x1b[0m"), std::string::npos);
  answer(*s, "::1", "Local port");
  answer(*s, "5432", "Public subdomain");
  answer(*s, "", "Choose who may use the public tunnel.");
  step(*s, down(2) + kEnterKey, "Start TCP tunnel");
  step(*s, kEnterKey, "forwarding ");
  json::value list = tunnelList();
  ASSERT_EQ(list.at("tcp").as_array().size(), 1u) << encodeJSON(list);
  const auto& tunnel = list.at("tcp").as_array()[0];
  EXPECT_EQ(tunnel.at("local_host"), "::1");
  // The form's text has become a number on its way to the server.
  EXPECT_EQ(tunnel.at("local_port").as_int64(), 5432);
  EXPECT_EQ(tunnel.at("access_mode"), "dynamic");

  // A hang-up while the command runs still restores the terminal.
  s->signal(SIGHUP);
  s->wait();
  expectRestored(*s);
}

TEST_F(MenuE2E, AFailingCommandPrintsItsErrorWaitsForEnterAndShowsNothingMore) {
  login();
  auto s = start();
  step(*s, down(3) + kEnterKey, "Inspect the client and active public tunnels.");
  // The third entry, with no tunnel to pick from, shows a notice instead of a list, and Enter
  // returns to the submenu.
  step(*s, down(2) + kEnterKey, "There are no active tunnels.");
  step(*s, kEnterKey, "Inspect the client and active public tunnels.");
  // Remove all on a server that refuses: the error is printed on the normal screen.
  dev.testRequest("POST", "/_test/force", R"({"path":"/v1/tunnels","status":500,"body":"boom"})");
  step(*s, down(3) + kEnterKey, "Every active HTTP and TCP tunnel for this token will be removed");
  // The question opens on the choice that removes nothing; one Down is needed to confirm.
  step(*s, kDown + kEnterKey, "Press Enter to return to the menu...");
  EXPECT_NE(s->sinceMark().find("\x1b[38;5;203merror: "), std::string::npos) << s->sinceMark();
  EXPECT_TRUE(sameTerminalMode(s->attributes(), s->initialAttributes()));  // normal mode while it waits
  step(*s, kEnterKey, "Inspect the client and active public tunnels.");
  // The error was already printed by the command, so the menu must not add a message of its own on
  // top.
  EXPECT_EQ(s->sinceMark().find("Something went wrong"), std::string::npos);
  // The first Esc leaves the submenu and the second the home list.
  s->type(kEsc + kEsc);
  EXPECT_EQ(s->wait(), 0);
  expectRestored(*s);
}

TEST_F(MenuE2E, ABrokenPreferencesFileIsReportedAndKept) {
  // makeDirectories() gives a false value on success, hence ASSERT_FALSE.
  ASSERT_FALSE(makeDirectories(home.path() + "/config/Halvern"));
  std::ofstream(prefsPath()) << "{broken";
  // start() is not used because it waits for the home footer, and here a notice that needs Enter
  // comes first.
  auto s = std::make_unique<PtySession>(std::vector<std::string>{halvernBinary()}, env, 120, 30);
  ASSERT_TRUE(s->waitFor("Saved menu defaults could not be loaded.")) << s->output();
  EXPECT_NE(s->output().find("Built-in and YAML defaults will be used."), std::string::npos);
  step(*s, kEnterKey, kHomeFooter);
  s->type(kEsc);
  EXPECT_EQ(s->wait(), 0);
  // Opening and leaving the menu must not overwrite a file it could not read, so that its owner
  // can still repair it.
  EXPECT_EQ(*readWholeFile(prefsPath()), "{broken");
}

TEST_F(MenuE2E, ResetRemovesTheRememberedValues) {
  ASSERT_FALSE(makeDirectories(home.path() + "/config/Halvern"));
  std::ofstream(prefsPath()) << R"({"http": {"local_port": "8080"}})";
  auto s = start();
  // Five Downs reach the sixth home entry, which opens the maintenance submenu.
  step(*s, down(5) + kEnterKey, "Keep the client current and manage menu defaults.");
  step(*s, down(2) + kEnterKey, "Credentials and halvern.yaml will not be changed");
  // As with removing tunnels, the question opens on the harmless choice, so Down comes before
  // Enter.
  step(*s, kDown + kEnterKey, "The next form will use YAML or built-in defaults.");
  // The whole file is gone, not just emptied, by the time the message is on the screen.
  EXPECT_FALSE(fileStatus(prefsPath()));
  s->type("\x03");
  EXPECT_EQ(s->wait(), 0);
}

}  // namespace
}  // namespace halvern::testing
