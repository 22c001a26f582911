// `halvern services` against the stand-in server: the listing as printed,
// the configuration file's search order and credentials, and failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "core/files.hpp"
#include "support/process.hpp"
#include "support/script_service.hpp"

namespace halvern::testing {
namespace {

const char* kTwoServices = R"({"services": [
  {"service_id": "svc-1", "service_name": "ssh", "protocol": "tcp", "machine_id": "m-aa", "machine_name": "laptop",
   "client_version": "0.3.15", "direct_candidates": [
     {"type": "srflx", "network": "udp", "host": "203.0.113.7", "port": 4000},
     {"type": "host", "network": "udp", "host": "127.0.0.1", "port": 5000}],
   "direct_peer": {"protocol": "halvern-private/2", "spki_sha256": "pin"}},
  {"service_id": "svc-2", "service_name": "db", "protocol": "tcp", "machine_id": "m-bb", "machine_name": "server",
   "client_version": " ", "direct_peer": null}
]})";

// Candidates keep the order of the JSON and print as host:port/type. The second service shows the
// fallbacks: a client version of one space prints as "unknown", and with no candidates and a null
// peer it has no Direct line.
const char* kTwoServicesListing =
    "Halvern Private Services\n"
    "1. laptop/ssh\n"
    "Service ID: svc-1\n"
    "Machine ID: m-aa\n"
    "Protocol: tcp\n"
    "Client: 0.3.15\n"
    "Direct: 203.0.113.7:4000/srflx, 127.0.0.1:5000/host\n"
    "2. server/db\n"
    "Service ID: svc-2\n"
    "Machine ID: m-bb\n"
    "Protocol: tcp\n"
    "Client: unknown\n";

class ServicesCommandTest : public ::testing::Test {
 protected:
  // Colour is off by default so that whole outputs can be compared without escape sequences; a
  // test that wants colour erases the variable.
  ServicesCommandTest() { env["NO_COLOR"] = "1"; }
  ProcessResult run(std::vector<std::string> args) {
    // The binary and subcommand go in front, so run({"--token", "t"}) executes `halvern services
    // --token t`.
    args.insert(args.begin(), {halvernBinary(), "services"});
    return runProcess(args, env);
  }
  void writeFile(const std::string& path, const std::string& text) {
    // A fatal assertion returns from this helper only, so after a failure here the calling test
    // still goes on.
    ASSERT_FALSE(makeDirectories(parentDirectory(path)));
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // process is started to read it.
    std::ofstream(path) << text;
  }
  // Must stay declared before env: members are initialised in declaration order, and env is built
  // from this directory.
  TempDir home;
  Env env = isolatedEnv(home);
};

TEST_F(ServicesCommandTest, ListsTheServicesOfASeededRegistry) {
  writeFile(home.file("seed.json"), kTwoServices);
  // The seed file is named on the server's command line, so it has to be written first.
  DevServer server({"--token", "good", "--private-services", home.file("seed.json")});
  // Flags may follow positional arguments, which are ignored.
  auto r = run({"extra", "--server", server.apiURL() + "//", "--token", "good"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kTwoServicesListing);
  EXPECT_EQ(r.err, "");
}

TEST_F(ServicesCommandTest, EmptyListIsANoticeNotAnError) {
  DevServer server;
  auto r = run({"--server", server.apiURL(), "--token", "t"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Halvern Private Services\n");
  // The heading goes to standard output and the notice to standard error, so a reader of the
  // listing alone never sees the notice.
  EXPECT_EQ(r.err, "No private services online.\n");

  env.erase("NO_COLOR");
  // After the script, sh takes the next argument as $0 and the one after as $1; passing the binary
  // and the address this way avoids quoting them inside the script.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" services --server \"$1\" --token t >/dev/null",
                                   halvernBinary(), server.apiURL()};
  auto coloured = runProcess(argv, env);
  // The reset comes after the newline, so the colour spans the whole line including its end.
  EXPECT_EQ(coloured.err, "\x1b[38;5;154mNo private services online.\n\x1b[0m");
}

TEST_F(ServicesCommandTest, CredentialsFromTheConfigurationFile) {
  // Both tokens are valid here, so a run succeeds with either.
  DevServer server({"--token", "from-yaml", "--token", "from-flag"});
  server.testRequest("POST", "/_test/private_services", kTwoServices);
  // Found in the client's own directory, with its token trimmed.
  writeFile(home.path() + "/config/Halvern/halvern.yaml",
            "server: " + server.apiURL() + "/\ntoken: \"  from-yaml \"\n");
  auto found = run({});
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, kTwoServicesListing);

  // A flag token overrides it.
  auto flagged = run({"--token", "from-flag"});
  EXPECT_EQ(flagged.exitCode, 0) << flagged.err;
  // Success alone cannot tell which token was sent, as the server accepts both; its request record
  // can.
  auto requests = server.testRequest("GET", "/_test/requests");
  EXPECT_NE(requests.find("Bearer from-flag"), std::string::npos);

  // A file in the current directory is only used through --config.
  writeFile(home.file("work/halvern.yaml"), "token: [not, a, string]\n");
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" services", halvernBinary(),
                                   home.file("work")};
  // The file in work/ has a token of the wrong type and would fail to parse, so exit status 0
  // shows that it was not read.
  EXPECT_EQ(runProcess(argv, env).exitCode, 0);
  auto explicitBad = run({"--config", home.file("work/halvern.yaml")});
  EXPECT_EQ(explicitBad.exitCode, 1);
  EXPECT_EQ(explicitBad.err,
            "error: parse " + home.file("work/halvern.yaml") + ": yaml: line 1: cannot unmarshal !!seq into string\n");
}

