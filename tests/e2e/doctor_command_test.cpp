// `doctor` against the stand-in server and its STUN responders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "doctor/doctor_verdict.hpp"
#include "doctor/udp_buffer_limits.hpp"
#include "support/process.hpp"
#include "support/script_service.hpp"

namespace halvern::testing {
namespace {

class DoctorCommandTest : public ::testing::Test {
 protected:
  TempDir home;
  Env env = isolatedEnv(home);
  DevServer relay;
  // Port 0 lets the system pick free ports, so parallel runs do not collide; tests read the chosen
  // ones back through url("stun") and url("stun2").
  DevServer server{{"--stun-listen", "127.0.0.1:0", "--stun-listen", "127.0.0.1:0"}};

  void SetUp() override { env["NO_COLOR"] = "1"; }
  void announce(const std::vector<std::string>& stun) {
    boost::json::array servers;
    for (const auto& s : stun) servers.emplace_back(s);
    boost::json::object reply{{"latest_version", "0.0.1"},
                              {"stun_servers", servers},
                              {"relay_nodes", boost::json::array{boost::json::object{{"node_id", "near"},
                                                                                     {"region", "local"},
                                                                                     {"name", "near"},
                                                                                     {"api_url", relay.apiURL()},
                                                                                     {"enabled", true}}}},
                              {"downloads", boost::json::object{}}};
    server.testRequest("POST", "/_test/version", boost::json::serialize(reply));
  }
  ProcessResult run(std::vector<std::string> args) {
    // The test's own arguments land after the fixed ones: run({"--json"}) becomes doctor --server
    // URL --token tok --json.
    args.insert(args.begin(), {halvernBinary(), "doctor", "--server", server.apiURL(), "--token", "tok"});
    return runProcess(args, env);
  }
  // What this machine's own limits make of an otherwise healthy path.
  static std::string healthyVerdict() {
    // Uses the program's own verdict function with fixed healthy findings and this machine's real
    // buffer limits. A fixed sentence would fail on a machine whose limits alter the verdict.
    DoctorFindings f;
    f.stunServers = 2;
    f.stunAnswered = 2;
    f.mapping = NatMapping::endpointIndependent;
    f.buffersTooSmall = readUdpBufferLimits().tooSmall();
    return doctorVerdict(f);
  }
};

TEST_F(DoctorCommandTest, ShowsEverySectionAndAVerdict) {
  announce({server.url("stun"), server.url("stun2")});
  auto r = run({});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& out = r.out;
  // A leading \n pins a fragment to the start of a line, and a trailing one pins its end. The
  // std::string wrappers give the list a single element type, without which it would not compile.
  for (const std::string& line :
       {"STUN " + server.url("stun") + ": answered in ", "STUN " + server.url("stun2") + ": answered in ",
        std::string("\nhost: "), std::string("\nsrflx: 127.0.0.1:"), std::string("\nNAT mapping: "),
        std::string("\nPort mapping: not probed\n"), std::string("\nRelay near: local "),
        std::string("\nChosen relay: near\n"), std::string("\nUDP buffers: rmem_max "),
        "\nVerdict: " + healthyVerdict() + "\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  auto limits = readUdpBufferLimits();
  // Compares two booleans: the advice line must be there when the limits are too small and absent
  // when they are not.
  EXPECT_EQ(out.find("\nRaise with: " + limits.raiseCommand() + "\n") != std::string::npos, limits.tooSmall()) << out;
  EXPECT_EQ(out.find("\nClock: "), std::string::npos) << out;  // the stand-in runs on this clock
}

TEST_F(DoctorCommandTest, NoAnswerMeansUDPIsBlocked) {
  // Replaces the working responders with a port where nothing is expected to answer.
  announce({"127.0.0.1:1"});
  auto r = run({});
  // A blocked network is a finding, not a failure of the command, so the exit code stays 0.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("STUN 127.0.0.1:1: no answer: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nVerdict: UDP looks blocked: no STUN server answered\n"), std::string::npos) << r.out;
}

TEST_F(DoctorCommandTest, JsonDocument) {
  announce({server.url("stun"), server.url("stun2")});
  auto r = run({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = parseJSON(r.out);
  ASSERT_TRUE(doc && doc->is_object()) << r.out;
  const auto& o = doc->as_object();
  // Boost.JSON objects keep insertion order, so this checks that schema is written first.
  EXPECT_EQ(o.begin()->key(), "schema");
  const auto& stun = o.at("stun").as_array();
  ASSERT_EQ(stun.size(), 2u);
  EXPECT_EQ(stun[0].at("server").as_string(), server.url("stun"));
  EXPECT_TRUE(stun[0].at("answered").as_bool());
  // A loopback round trip can take less than a millisecond, so 0 is valid.
  EXPECT_GE(stun[0].at("round_trip_ms").as_int64(), 0);
  bool srflx = false;
  for (const auto& c : o.at("candidates").as_array()) srflx = srflx || c.at("type").as_string() == "srflx";
  EXPECT_TRUE(srflx) << r.out;
  EXPECT_TRUE(o.at("nat_mapping").is_string());
  EXPECT_FALSE(o.at("port_mapping").at("probed").as_bool());
  ASSERT_EQ(o.at("relays").as_array().size(), 1u);
  EXPECT_EQ(o.at("chosen_relay").as_string(), "near");
  EXPECT_EQ(o.at("udp_buffers").at("wanted").as_int64(), readUdpBufferLimits().wanted);
  // A number written with a fraction would parse as a double and fail here; the offset has to be
  // whole seconds.
  EXPECT_TRUE(o.at("clock_offset_seconds").is_int64()) << r.out;
  EXPECT_EQ(o.at("verdict").as_string(), healthyVerdict());
  // Holds on any machine: where the buffer limits change the verdict, false is the expected value.
  EXPECT_EQ(o.at("direct_ok").as_bool(), healthyVerdict() == kDoctorVerdictOK);
}

// `doctor <service>` against `serve` on this machine, through the stand-in.
class DoctorTargetTest : public DoctorCommandTest {
 protected:
  std::unique_ptr<ChildProcess> echo, serve;
  void SetUp() override {
    // Sets NO_COLOR before env is handed to the child processes below.
    DoctorCommandTest::SetUp();
    std::string port;
    echo = startScriptService(kEchoServerScript, env, port);
    ASSERT_FALSE(port.empty());
    serve = std::make_unique<ChildProcess>(
        std::vector<std::string>{halvernBinary(), "serve", "--service", "echo", "--local-port", port, "--machine-id",
                                 "m-doc", "--machine-name", "laptop", "--meter", "plain", "--server", server.apiURL(),
                                 "--token", "tok"},
        env);
    // This line shows only that serve has got as far as its NAT check; the loop below waits for
    // the server's side.
    ASSERT_TRUE(serve->waitForOutput([](const std::string& out) {
      return out.find("NAT mapping: ") != std::string::npos;
    })) << serve->err();
    // The server must list the peer before a direct attempt can find it. Polling stops after 30 s
    // without failing, and the test's own checks then decide.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.apiGet("/v1/private/services", "tok").find("\"direct_peer\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// What varies between runs, masked: addresses with their ports (and how
// many host addresses this machine has), the service and attempt IDs.
std::string masked(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // i to j spans a run of digits and dots, and k ends after a following :port if there is one.
    // Every branch below moves i forward, so the loop ends.
    size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    size_t k = j;
    if (j > i && j < text.size() && text[j] == ':') {
      k = j + 1;
      while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
    }
    if (std::count(text.begin() + i, text.begin() + j, '.') == 3 && k > j + 1) {
      out += "ADDR";
      i = k;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  // Searches from the start after each replacement, so the new text must not contain the old or
  // the loop would never end. Three host addresses shrink to two, then to one.
  auto collapse = [&out](const std::string& from, const std::string& to) {
    for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), to);
  };
  collapse("host ADDR, host ADDR", "host ADDR");
  for (const std::string prefix : {"svc-", "att_"}) {
    // Resuming at at + 1 steps past the prefix just handled, which stays in the text: "svc-3f9a"
    // becomes "svc-ID".
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
      size_t end = at + prefix.size();
      while (end < out.size() && (std::isxdigit(static_cast<unsigned char>(out[end])) || out[end] == '_')) ++end;
      out.replace(at + prefix.size(), end - at - prefix.size(), "ID");
    }
  }
  return out;
}

// The whole screen of a direct try that works.
TEST_F(DoctorTargetTest, TheScreenOfADirectTry) {
  auto r = run({"laptop/echo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string screen = masked(r.out);
  // Which candidate type wins the dial can differ between runs, so both become (T), on the Dial
  // and the Result line alike.
  for (const char* candidate : {"(host)", "(prflx)"}) {
    for (size_t at; (at = screen.find(candidate)) != std::string::npos;)
      screen.replace(at, std::strlen(candidate), "(T)");
  }
  size_t count = screen.find(" destination candidate(s)");
  ASSERT_NE(count, std::string::npos) << r.out;
  // Replaces the number between the previous space and count. In "att_ID, 12 destination" the two
  // spaces are three apart, so 3 - 1 = 2 characters give way to N.
  screen.replace(screen.rfind(' ', count - 1) + 1, count - screen.rfind(' ', count - 1) - 1, "N");
  // No STUN server is announced in this fixture, hence the unknown mapping; the attempt succeeds
  // through host addresses alone.
  EXPECT_EQ(screen,
            "Direct attempt to laptop/echo (svc-ID)\n"
            "Candidates: host ADDR\n"
            "NAT mapping: unknown (no STUN server configured)\n"
            "Attempt: att_ID, N destination candidate(s)\n"
            "Punching: host ADDR for 3 s\n"
            "Dial ADDR (T): connected\n"
            "Handshake: pin matches, ALPN halvern-private/2, proof accepted\n"
            "Result: direct via ADDR (T)\n"
            "Reason: DIRECT_OK\n"
            "Fix: nothing to do: the direct path works\n")
      << r.out;
}

TEST_F(DoctorTargetTest, JsonDocumentAndTheReasonsOfARefusedTry) {
  auto r = run({"--json", "laptop/echo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = parseJSON(r.out);
  ASSERT_TRUE(doc && doc->is_object()) << r.out;
  const auto& o = doc->as_object();
  EXPECT_EQ(o.begin()->key(), "schema");
  EXPECT_EQ(o.at("machine").as_string(), "laptop");
  EXPECT_EQ(o.at("name").as_string(), "echo");
  EXPECT_EQ(o.at("reason").as_string(), "DIRECT_OK");
  EXPECT_TRUE(o.at("direct_ok").as_bool());
  const auto& steps = o.at("timeline").as_array();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().at("step").as_string(), "Candidates");
  EXPECT_EQ(steps.back().at("step").as_string(), "Result");

  // A reply that names another key, then one whose secret the hosting side never saw.
  server.testRequest("POST", "/_test/private/direct_fault",
                     R"({"spki_sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  // The refused tries run without --json, because the checks read the screen's wording.
  r = run({"laptop/echo"});
  // The fragment starts at the parenthesis that closes the candidate type, so it matches whatever
  // address and type were dialled.
  EXPECT_NE(r.out.find("): refused by the pin (direct peer SPKI pin mismatch)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nReason: PIN_MISMATCH\nFix: the hosting machine's key changed: restart `serve` there or "
                       "check for interception\n"),
            std::string::npos)
      << r.out;
  server.testRequest("POST", "/_test/private/direct_fault", R"({"wrong_secret": true})");
  r = run({"laptop/echo"});
  // The pin has to match again here, so the earlier key fault must no longer apply; only the proof
  // is refused.
  EXPECT_NE(r.out.find("\nHandshake: pin matches, ALPN halvern-private/2, proof refused\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nReason: PROOF_REFUSED\n"), std::string::npos) << r.out;
}

// Uses the base fixture, where no serve runs, so the name cannot resolve.
TEST_F(DoctorCommandTest, AnUnknownTargetIsAnError) {
  auto r = run({"--json", "laptop/ssh"});
  EXPECT_EQ(r.exitCode, 1);
  // With --json the error is reported on standard output as a field, so a caller that parses the
  // output still finds it.
  EXPECT_NE(r.out.find("\"error\": "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace halvern::testing
