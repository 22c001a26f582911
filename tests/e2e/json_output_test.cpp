// --json on the read-only commands against the stand-in: each document is
// parsed and rendered back into the human form of the same run, which must
// give that form byte for byte; and every failure is the error document with
// exit status 1, also where the human form only prints a notice.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

const char* const kTunnels = R"({
  "http": [
    {"kind": "http", "id": "t_123", "status": "online", "url": "https://demo.halvern.test",
     "local_url": "http://127.0.0.1:3000", "live_count": 2, "session_id": "s_1",
     "session_client_label": "laptop-42", "session_connected": true, "access_mode": "allowlist",
     "allowed_sources": ["10.0.0.0/8", "192.168.1.7"]},
    {"kind": "http", "id": "dyn", "status": "offline", "url": "https://b.halvern.test",
     "local_url": "http://127.0.0.1:4000", "access_mode": "dynamic", "locked_ip": "203.0.113.9"}
  ],
  "tcp": [
    {"kind": "tcp", "id": "t_db", "status": "starting", "address": "tcp.halvern.test:40001",
     "local_host": "::1", "local_port": 5432, "session_id": "s_2", "session_connected": false}
  ],
  "http_limit": 3,
  "listing": {"connected": true, "connected_session_count": 2}
})";

// svc-1 has two direct candidates and svc-2 has none, so renderServices() goes both ways on its
// "Direct" line. The blank client version of svc-2 has to come out the same in both forms.
const char* const kServices = R"({"services": [
  {"service_id": "svc-1", "service_name": "ssh", "protocol": "tcp", "machine_id": "m-aa", "machine_name": "laptop",
   "client_version": "0.3.15", "direct_candidates": [
     {"type": "srflx", "network": "udp", "host": "203.0.113.7", "port": 4000},
     {"type": "host", "network": "udp", "host": "127.0.0.1", "port": 5000}]},
  {"service_id": "svc-2", "service_name": "db", "protocol": "tcp", "machine_id": "m-bb", "machine_name": "server",
   "client_version": " "}
]})";

// The accessors in these helpers throw when the value is of another kind, so a member whose type
// changes fails the test instead of being rendered some other way.
std::string text(const json::value& v) { return std::string(v.as_string()); }
// Takes integers only: a number written with a fraction or an exponent parses as a double, and
// as_int64() throws on it.
std::string number(const json::value& v) { return std::to_string(v.as_int64()); }
std::string yesNo(const json::value& v) { return v.as_bool() ? "yes" : "no"; }
std::string line(const std::string& label, const std::string& value) { return label + ": " + value + "\n"; }

// The opening lines that `status` and `list` share. The order is part of the check, since the
// result is compared as one string.
std::string header(const json::object& doc) {
  return "Halvern Status\n" + line("Server", text(doc.at("server"))) +
         line("Saved token", yesNo(doc.at("saved_token"))) + line("Token override", yesNo(doc.at("token_override"))) +
         line("Privacy", text(doc.at("privacy"))) + line("Terms", text(doc.at("terms")));
}

std::string network(const json::object& doc) {
  const auto& net = doc.at("network").as_object();
  std::vector<std::string> stun;
  for (const auto& s : net.at("stun_servers").as_array()) stun.push_back(text(s));
  // Without STUN servers the line is left out altogether, not printed with an empty value.
  std::string out = stun.empty() ? "" : line("STUN", join(stun, ", "));
  // Relays are rendered in the order of the document, so the comparison also proves that both
  // forms list them in the same order.
  for (const auto& r : net.at("relays").as_array()) {
    const auto& relay = r.as_object();
    out += line("Relay " + text(relay.at("name")), text(relay.at("region")) + " " + number(relay.at("latency_ms")) +
                                                       " ms (HTTP round trip) " + text(relay.at("api_url")));
  }
  return out;
}