TEST_F(ServicesCommandTest, Failures) {
  DevServer server({"--token", "good"});
  auto noToken = run({"--server", server.apiURL()});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_EQ(noToken.err,
            "error: no saved token found; run `halvern login <agent-token>`, set token in halvern.yaml, or pass "
            "--token\n");

  // A file named by --config must exist, even when the command line already supplies the token.
  auto missing = run({"--config", home.file("nope.yaml"), "--token", "good"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "error: stat " + home.file("nope.yaml") + ": no such file or directory\n");

  auto refused = run({"--server", server.apiURL(), "--token", "bad"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("error: "), std::string::npos);

  // The flag is typed with two dashes but reported with one.
  auto badFlag = run({"--nope"});
  EXPECT_EQ(badFlag.err, "error: flag provided but not defined: -nope\n");
}

// A machine of the account can name its services as it likes; the server
// passes the names on. Every control sequence in them must reach the
// terminal defused (our own colours are off here, so no ESC byte at all).
const char* kHostileServices = R"({"services": [
  {"service_id": "svc-\u001b[6n", "service_name": "ssh\u001b]0;owned\u0007", "protocol": "tcp\u009b2J",
   "machine_id": "m-\u001b\\", "machine_name": "lap\u001b[2J\u001b[Htop", "client_version": "0.3.15\r\nfake: line",
   "direct_candidates": [{"type": "srflx\u001b[31m", "network": "udp", "host": "203.0.113.7", "port": 4000}],
   "direct_peer": {"protocol": "halvern-private/2", "spki_sha256": "pin"}}
]})";

void expectNoControls(const std::string& text, const std::string& where) {
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << where << ": " << text;
  // U+009B is the one-character form of ESC [ and takes the two bytes C2 9B in UTF-8, so the pair
  // is searched for.
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << where << ": " << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << where << ": " << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << where << ": " << text;
}

TEST_F(ServicesCommandTest, HostileNamesReachTheTerminalWithoutControlSequences) {
  writeFile(home.file("seed.json"), kHostileServices);
  DevServer server({"--token", "good", "--private-services", home.file("seed.json")});
  // U+FFFD in UTF-8. One of these stands in for each control character, and the printable rest of
  // a sequence stays: ESC [2J becomes this mark followed by "[2J".
  const std::string r = "\xEF\xBF\xBD";

  auto listed = run({"--server", server.apiURL(), "--token", "good"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  expectNoControls(listed.out + listed.err, "services");
  EXPECT_NE(listed.out.find("1. lap" + r + "[2J" + r + "[Htop/ssh" + r + "]0;owned" + r + "\n"), std::string::npos)
      << listed.out;
  // Carriage return and line feed become one mark each, so "fake: line" stays on the Client line
  // instead of posing as a line of its own.
  EXPECT_NE(listed.out.find("Client: 0.3.15" + r + r + "fake: line\n"), std::string::npos) << listed.out;

  // `connect` by the exact (hostile) service ID: the line that names the target.
  int port = freeLoopbackPort();
  ChildProcess connect(
      {halvernBinary(), "connect", "svc-\x1b[6n", "--listen", "127.0.0.1:" + std::to_string(port), "--connection-mode",
       "relay", "--meter", "plain", "--server", server.apiURL(), "--token", "good"},
      env);
  // The interrupt waits for the listener, so it cannot cut the start-up short.
  EXPECT_TRUE(connect.waitForOutput([](const std::string& out) {
    return out.find("listening on ") != std::string::npos;
  })) << connect.err();
  connect.signal(SIGINT);
  auto ended = connect.wait();
  expectNoControls(ended.out + ended.err, "connect");
  EXPECT_NE(ended.out.find("-> lap" + r + "[2J" + r + "[Htop/ssh" + r + "]0;owned" + r + " (relay)"), std::string::npos)
      << ended.out;

  // An error body of the server is quoted in the error line.
  server.testRequest("POST", "/_test/force",
                     R"({"path": "/v1/private/services", "status": 500, "body": "down\u001b]2;t\u0007\nerror: fake"})");
  auto failed = run({"--server", server.apiURL(), "--token", "good"});
  EXPECT_EQ(failed.exitCode, 1);
  expectNoControls(failed.err, "error body");
  // BEL and the newline after it give the two marks in a row, which keeps the server's text on a
  // single error line.
  EXPECT_EQ(failed.err, "error: down" + r + "]2;t" + r + r + "error: fake\n");
}

}  // namespace
}  // namespace halvern::testing
