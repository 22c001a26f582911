// `doctor` against the stand-in server and its STUN responders.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "doctor/doctor_verdict.hpp"
#include "doctor/udp_buffer_limits.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

class DoctorCommandTest : public ::testing::Test {
 protected:
  TempDir home;
  Env env = isolatedEnv(home);
  DevServer relay;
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
    args.insert(args.begin(), {halvernBinary(), "doctor", "--server", server.apiURL(), "--token", "tok"});
    return runProcess(args, env);
  }
  // What this machine's own limits make of an otherwise healthy path.
  static std::string healthyVerdict() {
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
  for (const std::string& line :
       {"STUN " + server.url("stun") + ": answered in ", "STUN " + server.url("stun2") + ": answered in ",
        std::string("\nhost: "), std::string("\nsrflx: 127.0.0.1:"), std::string("\nNAT mapping: "),
        std::string("\nPort mapping: not probed\n"), std::string("\nRelay near: local "),
        std::string("\nChosen relay: near\n"), std::string("\nUDP buffers: rmem_max "),
        "\nVerdict: " + healthyVerdict() + "\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  auto limits = readUdpBufferLimits();
  EXPECT_EQ(out.find("\nRaise with: " + limits.raiseCommand() + "\n") != std::string::npos, limits.tooSmall()) << out;
  EXPECT_EQ(out.find("\nClock: "), std::string::npos) << out;  // the stand-in runs on this clock
}

TEST_F(DoctorCommandTest, NoAnswerMeansUDPIsBlocked) {
  announce({"127.0.0.1:1"});
  auto r = run({});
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
  EXPECT_EQ(o.begin()->key(), "schema");
  const auto& stun = o.at("stun").as_array();
  ASSERT_EQ(stun.size(), 2u);
  EXPECT_EQ(stun[0].at("server").as_string(), server.url("stun"));
  EXPECT_TRUE(stun[0].at("answered").as_bool());
  EXPECT_GE(stun[0].at("round_trip_ms").as_int64(), 0);
  bool srflx = false;
  for (const auto& c : o.at("candidates").as_array()) srflx = srflx || c.at("type").as_string() == "srflx";
  EXPECT_TRUE(srflx) << r.out;
  EXPECT_TRUE(o.at("nat_mapping").is_string());
  EXPECT_FALSE(o.at("port_mapping").at("probed").as_bool());
  ASSERT_EQ(o.at("relays").as_array().size(), 1u);
  EXPECT_EQ(o.at("chosen_relay").as_string(), "near");
  EXPECT_EQ(o.at("udp_buffers").at("wanted").as_int64(), readUdpBufferLimits().wanted);
  EXPECT_TRUE(o.at("clock_offset_seconds").is_int64()) << r.out;
  EXPECT_EQ(o.at("verdict").as_string(), healthyVerdict());
  EXPECT_EQ(o.at("direct_ok").as_bool(), healthyVerdict() == kDoctorVerdictOK);
}

TEST_F(DoctorCommandTest, RefusesATarget) {
  auto r = run({"--json", "laptop/ssh"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("\"error\": \"doctor takes no target\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace halvern::testing
