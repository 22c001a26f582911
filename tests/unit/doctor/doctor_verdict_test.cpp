/*
 * Pins the words doctorVerdict gives for a set of findings, together with the helpers that read
 * UDP buffer limits from a directory and work out a clock offset from an HTTP date. The verdict
 * table starts each case from a faultless baseline and changes a few fields, so a case with
 * several faults shows which one is reported first. The buffer test keeps rewriting one temporary
 * directory and reads it again after each change.
 */
#include "doctor/doctor_verdict.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "doctor/clock_offset.hpp"
#include "doctor/udp_buffer_limits.hpp"
#include "support/process.hpp"

namespace halvern {
namespace {

DoctorFindings healthy() {
  DoctorFindings f;
  f.stunServers = 2;
  f.stunAnswered = 2;
  f.mapping = NatMapping::endpointIndependent;
  return f;
}

struct VerdictCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(DoctorFindings&);
  const char* startsWith;
};

TEST(DoctorVerdict, NamesTheFirstThingInTheWay) {
  const VerdictCase cases[] = {
      {"healthy", [](DoctorFindings&) {}, kDoctorVerdictOK},
      {"one server, mapping unknown",
       [](DoctorFindings& f) {
         f.stunServers = 1;
         f.stunAnswered = 1;
         f.mapping = NatMapping::unknown;
       },
       kDoctorVerdictOK},
      {"no NAT", [](DoctorFindings& f) { f.mapping = NatMapping::none; }, kDoctorVerdictOK},
      {"one of two answers", [](DoctorFindings& f) { f.stunAnswered = 1; }, kDoctorVerdictOK},
      {"clock within the notice", [](DoctorFindings& f) { f.clockOffsetSeconds = -5; }, kDoctorVerdictOK},
      {"no servers",
       [](DoctorFindings& f) {
         f.stunServers = 0;
         f.stunAnswered = 0;
         f.buffersTooSmall = true;
       },
       "no STUN server is configured"},
      {"no answer before everything else",
       [](DoctorFindings& f) {
         f.stunAnswered = 0;
         f.mapping = NatMapping::endpointDependent;
         // Three faults at once: the missing answers are reported ahead of the mapping and the 600
         // s clock.
         f.clockOffsetSeconds = 600;
       },
       "UDP looks blocked"},
      {"endpoint-dependent",
       [](DoctorFindings& f) {
         f.mapping = NatMapping::endpointDependent;
         f.buffersTooSmall = true;
       },
       "the NAT maps each destination"},
      {"endpoint-dependent with a port mapping",
       [](DoctorFindings& f) {
         f.mapping = NatMapping::endpointDependent;
         // The port mapping makes up for the endpoint-dependent NAT, so the same mapping that
         // fails above is OK here.
         f.portMapping = true;
       },
       kDoctorVerdictOK},
      {"clock ahead", [](DoctorFindings& f) { f.clockOffsetSeconds = 6; }, "the clock is 6 s off"},
      {"clock behind before buffers",
       [](DoctorFindings& f) {
         // The sign is dropped in the text, so -90 reads as 90 s. An offset of -5 passes above and
         // 6 is reported.
         f.clockOffsetSeconds = -90;
         f.buffersTooSmall = true;
       },
       "the clock is 90 s off"},
      {"small buffers", [](DoctorFindings& f) { f.buffersTooSmall = true; }, "the UDP buffer limits are smaller"},
  };
  for (const auto& c : cases) {
    DoctorFindings f = healthy();
    c.change(f);
    std::string verdict = doctorVerdict(f);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test; the rest of the sentence is free to change.
    EXPECT_EQ(verdict.rfind(c.startsWith, 0), 0u) << c.name << ": " << verdict;
  }
}

TEST(DoctorVerdict, BufferLimitsNameOnlyWhatIsTooSmall) {
  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next read.
  auto write = [&](const char* name, const char* text) { std::ofstream(dir.file(name)) << text; };
  write("rmem_max", "212992\n");
  write("wmem_max", "8388608\n");
  auto limits = readUdpBufferLimits(dir.path());
  EXPECT_EQ(limits.rmemMax, 212992);
  EXPECT_EQ(limits.wmemMax, 8388608);
  EXPECT_TRUE(limits.tooSmall());
  // The write limit of 8388608 is enough and stays out of the command, so the wanted value lies
  // above 212992 and no higher than 8388608.
  EXPECT_EQ(limits.raiseCommand(), "sysctl -w net.core.rmem_max=" + std::to_string(limits.wanted));

  // A limit exactly equal to the wanted one is enough, and the number is read without a line feed
  // too.
  write("rmem_max", std::to_string(limits.wanted).c_str());
  limits = readUdpBufferLimits(dir.path());
  EXPECT_FALSE(limits.tooSmall());
  EXPECT_EQ(limits.raiseCommand(), "");

  std::filesystem::remove(dir.file("wmem_max"));
  limits = readUdpBufferLimits(dir.path());
  EXPECT_FALSE(limits.wmemMax.has_value());
  EXPECT_FALSE(limits.tooSmall());  // an unread limit is no finding
}

TEST(DoctorVerdict, ClockOffsetFromTheDateHeader) {
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The offset is the header's time minus the given time: 784111777 - 784111807 = -30.
  EXPECT_EQ(clockOffsetSeconds("Sun, 06 Nov 1994 08:49:37 GMT", 784111777 + 30), -30);
  EXPECT_FALSE(parseHTTPDate(""));
  EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT junk"));
  EXPECT_FALSE(parseHTTPDate("784111777"));
}

}  // namespace
}  // namespace halvern
