// Relay measurement and selection with a replaced probe (what is measured, in
// which order, which node wins), and the real probe against the stand-in
// server (what a probe sends and which replies fail it).
#include "relay/relay_select.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "core/json.hpp"
#include "relay/relay_probe.hpp"
#include "support/command_harness.hpp"
#include "support/process.hpp"

namespace halvern {
namespace {

using testing::CommandHarness;
using testing::DevServer;
using testing::TempDir;

// Replaces the program-wide probe for one test: answers from a table by URL
// and records every URL it was asked about.
class FakeProbe {
 public:
  // Keeps the current probe and installs one that captures this, so the object must stay in place
  // and alive while any measurement runs.
  FakeProbe() : saved_(probeRelayNodeFn()) {
    probeRelayNodeFn() = [this](CommandEnv&, ContextPtr, std::string url) -> asio::awaitable<RelayLatency> {
      // Recorded before the lookup, so a URL whose probe fails still appears in calls.
      calls.push_back(url);
      auto it = latencies.find(url);
      // A URL missing from the table gets a default RelayLatency, which counts as a failed probe.
      // Tests make a node fail simply by leaving it out.
      if (it == latencies.end()) co_return RelayLatency{};
      co_return RelayLatency{it->second, true};
    };
  }
  // Restores the saved probe even when an ASSERT leaves the test early, so later tests do not call
  // into a destroyed object.
  ~FakeProbe() { probeRelayNodeFn() = saved_; }
  // Looked up by the exact string, so trailing slashes have to be gone before the probe is called.
  std::map<std::string, std::int64_t> latencies;
  std::vector<std::string> calls;

 private:
  ProbeRelayNodeFn saved_;
};

RelayNode node(std::string id, std::string url, bool enabled = true) {
  RelayNode n;
  n.NodeID = id;
  n.Name = "Node " + id;
  n.Region = "region-" + id;
  n.APIURL = std::move(url);
  n.Enabled = enabled;
  return n;
}

TEST(MeasureRelayNodesTest, MeasuresEnabledNodesInReplyOrder) {
  CommandHarness h;
  FakeProbe probe;
  probe.latencies = {{"http://a", 30}, {"http://c", 12}};
  auto measured = h.run(measureRelayNodes(h.env,
                                          {node("a", "http://a//"), node("b", "http://b", false), node("blank", "  "),
                                           node("c", "http://c"), node("d", "http://d")},
                                          "http://server"));
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"http://a", "http://c", "http://d"}));
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_EQ(measured[0].NodeID, "a");
  EXPECT_EQ(measured[0].LatencyMS, 30);
  EXPECT_EQ(measured[0].APIURL, "http://a//");  // a copy of the node as received
  EXPECT_EQ(measured[1].NodeID, "c");
}

// A server reached over TLS is only ever replaced by a relay reached over TLS.
TEST(MeasureRelayNodesTest, AnHTTPSServerIsNeverTradedForAPlainRelay) {
  CommandHarness h;
  FakeProbe probe;
  // The plain relay gets by far the best latency, so it would win if it were measured at all.
  probe.latencies = {{"https://tls", 30}, {"http://plain", 1}, {"HTTPS://upper", 20}};
  auto measured = h.run(measureRelayNodes(h.env,
                                          {node("plain", "http://plain"), node("tls", "https://tls"), node("bad", "::"),
                                           node("ws", "wss://x"), node("upper", "HTTPS://upper")},
                                          "https://server"));
  // The scheme is compared without regard to case, and the URL is passed on as written. The
  // unparsable "::" and the wss address are not probed either.
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"https://tls", "HTTPS://upper"}));
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_EQ(measured[0].NodeID, "tls");
}

