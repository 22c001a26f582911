/*
 * Checks the ordering of version strings and their splitting into numbers, including prefixes,
 * suffixes, blanks and text that is no version.
 */
#include "version/version_compare.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Missing parts count as zero, so 1.2 is not below 1.2.0. A side without any leading number, such
// as "dev" or "", is never less and never greater.
TEST(VersionLessTest, Table) {
  struct Case {
    const char* current;
    const char* other;
    bool less;
  } cases[] = {
      {"0.3.15", "0.3.16", true},      {"0.3.15", "v0.4", true},       {"0.3.15", "0.3.15-beta.2", false},
      {"1.2", "1.2.0", false},         {"0.3.15", "0.3.9", false},     {"0.3.15", "dev", false},
      {"1.x.3", "1.2", true},          {"dev", "9.9.9", false},        {"0.3.15", "", false},
      {"  0.3.15 ", "v0.3.15", false}, {"v0.3.15", " 0.3.16\n", true}, {"0.3.15", "1", true},
      {"0.9.99", "0.10.0", true},  // numeric, not text order
      {"0.3.16", "0.3.15", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionLess(c.current, c.other), c.less) << c.current << " < " << c.other;
  }
}

// Reading ends at the first part that does not start with a number, and a suffix after - or + ends
// it too unless a dot-separated number precedes it.
TEST(VersionLessTest, PartsStopAtFirstNonNumber) {
  using Parts = std::vector<std::int64_t>;
  EXPECT_EQ(parseVersionParts("0.3.15-beta.2"), (Parts{0, 3, 15}));
  EXPECT_EQ(parseVersionParts("1..2+7"), (Parts{1, 2, 7}));
  EXPECT_EQ(parseVersionParts("1.2+build.7"), (Parts{1, 2}));
  EXPECT_EQ(parseVersionParts("1.x.3"), (Parts{1}));
  EXPECT_EQ(parseVersionParts(""), Parts{});
  EXPECT_EQ(parseVersionParts("99999999999999999999.1"), Parts{});  // overflow is not a number
}

}  // namespace
}  // namespace halvern