// http_tunnels and tcp_tunnels hold counts, unlike the http and tcp arrays of records in the
// `list` document. With 1 active and a limit of 3 the HTTP line reads "HTTP tunnels: 1/3"; the TCP
// line shows no limit.
std::string counters(const json::object& doc) {
  const auto& http = doc.at("http_tunnels").as_object();
  return line("Agent", text(doc.at("agent"))) + line("Connected sessions", number(doc.at("connected_sessions"))) +
         line("HTTP tunnels", number(http.at("active")) + "/" + number(http.at("limit"))) +
         line("TCP tunnels", number(doc.at("tcp_tunnels").as_object().at("active")));
}

// Renders one block per record. Every member is fetched with at(), which throws when it is
// missing, so the document must carry optional facts as empty strings or empty arrays rather than
// drop them.
std::string section(const std::string& name, const json::array& records) {
  std::string out = "\n" + name + " Tunnels\n";
  if (records.empty()) return out + line("State", "none");
  for (const auto& value : records) {
    const auto& r = value.as_object();
    out += "[" + text(r.at("status")) + "] " + text(r.at("id")) + "\n" + line("Public", text(r.at("public"))) +
           line("Local", text(r.at("local")));
    // An empty session means that no session is known, and then the label and the connected line
    // are dropped with it. A session without a label still prints its connected line.
    if (!text(r.at("session")).empty()) {
      out += line("Session", text(r.at("session")));
      if (!text(r.at("session_label")).empty()) out += line("Session label", text(r.at("session_label")));
      out += line("Session connected", yesNo(r.at("session_connected")));
    }
    // Allowed sources and the locked IP belong to the access mode: without a mode neither is
    // printed, whatever the record holds.
    if (!text(r.at("access")).empty()) {
      out += line("Access", text(r.at("access")));
      std::vector<std::string> allowed;
      for (const auto& a : r.at("allowed_sources").as_array()) allowed.push_back(text(a));
      if (!allowed.empty()) out += line("Allowed sources", join(allowed, ", "));
      if (!text(r.at("locked_ip")).empty()) out += line("Locked IP", text(r.at("locked_ip")));
    }
    // The additional newline leaves a blank line after each record, the last one included.
    out += line("Live connections", number(r.at("live_connections"))) + "\n";
  }
  return out;
}

// private_connections takes no part in this rendering; the test checks only that the member is
// there, through its list of names.
std::string renderStatus(const json::object& doc) { return header(doc) + network(doc) + counters(doc); }

std::string renderList(const json::object& doc) {
  return header(doc) + counters(doc) + section("HTTP", doc.at("http").as_array()) +
         section("TCP", doc.at("tcp").as_array());
}

std::string renderServices(const json::object& doc) {
  std::string out = "Halvern Private Services\n";
  int n = 0;
  for (const auto& value : doc.at("services").as_array()) {
    const auto& s = value.as_object();
    // Numbering starts at 1, because n is raised before it is printed.
    out += std::to_string(++n) + ". " + text(s.at("machine_name")) + "/" + text(s.at("service_name")) + "\n" +
           line("Service ID", text(s.at("service_id"))) + line("Machine ID", text(s.at("machine_id"))) +
           line("Protocol", text(s.at("protocol"))) + line("Client", text(s.at("client_version")));
    std::vector<std::string> direct;
    for (const auto& c : s.at("direct_candidates").as_array()) {
      const auto& d = c.as_object();
      direct.push_back(text(d.at("host")) + ":" + number(d.at("port")) + "/" + text(d.at("type")));
    }
    if (!direct.empty()) out += line("Direct", join(direct, ", "));
  }
  return out;
}

std::string renderVersion(const json::object& doc) {
  return "Halvern Version\n" + line("Client", text(doc.at("client_version"))) +
         line("Latest", text(doc.at("latest_version")));
}

// Latencies differ between two runs: both forms compare without them.
std::string withoutLatencies(std::string s) {
  const std::string unit = " ms (HTTP round trip)";
  for (size_t at = s.find(unit); at != std::string::npos; at = s.find(unit, at + unit.size())) {
    // Walks back from the unit over the digits before it. The cast in the loop is needed because
    // isdigit() is undefined for negative char values.
    size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) --digits;
    s.replace(digits, at - digits, "N");
    // The replacement may shorten the string, so the position is set again to where the unit now
    // starts. In "r 12 ms (HTTP round trip)" the unit is at 4 and the digits start at 2; after the
    // change to "r N ms ..." it is at 3, and the loop step moves on past it.
    at = digits + 1;
  }
  return s;
}