TEST(MeasureRelayNodesTest, FallsBackToTheConfiguredServerOnlyWhenNodesWereListed) {
  CommandHarness h;
  {
    // Each block has its own FakeProbe, which restores the old probe at the closing brace before
    // the next one is installed.
    FakeProbe probe;
    auto measured = h.run(measureRelayNodes(h.env, {}, "http://server"));
    EXPECT_TRUE(measured.empty());
    // With an empty list not even the configured server is measured.
    EXPECT_TRUE(probe.calls.empty());
  }
  {
    FakeProbe probe;
    // Node a has no entry and fails, and b is disabled, so no listed node is left and the
    // configured server is probed last.
    probe.latencies = {{"http://server", 42}};
    auto measured =
        h.run(measureRelayNodes(h.env, {node("a", "http://a"), node("b", "http://b", false)}, "http://server/"));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"http://a", "http://server"}));
    ASSERT_EQ(measured.size(), 1u);
    // The fallback is a made-up node with fixed labels, and its URL has lost the trailing slash.
    EXPECT_EQ(measured[0].NodeID, "default");
    EXPECT_EQ(measured[0].Region, "unknown");
    EXPECT_EQ(measured[0].Name, "Configured server");
    EXPECT_EQ(measured[0].APIURL, "http://server");
    EXPECT_TRUE(measured[0].Enabled);
    EXPECT_EQ(measured[0].LatencyMS, 42);
  }
  {
    FakeProbe probe;  // the fallback fails too
    // A list holding only a disabled node still counts as listed, so the fallback is tried here,
    // unlike with the empty list.
    auto measured = h.run(measureRelayNodes(h.env, {node("a", "http://a", false)}, "http://server"));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"http://server"}));
    EXPECT_TRUE(measured.empty());
  }
}

