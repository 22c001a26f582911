/*
 * Pins how loosely typed JSON members turn into strings, doubles and string maps, and the exact
 * text the JSON encoder and the float formatter produce. A missing or unusable member gives a
 * fallback value and no error, so the tables hold fallbacks next to ordinary results. A string
 * helper is checked along the way.
 */
#include "cli/json_convert.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace halvern {
namespace {

// Dereferences the result unchecked, so the text must be valid JSON.
json::value parsed(std::string_view text) { return *parseJSON(text); }

// A number that is the member itself is cut toward zero, so -2.5 gives -2, but one nested in an
// object keeps its fraction, as b:1.5 shows. Object keys print in sorted order.
TEST(JsonConvertTest, AsString) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"v":"abc"})", "abc"},
      {R"({"v":3.9})", "3"},
      {R"({"v":-2.5})", "-2"},
      {R"({"v":7})", "7"},
      {R"({"v":1e3})", "1000"},
      {R"({"v":true})", "true"},
      {R"({"v":null})", "<nil>"},
      {R"({})", "<nil>"},
      {R"({"v":[1,"a",null]})", "[1 a <nil>]"},
      {R"({"v":{"b":1.5,"a":"x"}})", "map[a:x b:1.5]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asString(parsed(c.json), "v"), c.text) << c.json;
  }
  EXPECT_EQ(asString(nullptr), "<nil>");
}

// A string counts only if all of it is a number: a space on either side gives 0, and so does
// 1e999, which overflows a double.
TEST(JsonConvertTest, AsFloat) {
  struct Case {
    const char* json;
    double value;
  } cases[] = {
      {R"({"v":2.5})", 2.5}, {R"({"v":-4})", -4},     {R"({"v":"1.25"})", 1.25}, {R"({"v":"1e2"})", 100},
      {R"({"v":"x"})", 0},   {R"({"v":" 1"})", 0},    {R"({"v":"1 "})", 0},      {R"({"v":true})", 0},
      {R"({})", 0},          {R"({"v":"1e999"})", 0}, {R"({"v":[1]})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(asFloat(parsed(c.json), "v"), c.value) << c.json;
  }
}

TEST(JsonConvertTest, ToStringMap) {
  auto m = toStringMap(member(parsed(R"({"h":{"a":"1","n":2.7,"z":null}})"), "h"));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"n", "2"}, {"z", "<nil>"}}));
  EXPECT_TRUE(toStringMap(member(parsed(R"({"h":[1]})"), "h")).empty());
  EXPECT_TRUE(toStringMap(nullptr).empty());
}

TEST(StringsTest, FirstNonEmptyTrims) {
  EXPECT_EQ(firstNonEmpty(std::string(" "), std::string("\t a \n"), std::string("b")), "a");
  EXPECT_EQ(firstNonEmpty(std::string(""), std::string("  ")), "");
}

TEST(JsonEncodeTest, EscapesAndIndents) {
  json::object o;
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character U+FFFD.
  o["k"] = "<a&b>\x01\xff";
  o["n"] = 1.5;
  o["i"] = -3;
  o["e"] = json::array{};
  EXPECT_EQ(encodeJSON(o), R"({"k":"\u003ca\u0026b\u003e\u0001\ufffd","n":1.5,"i":-3,"e":[]})");
  json::object s;
  s["session_id"] = "abc";
  EXPECT_EQ(encodeJSON(s, 2), "{\n  \"session_id\": \"abc\"\n}");
  EXPECT_EQ(formatFloat(1e21), "1e+21");
  EXPECT_EQ(formatFloat(0.00001), "1e-05");
  EXPECT_EQ(formatFloat(123456789.0), "123456789");
}

}  // namespace
}  // namespace halvern