// Gives each test its own home directory and environment, shared by all the runs within that test.
// What one run stores there is therefore seen by the next, which the warm-up run in the first test
// relies on.
class JsonOutputTest : public ::testing::Test {
 protected:
  // Colour codes in the human form would break the byte for byte comparison.
  JsonOutputTest() { env["NO_COLOR"] = "1"; }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), halvernBinary());
    return runProcess(args, env);
  }
  // The document of a --json run: exactly one JSON object on standard output.
  json::object document(const ProcessResult& r) {
    auto parsed = parseJSON(r.out);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failure the caller gets an empty object.
    EXPECT_TRUE(parsed && parsed->is_object()) << r.out;
    if (!parsed || !parsed->is_object()) return {};
    const auto& doc = parsed->get_object();
    // The presence and the kind are tested before the value is read, so a missing or mistyped
    // schema is reported with the output instead of throwing.
    EXPECT_TRUE(doc.contains("schema") && doc.at("schema").is_int64() && doc.at("schema").as_int64() == 1) << r.out;
    return doc;
  }
  // Must stay above env, whose initializer uses it: members are initialized in the order of their
  // declaration.
  TempDir home;
  Env env = isolatedEnv(home);
};

TEST_F(JsonOutputTest, EachDocumentCarriesTheFactsOfTheHumanForm) {
  // The two relay servers come before the main one because their URLs are among its arguments.
  // Being destroyed in reverse order, they also outlive it.
  DevServer fast;
  DevServer slow({"--version-delay-ms", "5"});
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server that is given its path starts.
  std::ofstream(home.file("services.json")) << kServices;
  DevServer server({"--token", "tok", "--stun-server", "stun.halvern.test:3478", "--relay-node",
                    "slow=" + slow.apiURL() + "/", "--relay-node", "fast=" + fast.apiURL(), "--private-services",
                    home.file("services.json")});
  server.testRequest("POST", "/_test/tunnels", kTunnels);
  // The daily version check runs here, so that neither run below prints its warning.
  ASSERT_EQ(run({"list", "--server", server.apiURL(), "--token", "tok"}).exitCode, 0);
  const std::string url = server.apiURL();
  struct Case {
    std::vector<std::string> args;
    std::function<std::string(const json::object&)> render;
    std::vector<std::string> members;  // beside "schema"
  } cases[] = {
      {{"status", "--server", url, "--token", "tok"},
       renderStatus,
       {"server", "saved_token", "token_override", "privacy", "terms", "network", "private_connections", "agent",
        "connected_sessions", "http_tunnels", "tcp_tunnels"}},
      {{"list", "--server", url, "--token", "tok"},
       renderList,
       {"server", "saved_token", "token_override", "privacy", "terms", "agent", "connected_sessions", "http_tunnels",
        "tcp_tunnels", "http", "tcp"}},
      {{"services", "extra", "--server", url, "--token", "tok"}, renderServices, {"services"}},
      {{"version", "--server", url}, renderVersion, {"client_version", "latest_version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto human = run(c.args);
    // Stops the test here, as the output of a failed run is no reference to compare with.
    ASSERT_EQ(human.exitCode, 0) << human.err;
    auto args = c.args;
    args.push_back("--json");
    auto machine = run(args);
    EXPECT_EQ(machine.exitCode, 0) << machine.err;
    EXPECT_EQ(machine.err, human.err);
    json::object doc = document(machine);
    std::vector<std::string> keys;
    // A JSON object iterates in the order its members were inserted, so this comparison fixes the
    // order of the members as well as their names, with "schema" first.
    for (const auto& [key, value] : doc) keys.emplace_back(key);
    auto expected = c.members;
    expected.insert(expected.begin(), "schema");
    EXPECT_EQ(keys, expected);
    // Latencies are removed from both sides; everything else must match exactly.
    EXPECT_EQ(withoutLatencies(c.render(doc)), withoutLatencies(human.out)) << machine.out;
  }
}

TEST_F(JsonOutputTest, EmptyListsAreFactsNotFailures) {
  DevServer server({"--token", "tok"});
  server.testRequest("POST", "/_test/tunnels", R"({"http": [], "tcp": [], "http_limit": 0})");
  auto services = run({"services", "--json", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(services.exitCode, 0) << services.err;
  EXPECT_EQ(services.err, "");  // no "No private services online." notice
  EXPECT_TRUE(document(services).at("services").as_array().empty());

  auto list = run({"list", "--json", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  json::object doc = document(list);
  // With no records, each section renders as its title followed by "State: none", and the human
  // form must say the same.
  EXPECT_EQ(renderList(doc), run({"list", "--server", server.apiURL(), "--token", "tok"}).out);

  // No relay node answered: an empty list of relays, not an error.
  auto status = run({"status", "--json", "--server", server.apiURL(), "--token", "tok"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.err, "");
  EXPECT_TRUE(document(status).at("network").as_object().at("relays").as_array().empty());
}

TEST_F(JsonOutputTest, EveryFailureIsTheErrorDocumentWithExitStatusOne) {
  // One server serves all the cases, so a forced reply has to be used up within its own case. That
  // is why the count in each is 2: one for the human run and one for the --json run.
  DevServer server({"--token", "tok"});
  const std::string url = server.apiURL();
  const std::string noToken = "No token configured. Run `halvern login <agent-token>` or pass --token.";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string force;  // a forced reply for both runs
    // 0 where the human form only prints a notice, 1 where it fails too. The --json run must exit
    // with 1 either way.
    int humanExit;
    std::string error;  // the document's "error", or its beginning when it ends in "..."
  } cases[] = {
      {"status without token", {"status", "--server", url}, "", 0, noToken},
      {"list without token", {"list", "--server", url}, "", 0, noToken},
      {"list, API fails",
       {"list", "--server", url, "--token", "tok"},
       R"({"path":"/v1/tunnels","status":500,"body":"db down","count":2})",
       0,
       "API error: db down"},
      {"status, version endpoint fails",
       {"status", "--server", url, "--token", "tok"},
       R"({"path":"/v1/version","status":503,"body":"maintenance","count":2})",
       0,
       "network status unavailable: maintenance"},
      {"version, unreachable",
       {"version", "--server", "http://127.0.0.1:1"},
       "",
       0,
       "version check failed: Get \"http://127.0.0.1:1/v1/version\": ..."},
      {"services, token refused", {"services", "--server", url, "--token", "bad"}, "", 1, "invalid agent token..."},
      {"services, no config",
       {"services", "--config", home.file("nope.yaml"), "--token", "tok"},
       "",
       1,
       "stat " + home.file("nope.yaml") + ": no such file or directory"},
      {"flag error", {"version", "--nope"}, "", 1, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the human run, so that both runs meet the same failure.
    if (!c.force.empty()) server.testRequest("POST", "/_test/force", c.force);
    auto human = run(c.args);
    EXPECT_EQ(human.exitCode, c.humanExit) << human.err;
    auto args = c.args;
    args.push_back("--json");
    auto machine = run(args);
    EXPECT_EQ(machine.exitCode, 1);
    json::object doc = document(machine);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "error"}));
    // A missing "error" becomes an empty string, which then fails the comparison below instead of
    // throwing.
    std::string error = doc.contains("error") ? text(doc.at("error")) : "";
    if (c.error.ends_with("...")) {
      // "invalid agent token..." has 22 characters, so the first 19 are compared and the rest of
      // the message is left open. An error shorter than that simply compares unequal, since
      // substr() stops at the end.
      std::string head = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(error.substr(0, head.size()), head) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The human form says the same: as its error line or as its notice.
    EXPECT_NE(human.err.find(error), std::string::npos) << human.err;
    // Standard error carries the message as an error line even in the cases where the human form
    // exits with 0.
    EXPECT_EQ(machine.err, "error: " + error + "\n");
  }
}

}  // namespace
}  // namespace halvern::testing
