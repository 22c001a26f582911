// The one reading of a port text: which texts name a port, under each syntax
// and lower bound, and which are refused before a number could overflow.
#include "core/port.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace halvern {
namespace {

// The bound and the syntax decide separately: "0" is refused with a lowest of 1 and accepted with
// 0, and "+80" is a port only as a decimalInteger. Length alone can't refuse a text, since
// "0000080" is 80, while the twenty nines would not fit even in 64 bits.
TEST(ParsePortTest, Table) {
  struct Case {
    const char* text;
    PortText syntax;
    int lowest;
    std::optional<int> want;
  } cases[] = {
      {"80", PortText::digits, 1, 80},
      {"65535", PortText::digits, 1, 65535},
      {"65536", PortText::digits, 1, std::nullopt},
      {"0", PortText::digits, 1, std::nullopt},
      {"0", PortText::digits, 0, 0},
      {"0000080", PortText::digits, 1, 80},
      {"99999999999999999999", PortText::digits, 1, std::nullopt},
      {"", PortText::digits, 1, std::nullopt},
      {"8o", PortText::digits, 1, std::nullopt},
      {" 80", PortText::digits, 1, std::nullopt},
      {"+80", PortText::digits, 1, std::nullopt},
      {"+80", PortText::decimalInteger, 1, 80},
      {"-80", PortText::decimalInteger, 1, std::nullopt},
      {"-0", PortText::decimalInteger, 1, std::nullopt},
      {"+", PortText::decimalInteger, 1, std::nullopt},
      {"+065535", PortText::decimalInteger, 1, 65535},
  };
  for (const auto& c : cases) {
    auto got = parsePort(c.text, c.syntax, c.lowest);
    // A refusal is compared as nullopt rather than as some number, because 0 is a valid result
    // when lowest is 0.
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.want) << '"' << c.text << '"';
  }
}

TEST(ParsePortTest, RangeOfNumbers) {
  EXPECT_TRUE(isValidPort(1));
  EXPECT_TRUE(isValidPort(65535));
  EXPECT_FALSE(isValidPort(0));
  EXPECT_FALSE(isValidPort(65536));
  // NaN compares false with both bounds, so a check that only refused values below 1 or above
  // 65535 would accept it.
  EXPECT_FALSE(isValidPort(std::nan("")));
  EXPECT_EQ(portRangeText("local_port"), "local_port must be between 1 and 65535");
}

}  // namespace
}  // namespace halvern
