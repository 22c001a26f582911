/*
 * Checks the JSON form of a log line byte for byte at a fixed instant, then the command-line flag
 * that turns that form on. The first table hands level, text and facts straight to jsonLogLine;
 * the second runs arguments through a FlagSet and a LogFormatFlag and reads the outcome back with
 * jsonLogs(). That switch outlives a row, so the loop must put it back.
 */
#include "cli/log_format.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace halvern {
namespace {

using namespace std::chrono;

// 2027-01-02T13:16:05.000042Z
const system_clock::time_point kAt = system_clock::time_point(seconds(1798895765)) + microseconds(42);

TEST(LogFormatTest, JsonLineHoldsTheTextWithoutColourOrNewlineAndTheFactsInOrder) {
  struct Case {
    LogLevel level;
    std::string text;
    LogFacts facts;
    std::string want;
  };
  const std::string head = R"({"time":"2027-01-02T13:16:05.000042Z",)";
  std::vector<Case> cases = {
      {LogLevel::info,
       "\x1b[38;5;46mforwarding a -> b\n\x1b[0m",
       {{"event", "forwarding"}, {"public", "a"}},
       head + R"("level":"info","msg":"forwarding a -> b","event":"forwarding","public":"a"})" + "\n"},
      {LogLevel::warn, "connection lost: EOF\n", {}, head + R"("level":"warn","msg":"connection lost: EOF"})" + "\n"},
      // A peer's text can neither forge a second line nor start an escape.
      {LogLevel::error,
       "error: bad\n\"name\"\x1b]0;x\x07\r\n",
       {{"path", "re\nlay"}},
       head + R"("level":"error","msg":"error: bad�\"name\"�]0;x�","path":"re�lay"})" + "\n"},
  };
  for (const auto& c : cases) {
    std::string line = jsonLogLine(kAt, c.level, c.text, c.facts);
    EXPECT_EQ(line, c.want) << c.text;
    // Parsed without its closing newline, as a check of its own: the comparison above would also
    // pass if the expected text were itself broken JSON.
    ASSERT_TRUE(parseJSON(line.substr(0, line.size() - 1))) << line;
  }
}

TEST(LogFormatTest, FlagTakesTextOrJsonOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool json;
  };
  std::vector<Case> cases = {
      {{}, "", false},
      {{"--log-format", "json"}, "", true},
      {{"--log-format=text"}, "", false},
      {{"--log-format", "JSON"}, R"(invalid value "JSON" for flag -log-format: must be one of "text", "json")", false},
      {{"--log-format", ""}, R"(invalid value "" for flag -log-format: must be one of "text", "json")", false},
  };
  for (const auto& c : cases) {
    FlagSet flags("http");
    LogFormatFlag format;
    format.add(flags);
    Error err = flags.parse(c.args);
    EXPECT_EQ(err ? err.message() : "", c.error);
    // Applied only after a clean parse, so a refused value such as "JSON" has to leave jsonLogs()
    // false.
    if (!err) format.apply();
    EXPECT_EQ(jsonLogs(), c.json);
    // Undoes the json row; a later refused row skips apply and would otherwise still see true.
    setJsonLogs(false);
  }
}

}  // namespace
}  // namespace halvern
