/*
 * Fixes the text of the metrics output, first for the Exposition writer alone and then for
 * renderRuntimeMetrics, which turns counters and readiness into a whole page. The writer tests
 * compare complete output, with its order and line ends, while the runtime test looks for single
 * lines and so leaves room for further families. The page is rendered before and after the one
 * readiness part comes alive, to see the channel gauge change.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/service_readiness.hpp"
#include "meter/path_counters.hpp"
#include "metrics/runtime_metrics.hpp"

namespace halvern {
namespace {

TEST(ExpositionTest, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr"},
      {"ünï", "ünï"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(escapeLabelValue(c.value), c.written);
    Exposition e;
    // The raw value goes in, because sample escapes it itself; a caller that escaped first would
    // get doubled backslashes.
    e.sample("m", {{"l", c.value}}, 1);
    EXPECT_EQ(e.text(), std::string("m{l=\"") + c.written + "\"} 1\n");
  }
}

TEST(ExpositionTest, FamiliesSamplesAndValues) {
  Exposition e;
  // A raw line feed in the help text would break the HELP line in two, so it is written as
  // backslash and n.
  e.family("halvern_x_total", "counter", "Help with a \\ and\na line feed.");
  e.sample("halvern_x_total", {{"a", "1"}, {"b", "2"}}, 3);
  e.sample("halvern_x_total", 0.25);
  EXPECT_EQ(e.text(),
            "# HELP halvern_x_total Help with a \\\\ and\\na line feed.\n"
            "# TYPE halvern_x_total counter\n"
            "halvern_x_total{a=\"1\",b=\"2\"} 3\n"
            "halvern_x_total 0.25\n");
  // Large whole numbers keep all their digits; 1e300 is past the point where the exponent form
  // takes over.
  EXPECT_EQ(formatSampleValue(18446744073709.0), "18446744073709");
  EXPECT_EQ(formatSampleValue(1e300), "1e+300");
  EXPECT_EQ(formatSampleValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatSampleValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatSampleValue(std::nan("")), "NaN");
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Exposition e;
  // Two bounds take three counts, the last for values above the highest bound. The counts go in
  // per bucket and come out summed: 2, 2 + 3 = 5, 5 + 4 = 9, and the total count equals the +Inf
  // bucket.
  e.histogram("h", {0.1, 1}, {2, 3, 4}, 7.5);
  EXPECT_EQ(e.text(),
            "h_bucket{le=\"0.1\"} 2\n"
            "h_bucket{le=\"1\"} 5\n"
            "h_bucket{le=\"+Inf\"} 9\n"
            "h_sum 7.5\n"
            "h_count 9\n");
}

TEST(RuntimeMetricsTest, EveryFamilyWithItsLabelsAndTheChannelFromTheReadiness) {
  PathCounters counters;
  counters.addIn(TrafficPath::relay, 10);
  counters.addOut(TrafficPath::direct, 7);
  // 30 ms falls between the bounds 0.025 and 0.05, while the 60 s request below exceeds the bound
  // 30 and shows up only in +Inf.
  counters.httpRequest(404, std::chrono::milliseconds(30));
  counters.httpRequest(200, std::chrono::seconds(60));
  counters.directAttempt(DirectAttemptResult::relayFallback);
  counters.directAttempt(DirectAttemptResult::relayFallback);
  counters.directAttempt(DirectAttemptResult::skipped);
  auto readiness = ServiceReadiness::silent();
  auto part = ServiceReadiness::addPart(readiness, "http tunnel");
  // The part has been added but is not alive yet, which gives the gauge value 0.
  std::string down = renderRuntimeMetrics(counters, readiness.get());
  part.setAlive(true);
  std::string up = renderRuntimeMetrics(counters, readiness.get());
  // Series without any event must still be written with 0. The closing line feed in each string
  // keeps a value such as 1 from matching 10.
  for (const char* line : {
           "# TYPE halvern_build_info gauge\n",
           "halvern_bytes_total{direction=\"in\",path=\"relay\"} 10\n",
           "halvern_bytes_total{direction=\"out\",path=\"direct\"} 7\n",
           "halvern_bytes_total{direction=\"in\",path=\"public\"} 0\n",
           "halvern_connections_active{path=\"public\"} 0\n",
           "halvern_connections_total{path=\"relay\",result=\"opened\"} 0\n",
           "halvern_http_requests_total{code=\"404\"} 1\n",
           "halvern_http_requests_total{code=\"200\"} 1\n",
           "halvern_http_request_duration_seconds_bucket{le=\"0.025\"} 0\n",
           "halvern_http_request_duration_seconds_bucket{le=\"0.05\"} 1\n",
           "halvern_http_request_duration_seconds_bucket{le=\"30\"} 1\n",
           "halvern_http_request_duration_seconds_bucket{le=\"+Inf\"} 2\n",
           "halvern_http_request_duration_seconds_count 2\n",
           "halvern_direct_attempts_total{result=\"direct\"} 0\n",
           "halvern_direct_attempts_total{result=\"relay_fallback\"} 2\n",
           "halvern_direct_attempts_total{result=\"failed\"} 0\n",
           "halvern_direct_attempts_total{result=\"skipped\"} 1\n",
           "halvern_reconnects_total{reason=\"connection_lost\"} 0\n",
       }) {
    EXPECT_NE(up.find(line), std::string::npos) << line << up;
  }
  // 0.03 + 60 seconds. No line feed follows, so extra digits from floating-point addition do not
  // fail the test.
  EXPECT_NE(up.find("halvern_http_request_duration_seconds_sum 60.03"), std::string::npos) << up;
  // The leading line feed ties the match to the start of a line, away from the HELP and TYPE lines
  // that carry the same name.
  EXPECT_NE(down.find("\nhalvern_control_channel_up 0\n"), std::string::npos) << down;
  EXPECT_NE(up.find("\nhalvern_control_channel_up 1\n"), std::string::npos) << up;
  // No round trip measured yet: the gauge is left out rather than made up.
  EXPECT_EQ(up.find("halvern_control_rtt_seconds"), std::string::npos);
}

}  // namespace
}  // namespace halvern
