// `status`, `list` and `rm` against the stand-in server, as a user sees them.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace halvern::testing {
namespace {

// The id "both" is in both lists, which lets the rm test show which list is searched first. Some
// entries lack a session or a live count, one has a key the client does not know, and t_db has an
// IPv6 host that needs brackets when a port follows.
const char* const kTunnels = R"({
  "http": [
    {"kind": "http", "id": "t_123", "status": "online", "url": "https://demo.halvern.test",
     "local_url": "http://127.0.0.1:3000", "live_count": 2, "session_id": "s_1",
     "session_client_label": "laptop-42", "session_connected": true, "access_mode": "allowlist",
     "allowed_sources": ["10.0.0.0/8", "192.168.1.7"], "unknown_key": 1},
    {"kind": "http", "id": "both", "status": "offline", "url": "https://b.halvern.test",
     "local_url": "http://127.0.0.1:4000", "access_mode": "dynamic", "locked_ip": "203.0.113.9"}
  ],
  "tcp": [
    {"kind": "tcp", "id": "t_db", "status": "starting", "address": "tcp.halvern.test:40001",
     "local_host": "::1", "local_port": 5432, "session_id": "s_2", "session_connected": false},
    {"kind": "tcp", "id": "both", "status": "online", "address": "tcp.halvern.test:40002",
     "local_host": "localhost", "local_port": 22}
  ],
  "http_limit": 3,
  "listing": {"connected": true, "connected_session_count": 2}
})";

class TunnelStateTest : public ::testing::Test {
 protected:
  // Declared ahead of env, which is initialized from it.
  TempDir home;
  Env env = isolatedEnv(home);
  DevServer server;

  // Runs before each test body, so a test that wants colour can erase the variable again.
  void SetUp() override { env["NO_COLOR"] = "1"; }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), halvernBinary());
    return runProcess(args, env);
  }
  // Gives the targets of the logged requests with this method, in the order of the log. The tests
  // use it to prove which deletions reached the server, or that none did.
  std::vector<std::string> requests(const std::string& method) {
    auto all = parseJSON(server.testRequest("GET", "/_test/requests"));
    std::vector<std::string> out;
    for (const auto& r : all->as_array()) {
      if (r.at("method").as_string() == method) out.emplace_back(r.at("target").as_string());
    }
    return out;
  }
  // The block that status and list both print first. The two arguments are the words "yes" or
  // "no". The links name the server's host without its port.
  std::string header(const std::string& savedToken, const std::string& override) {
    return "Halvern Status\nServer: " + server.apiURL() + "\nSaved token: " + savedToken +
           "\nToken override: " + override + "\nPrivacy: https://127.0.0.1/privacy\nTerms: https://127.0.0.1/terms\n";
  }
};

