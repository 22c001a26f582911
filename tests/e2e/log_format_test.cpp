// --log-format json on a public tunnel: every line on standard error is one
// JSON object with its facts, and standard output holds only the plain meter.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "support/json_log_lines.hpp"
#include "tunnel_fixture.hpp"

namespace halvern::testing {
namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(TunnelE2E, JsonLogLinesCarryTheForwardingAndTheReconnect) {
  std::string port;
  auto service = startService(kEchoHTTP, {}, port);
  auto tunnel = startHalvern({"http", port, "--subdomain", "logs", "--log-format", "json"});
  // Builds a predicate over the error output, to be polled by waitForStderr. The count includes
  // earlier events, so the wait after the reconnect asks for 2, and >= still holds if more lines
  // arrive between polls.
  auto forwarded = [](size_t n) {
    return [n](const std::string& err) { return countOf(err, R"("event":"forwarding")") >= n; };
  };
  ASSERT_TRUE(tunnel->waitForStderr(forwarded(1))) << tunnel->err();
  auto first = parseJsonLogLines(tunnel->err());
  const auto* forwarding = findLogLine(first, "forwarding ");
  ASSERT_TRUE(forwarding) << tunnel->err();
  std::string publicURL(forwarding->at("public").as_string());
  std::string local(forwarding->at("local").as_string());
  EXPECT_EQ(forwarding->at("msg").as_string(), "forwarding " + publicURL + " -> " + local);
  EXPECT_EQ(forwarding->at("level").as_string(), "info");
  EXPECT_NE(local.find(port), std::string::npos) << local;
  // A request through the logged URL proves the tunnel carries traffic before its connection is
  // dropped.
  EXPECT_EQ(fetch(publicURL + "/echo", "POST", "hello").status, 200);

  dev.testRequest("POST", "/_test/drop", "{}");
  ASSERT_TRUE(tunnel->waitForStderr(forwarded(2))) << tunnel->err();
  tunnel->signal(SIGTERM);
  auto result = tunnel->wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;

  // Parsed again from the complete output, because the first parse was taken before the drop and
  // cannot hold the reconnect line.
  auto lines = parseJsonLogLines(result.err);
  const auto* lost = findLogLine(lines, "connection lost: ");
  ASSERT_TRUE(lost) << result.err;
  EXPECT_EQ(lost->at("level").as_string(), "warn");
  EXPECT_EQ(lost->at("event").as_string(), "reconnecting");
  // Standard output: the meter's plain lines and nothing else.
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    EXPECT_TRUE(line.starts_with("Tunnel: ")) << line;
    // An escape byte would begin a colour or cursor sequence, which plain output must not contain.
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

TEST_F(TunnelE2E, AnUnknownLogFormatIsAFlagError) {
  for (std::string command : {"http", "tcp"}) {
    auto r = runProcess({halvernBinary(), command, "8080", "--log-format", "yaml"}, env);
    EXPECT_EQ(r.exitCode, 1) << command;
    // The whole error output is compared, so one extra line fails the test. The message names the
    // flag with a single dash although it was typed with two.
    EXPECT_EQ(r.err, "error: invalid value \"yaml\" for flag -log-format: must be one of \"text\", \"json\"\n")
        << command;
    EXPECT_EQ(r.out, "") << command;
  }
}

}  // namespace
}  // namespace halvern::testing
