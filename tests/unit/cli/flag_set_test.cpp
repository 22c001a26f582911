/*
 * Checks command-line parsing on a flag set bound to plain variables, and the reordering step that
 * moves flags ahead of positionals before parsing. Parsing writes through the registered pointers
 * and records which flags were seen, so each parse gets a fresh HttpFlags. The reordering sees
 * only the strings and knows nothing of flag types, so the last test runs both steps in sequence
 * to pin what they yield together.
 */
#include "cli/flag_set.hpp"

#include <gtest/gtest.h>

#include "cli/args.hpp"

namespace halvern {
namespace {

// A flag set shaped like the http command's.
struct HttpFlags {
  FlagSet set{"http"};
  std::string subdomain, access, server, token;
  bool insecure = false;
  int port = 0;
  StringListFlag allow;
  // Registers the addresses of this object's own members, so it must stay where it was built while
  // the set is in use. The argument after the pointer is the default: access reads "public" even
  // when no argument names it.
  HttpFlags() {
    set.stringFlag("subdomain", &subdomain, "", "");
    set.stringFlag("access", &access, "public", "");
    set.stringFlag("server", &server, "", "");
    set.stringFlag("token", &token, "", "");
    set.boolFlag("insecure-local-tls", &insecure, false, "");
    set.intFlag("local-port", &port, 0, "");
    set.stringListFlag("allow", &allow, "");
  }
};

// An undefined or incomplete flag is reported with one dash however many were typed, while a
// syntax error quotes the argument as written. 99999999999 is a well-formed number too large for a
// 32-bit int, hence "out of range" and not "parse error".
TEST(FlagSetTest, ParseErrorsHaveExactTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--subdomain"}, "flag needs an argument: -subdomain"},
      {{"--insecure-local-tls=maybe"}, "invalid boolean value \"maybe\" for -insecure-local-tls: parse error"},
      {{"--local-port", "abc"}, "invalid value \"abc\" for flag -local-port: parse error"},
      {{"--local-port=99999999999"}, "invalid value \"99999999999\" for flag -local-port: value out of range"},
      {{"---subdomain", "x"}, "bad flag syntax: ---subdomain"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    HttpFlags f;
    Error err = f.set.parse(c.args);
    ASSERT_TRUE(err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.message(), c.error);
  }
  HttpFlags f;
  // Help is also recognizable by identity, so a caller need not compare the text.
  EXPECT_TRUE(errorIs(f.set.parse({"-h"}), errHelp()));
}

TEST(FlagSetTest, ValuesAndStopRules) {
  HttpFlags f;
  ASSERT_FALSE(f.set.parse({"-subdomain", "--token", "--insecure-local-tls=F", "--allow", " 10.0.0.1 ",
                            "--allow=", "--local-port=0x10", "3000", "--access", "x"}));
  EXPECT_EQ(f.subdomain, "--token");  // a value is whatever the next argument holds
  EXPECT_FALSE(f.insecure);
  // Each use of the flag appends one entry with the outer spaces trimmed, and an empty value still
  // counts as an entry. That is why the joined text ends in a comma.
  EXPECT_EQ(f.allow.values(), (std::vector<std::string>{"10.0.0.1", ""}));
  EXPECT_EQ(f.allow.text(), "10.0.0.1,");
  // The 0x prefix selects base 16.
  EXPECT_EQ(f.port, 16);
  EXPECT_EQ(f.access, "public");  // parsing stopped at 3000
  EXPECT_EQ(f.set.args(), (std::vector<std::string>{"3000", "--access", "x"}));
  EXPECT_TRUE(f.set.wasSet("allow"));
  // A default does not count as set.
  EXPECT_FALSE(f.set.wasSet("access"));

  // Both arguments end flag parsing, so the undefined -x lands among the positionals and raises no
  // error.
  for (auto args : {std::vector<std::string>{"--", "-x"}, {"-", "-x"}}) {
    HttpFlags g;
    ASSERT_FALSE(g.set.parse(args));
    EXPECT_EQ(g.set.args().back(), "-x");
  }
  HttpFlags g;
  ASSERT_FALSE(g.set.parse({"--", "-x"}));
  EXPECT_EQ(g.set.args(), (std::vector<std::string>{"-x"}));  // "--" is consumed, "-" is not
}

// A dashed argument without "=" takes the next argument along unless that one starts with a dash
// too. So "3000" stays behind --insecure-local-tls, and "--" carries "b" in front of "a". A lone
// "-" counts as a positional.
TEST(NormalizeCLIArgsTest, FlagsMoveBeforePositionals) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"3000", "--subdomain", "demo"}, {"--subdomain", "demo", "3000"}},
      {{"--subdomain", "demo", "3000"}, {"--subdomain", "demo", "3000"}},
      {{"--subdomain=demo", "3000"}, {"--subdomain=demo", "3000"}},
      {{"--insecure-local-tls", "3000", "--subdomain", "demo"},
       {"--insecure-local-tls", "3000", "--subdomain", "demo"}},
      {{"3000", "--insecure-local-tls", "--subdomain", "demo"},
       {"--insecure-local-tls", "--subdomain", "demo", "3000"}},
      {{"", "-x", ""}, {"-x", "", ""}},
      {{"a", "--", "b"}, {"--", "b", "a"}},
      {{"-", "a"}, {"-", "a"}},
      {{"--all"}, {"--all"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCLIArgs(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

// In the first order the boolean takes no value, so parsing stops at 3000 and leaves 3000,
// --subdomain and demo. In the second, 3000 has been moved to the end and both flags are parsed.
TEST(NormalizeCLIArgsTest, BooleanBeforePositionalLeavesThreePositionals) {
  HttpFlags f;
  ASSERT_FALSE(f.set.parse(normalizeCLIArgs({"--insecure-local-tls", "3000", "--subdomain", "demo"})));
  EXPECT_EQ(f.set.args().size(), 3u);
  HttpFlags g;
  ASSERT_FALSE(g.set.parse(normalizeCLIArgs({"3000", "--insecure-local-tls", "--subdomain", "demo"})));
  EXPECT_EQ(g.set.args(), (std::vector<std::string>{"3000"}));
  EXPECT_TRUE(g.insecure);
  EXPECT_EQ(g.subdomain, "demo");
}

}  // namespace
}  // namespace halvern