// A devserver whose GET /v1/version lists the given nodes.
std::unique_ptr<DevServer> serverListing(const TempDir& dir, const json::array& nodes) {
  std::string path = dir.file("version.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts on the next line.
  std::ofstream(path) << encodeJSON(json::object{{"latest_version", "0.3.15"}, {"relay_nodes", nodes}});
  return std::make_unique<DevServer>(std::vector<std::string>{"--version-file", path});
}

json::object jsonNode(const std::string& id, const std::string& url) {
  return json::object{{"node_id", id}, {"name", id}, {"api_url", url}, {"enabled", true}};
}

TEST(SelectRelayOptionsTest, PicksTheFastestNodeAndTheEarlierOnATie) {
  CommandHarness h;
  TempDir dir;
  auto server = serverListing(dir, json::array{jsonNode("slow", "http://slow"), jsonNode("first", "http://first///"),
                                               jsonNode("second", "http://second")});
  FakeProbe probe;
  // Two nodes tie at 12 ms, and the one listed earlier must win. The slow node comes first in the
  // list, so taking the first entry blindly would fail.
  probe.latencies = {{"http://slow", 40}, {"http://first", 12}, {"http://second", 12}};
  // The version request really goes to the devserver; only the latency probe is replaced.
  auto chosen = h.run(selectRelayOptions(h.env, Options{server->apiURL(), "tok"}));
  EXPECT_EQ(chosen.Server, "http://first");
  EXPECT_EQ(chosen.Token, "tok");
}

TEST(SelectRelayOptionsTest, KeepsTheServerWithoutNodesOrVersionReply) {
  CommandHarness h;
  TempDir dir;
  auto server = serverListing(dir, json::array{});
  FakeProbe probe;
  // Gives the server an entry so that a probe of it would succeed; the empty calls list then shows
  // that none was made.
  probe.latencies = {{server->apiURL(), 1}};
  auto chosen = h.run(selectRelayOptions(h.env, Options{server->apiURL(), "tok"}));
  EXPECT_EQ(chosen.Server, server->apiURL());
  EXPECT_TRUE(probe.calls.empty());

  // From here the version request itself fails with 500, and selection must return the given
  // options instead of passing on an error.
  server->testRequest("POST", "/_test/force", R"({"path":"/v1/version","status":500,"body":"down","count":-1})");
  chosen = h.run(selectRelayOptions(h.env, Options{server->apiURL(), "tok"}));
  EXPECT_EQ(chosen.Server, server->apiURL());
  EXPECT_TRUE(probe.calls.empty());
}

// The real probe against a live server.
class RelayProbeTest : public ::testing::Test {
 protected:
  CommandHarness h;
  DevServer server;

  RelayLatency probe(const std::string& url) { return h.run(probeRelayNode(h.env, nullptr, url)); }
  json::array versionRequests() {
    // Held in a named variable because the loop below walks references into it.
    auto all = parseJSON(server.testRequest("GET", "/_test/requests"));
    json::array out;
    for (const auto& r : all->as_array()) {
      if (std::string(r.at("target").as_string()).starts_with("/v1/version")) out.push_back(r);
    }
    return out;
  }
};

TEST_F(RelayProbeTest, OneUntimedAndThreeTimedRequestsWithFreshProbeValues) {
  // The URL carries trailing slashes, a query with an old probe value, and a fragment. The request
  // must keep keep=1, replace the old value with a new one and drop the rest.
  auto result = probe(server.apiURL() + "//?keep=1&_halvern_probe=old#frag");
  ASSERT_TRUE(result.ok);
  EXPECT_GE(result.latencyMS, 1);  // a sub-millisecond loopback round trip counts as 1
  auto requests = versionRequests();
  // One untimed request and three timed ones.
  ASSERT_EQ(requests.size(), 4u);
  std::set<std::string> values;
  for (const auto& r : requests) {
    std::string target(r.at("target").as_string());
    ASSERT_TRUE(target.starts_with("/v1/version?keep=1&_halvern_probe=")) << target;
    // 15 is the length of "_halvern_probe=", so the rest of the target is the value.
    std::string value = target.substr(target.find("_halvern_probe=") + 15);
    EXPECT_EQ(value.size(), 26u);
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    values.insert(value);
    const auto& headers = r.at("headers").as_object();
    EXPECT_EQ(headers.at("accept").as_string(), "application/json");
    EXPECT_EQ(headers.at("cache-control").as_string(), "no-cache, no-store");
    EXPECT_EQ(headers.at("pragma").as_string(), "no-cache");
    EXPECT_EQ(headers.at("x-halvern-version").as_string(), "0.3.15");
    // The probe must not send the user's token to a relay it is only measuring.
    EXPECT_FALSE(headers.contains("authorization"));
  }
  // A set drops duplicates, so four entries mean that each request had its own value.
  EXPECT_EQ(values.size(), 4u);
}

TEST_F(RelayProbeTest, UnusableURLsAreNeverContacted) {
  // The ftp and user:pw URLs reuse the live server's address, so a request sent by mistake would
  // reach it and show up in its log.
  std::string hostPort = server.apiURL().substr(std::string("http://").size());
  for (std::string url :
       {"ftp://" + hostPort, "http://user:pw@" + hostPort, std::string("http:///v1"), std::string("not a url\x7f")}) {
    EXPECT_FALSE(probe(url).ok) << url;
  }
  EXPECT_EQ(versionRequests().size(), 0u);
}

TEST_F(RelayProbeTest, BadRepliesFailTheNode) {
  // Valid apart from its size, so only the limit can fail it: 34 characters before the padding,
  // 65600 of padding and 2 to close make 65636, 100 over.
  std::string big = R"({"latest_version":"0.3.16","pad":")" + std::string(65600, 'x') + "\"}";
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"redirect", 301, ""},
      {"empty latest version", 200, R"({"latest_version":"  "})"},
      {"not json", 200, "<html>"},
      {"server error", 500, "down"},
      {"body over 65536 bytes", 200, big},
  };
  for (const auto& c : cases) {
    json::object force{{"path", "/v1/version"}, {"status", c.status}, {"body", c.body}, {"count", -1}};
    server.testRequest("POST", "/_test/force", encodeJSON(force));
    EXPECT_FALSE(probe(server.apiURL()).ok) << c.name;
  }
  // A body of exactly the limit is accepted.
  std::string exact = R"({"latest_version":"0.3.16","pad":")";
  // Pads to the limit: the opening is 34 characters and the closing quote and brace take 2, so
  // 65536 - 34 - 2 = 65500 characters of padding.
  exact += std::string(65536 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  json::object force{{"path", "/v1/version"}, {"status", 200}, {"body", exact}, {"count", -1}};
  server.testRequest("POST", "/_test/force", encodeJSON(force));
  EXPECT_TRUE(probe(server.apiURL()).ok);
}

}  // namespace
}  // namespace halvern