TEST_F(TunnelStateTest, WithoutATokenStatusShowsTheNetworkAndListDoesNot) {
  auto r = run({"status", "--server", server.apiURL()});
  EXPECT_EQ(r.exitCode, 0);
  // No relay node is listed: nothing is measured.
  EXPECT_EQ(r.out, header("no", "no"));
  // A missing token is not an error for status: the network part is still attempted, and its
  // notice comes before the one about the token.
  EXPECT_EQ(r.err,
            "relay latency unavailable: no relay completed the HTTP checks\n"
            "No token configured. Run `halvern login <agent-token>` or pass --token.\n");

  // The same header, but without the relay notice, as list does not measure the network.
  r = run({"list", "--server", server.apiURL()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header("no", "no"));
  EXPECT_EQ(r.err, "No token configured. Run `halvern login <agent-token>` or pass --token.\n");
  EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(TunnelStateTest, ListPrintsEveryTunnel) {
  server.testRequest("POST", "/_test/tunnels", kTunnels);
  auto r = run({"list", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The counts are of online tunnels. Of the two HTTP tunnels one is offline, which gives 1/3 with
  // the limit of 3, and of the two TCP tunnels one is still starting, which gives 1. Each entry
  // ends with a blank line and each section title begins with one, so two stand between the
  // sections. Session lines are dropped where the data has no session, while a missing live count
  // is printed as 0.
  EXPECT_EQ(r.out, header("no", "yes") +
                       "Agent: online\n"
                       "Connected sessions: 2\n"
                       "HTTP tunnels: 1/3\n"
                       "TCP tunnels: 1\n"
                       "\nHTTP Tunnels\n"
                       "[online] t_123\n"
                       "Public: https://demo.halvern.test\n"
                       "Local: http://127.0.0.1:3000\n"
                       "Session: s_1\n"
                       "Session label: laptop-42\n"
                       "Session connected: yes\n"
                       "Access: allowlist\n"
                       "Allowed sources: 10.0.0.0/8, 192.168.1.7\n"
                       "Live connections: 2\n"
                       "\n"
                       "[offline] both\n"
                       "Public: https://b.halvern.test\n"
                       "Local: http://127.0.0.1:4000\n"
                       "Access: dynamic\n"
                       "Locked IP: 203.0.113.9\n"
                       "Live connections: 0\n"
                       "\n"
                       "\nTCP Tunnels\n"
                       "[starting] t_db\n"
                       "Public: tcp.halvern.test:40001\n"
                       "Local: [::1]:5432\n"
                       "Session: s_2\n"
                       "Session connected: no\n"
                       "Live connections: 0\n"
                       "\n"
                       "[online] both\n"
                       "Public: tcp.halvern.test:40002\n"
                       "Local: localhost:22\n"
                       "Live connections: 0\n"
                       "\n");
}

TEST_F(TunnelStateTest, EmptyListsAndZeroLimit) {
  // No "listing" object is given either, so the agent has to show as offline with 0 sessions.
  server.testRequest("POST", "/_test/tunnels", R"({"http": [], "tcp": [], "http_limit": 0})");
  auto r = run({"list", "--server", server.apiURL(), "--token", "tok"});
  // A limit of zero is printed as it is, 0/0, and is not taken for a missing one. An empty section
  // keeps its title.
  EXPECT_EQ(r.out, header("no", "yes") +
                       "Agent: offline\nConnected sessions: 0\nHTTP tunnels: 0/0\nTCP tunnels: 0\n"
                       "\nHTTP Tunnels\nState: none\n\nTCP Tunnels\nState: none\n");
}

TEST_F(TunnelStateTest, ColouredOnATerminal) {
  env.erase("NO_COLOR");
  server.testRequest("POST", "/_test/tunnels", kTunnels);
  // Run on a pseudo-terminal, since this test is about what a user sees on a real one.
  auto r = runInPty({halvernBinary(), "list", "--server", server.apiURL(), "--token", "tok"}, env);
  EXPECT_EQ(r.exitCode, 0);
  // G marks titles, "online" and "yes"; L marks labels and "no"; W marks the other tunnel states
  // and the notices; C marks tunnel ids; R resets.
  const std::string G = "\x1b[38;5;46m", L = "\x1b[38;5;120m", W = "\x1b[38;5;154m", C = "\x1b[38;5;51m", R = "\x1b[0m";
  // In the bracketed states the coloured word sits inside coloured text. Its reset also ends the
  // outer colour, so "]" is printed plain and the outer reset follows it.
  for (const std::string& line : {
           G + "Halvern Status" + R + "\n",
           L + "Saved token:" + R + " " + L + "no" + R + "\n",
           L + "Token override:" + R + " " + G + "yes" + R + "\n",
           L + "Agent:" + R + " " + G + "online" + R + "\n",
           L + "[" + G + "online" + R + "]" + R + " " + C + "t_123" + R + "\n",
           L + "[" + W + "offline" + R + "]" + R + " " + C + "both" + R + "\n",
           L + "[" + W + "starting" + R + "]" + R + " " + C + "t_db" + R + "\n",
           L + "Session connected:" + R + " " + L + "no" + R + "\n",
           G + "TCP Tunnels" + R + "\n",
       }) {
    // PrintToString escapes the control bytes, so a failure message shows the sequences instead of
    // colouring the terminal.
    EXPECT_NE(r.out.find(line), std::string::npos) << ::testing::PrintToString(line) << "\n" << r.out;
  }

  // An API failure is a notice in colour 154 and the command succeeds.
  server.testRequest("POST", "/_test/force", R"({"path":"/v1/tunnels","status":500,"body":"db down"})");
  r = runInPty({halvernBinary(), "list", "--server", server.apiURL(), "--token", "tok"}, env);
  EXPECT_EQ(r.exitCode, 0);
  // The reset follows the newline here too, and the text after "API error: " is the body of the
  // reply.
  EXPECT_EQ(r.err, W + "API error: db down\n" + R);
}

TEST_F(TunnelStateTest, ApiFailuresAreNotices) {
  // A refused token and a successful reply that cannot be parsed have to end the same way. In
  // these raw strings \n is a JSON escape, which the server turns into a newline in the body.
  for (const char* force : {R"({"path":"/v1/tunnels","status":401,"body":"invalid agent token\n"})",
                            R"({"path":"/v1/tunnels","status":200,"body":"not json"})"}) {
    server.testRequest("POST", "/_test/force", force);
    auto r = run({"list", "--server", server.apiURL(), "--token", "tok"});
    EXPECT_EQ(r.exitCode, 0);
    // The header is printed although the list could not be fetched, and nothing follows it.
    EXPECT_EQ(r.out, header("no", "yes"));
    EXPECT_TRUE(r.err.starts_with("API error: ")) << r.err;
  }
  // Nothing is expected to listen on port 1. Status makes two separate calls, for the version and
  // for the tunnels; each failure gets its own notice and the exit code stays 0.
  auto r = run({"status", "--server", "http://127.0.0.1:1", "--token", "tok"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.starts_with("network status unavailable: Get \"http://127.0.0.1:1/v1/version\": ")) << r.err;
  // The leading newline in the search makes sure that the second notice starts a line of its own.
  EXPECT_NE(r.err.find("\nAPI error: Get \"http://127.0.0.1:1/v1/tunnels\": "), std::string::npos) << r.err;
}

TEST_F(TunnelStateTest, RemoveArgumentsAndTokenErrors) {
  // The tunnels are there although each case has to fail, so a deletion sent by mistake would have
  // something to remove.
  server.testRequest("POST", "/_test/tunnels", kTunnels);
  const std::string usage = "error: usage: halvern rm <tunnel-id> [--server URL] [--token TOKEN] or halvern rm --all\n";
  const std::string noToken = "error: no saved token found; run `halvern login <agent-token>` or pass --token\n";
  // The cases fix the order of the checks. An unknown flag is reported first, then a missing
  // token, then a wrong number of ids. That is why "rm a b" without a token gives the token error
  // and with one gives the usage text.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rm", "--server", server.apiURL()}, noToken},
      {{"rm", "a", "b", "--server", server.apiURL()}, noToken},
      {{"rm", "--token", "tok", "--server", server.apiURL()}, usage},
      {{"rm", "a", "b", "--token", "tok", "--server", server.apiURL()}, usage},
      {{"rm", "--bogus"}, "error: flag provided but not defined: -bogus\n"},
      {{"rm", "nope", "--token", "tok", "--server", server.apiURL()}, "error: tunnel nope not found\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Printing the arguments tells which case of the loop failed.
    EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Covers the unknown id as well: it is found to be missing without a DELETE being sent.
  EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(TunnelStateTest, RemoveOneOrAll) {
  server.testRequest("POST", "/_test/tunnels", kTunnels);
  // This id names an HTTP and a TCP tunnel, and one command removes only one of them.
  auto r = run({"rm", "both", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "removed HTTP tunnel both\n");  // the HTTP list is searched first
  r = run({"rm", "t_db", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(r.out, "removed TCP tunnel t_db\n");
  // --all wins over an id given with it. The log below shows a single request for the whole
  // collection and none for t_123.
  r = run({"rm", "t_123", "--all", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "removed all tunnels\n");
  // Compares the full list, which proves one DELETE for each command, in order. It stands before
  // the forced failure, whose request would otherwise be in the log too.
  EXPECT_EQ(requests("DELETE"),
            (std::vector<std::string>{"/v1/tunnels/http/both", "/v1/tunnels/tcp/t_db", "/v1/tunnels"}));

  // Unlike list, rm has to fail when the server refuses: exit code 1, and the reply's body as the
  // error text.
  server.testRequest("POST", "/_test/force", R"({"path":"/v1/tunnels","status":403,"body":"forbidden"})");
  r = run({"rm", "--all", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: forbidden\n");
}

TEST_F(TunnelStateTest, StatusMeasuresRelayNodes) {
  // These two servers come before the one that lists them, because their URLs are among its
  // arguments.
  DevServer fast;
  // Delays the reply that the relay check times, which gives the measurement a known lower bound.
  DevServer slow({"--version-delay-ms", "30"});
  // A node is given as name=url, and a "!" after the name disables it. "off!" points at a server
  // that would answer, so its absence from the output is due to the mark and not to a failed
  // check.
  DevServer relays({"--stun-server", "stun.halvern.test:3478", "--stun-server", "127.0.0.1:3479", "--relay-node",
                    "slow=" + slow.apiURL() + "/", "--relay-node", "off!=" + fast.apiURL(), "--relay-node",
                    "fast=" + fast.apiURL()});
  auto r = run({"status", "--server", relays.apiURL(), "--token", "tok"});
  EXPECT_EQ(r.exitCode, 0);
  std::string out = r.out;
  EXPECT_NE(out.find("STUN: stun.halvern.test:3478, 127.0.0.1:3479\n"), std::string::npos) << out;
  auto slowAt = out.find("Relay slow: local ");
  auto fastAt = out.find("Relay fast: local ");
  ASSERT_NE(slowAt, std::string::npos) << out;
  ASSERT_NE(fastAt, std::string::npos) << out;
  // The slow node comes first because it was listed first; the output is not sorted by latency.
  EXPECT_LT(slowAt, fastAt);  // reply order
  EXPECT_EQ(out.find("Relay off"), std::string::npos);
  // A relay's URL is printed as the server gave it, with its trailing slash.
  EXPECT_NE(out.find(" ms (HTTP round trip) " + slow.apiURL() + "/\n"), std::string::npos) << out;
  // "Relay slow: local " is 18 characters long, so the number begins there, and stoi stops at the
  // space before "ms".
  int slowMS = std::stoi(out.substr(slowAt + 18));
  // Only a lower bound is safe to check, since a busy machine can add any amount of time.
  EXPECT_GE(slowMS, 30);

  // Every node disabled: the configured server is measured instead.
  DevServer disabled({"--relay-node", "off!=" + fast.apiURL()});
  // The slash added to --server is missing from the line expected below, so the configured address
  // is trimmed before it is printed.
  r = run({"status", "--server", disabled.apiURL() + "/", "--token", "tok"});
  // A server that is not in the node list has no known kind, so "unknown" stands where the nodes
  // above show "local".
  EXPECT_NE(r.out.find("Relay Configured server: unknown "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ms (HTTP round trip) " + disabled.apiURL() + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace halvern::testing
