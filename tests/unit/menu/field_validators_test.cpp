// The checks of the menu's text fields and their messages.
#include "menu/field_validators.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.hpp"

namespace halvern {
namespace {

using Validator = Error (*)(std::string_view);

// One row of the table. The unnamed namespace matters here: the key decoding tests define another
// Case with different members, and the two would clash in one program if they had external
// linkage.
struct Case {
  const char* name;
  // A plain function pointer is enough, as the validators share one signature and keep no state
  // between calls in a row.
  Validator check;
  std::string text;
  std::string message;  // empty: accepted
};

class FieldValidators : public ::testing::TestWithParam<Case> {};

// An Error without a failure has an empty message, so one comparison covers both accepted and
// rejected texts.
TEST_P(FieldValidators, AcceptOrExplain) {
  Error err = GetParam().check(GetParam().text);
  EXPECT_EQ(err.message(), GetParam().message) << "text: " << GetParam().text;
}

// Both ends of the range are valid. Blanks around the number, a plus sign and leading zeros are
// accepted, so " 22 ", "+22" and "0022" pass. Zero, 65536, a negative number, letters and a number
// too large for 64 bits all give this message, as does port 0 in a listen address.
const std::string kPort = "port must be between 1 and 65535";
// A bare "::1" is a valid host, but a listen address needs it in brackets: "[::1]:10000" passes,
// while "::1:10000" gets the hint about the address form. The listen check reports a bad host such
// as "a b" with this same text.
const std::string kHost = "enter a valid host name or IP address";
// A bare port and "localhost:3000" pass next to full URLs. The port range is not applied to a bare
// number here: "70000" is accepted.
const std::string kEndpoint = "enter a port or an http:// or https:// URL";
// Stricter than the endpoint check, as a scheme is required: "api.example.test" is refused. The
// scheme may be in upper case, but a host has to follow it.
const std::string kServer = "enter a complete http:// or https:// server URL";
// Length is checked before characters, so 64 underscores give this message and not the one about
// letters. Exactly 63 characters still pass.
const std::string kSubLength = "subdomain must be 63 characters or fewer";
// A hyphen is refused at either end, and so are underscores and non-ASCII letters such as "é".
// Upper case passes, and an empty subdomain is accepted.
const std::string kSubChars = "use only letters, numbers, and internal hyphens";
// Covers both kinds of slash as well as control characters such as a tab. Spaces, dots and an
// empty name are fine.
const std::string kName = "name cannot contain slashes or control characters";

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores. The allowlist rows expect the offending entry in the message, quoted and escaped:
// a"b appears as "a\"b". The two file checks differ only on a blank path, which is accepted when
// the file is optional.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldValidators,
    ::testing::Values(
        Case{"port_plain", validatePort, "22", ""}, Case{"port_blanks", validatePort, " 22 ", ""},
        Case{"port_plus", validatePort, "+22", ""}, Case{"port_zeros", validatePort, "0022", ""},
        Case{"port_max", validatePort, "65535", ""}, Case{"port_zero", validatePort, "0", kPort},
        Case{"port_over", validatePort, "65536", kPort}, Case{"port_letters", validatePort, "22a", kPort},
        Case{"port_empty", validatePort, "", kPort}, Case{"port_negative", validatePort, "-22", kPort},
        Case{"port_huge", validatePort, "99999999999999999999999", kPort}, Case{"host_v6", validateHost, "::1", ""},
        Case{"host_name", validateHost, "my-host", ""}, Case{"host_v4", validateHost, "10.0.0.5", ""},
        Case{"host_space", validateHost, "my host", kHost}, Case{"host_slash", validateHost, "a/b", kHost},
        Case{"host_query", validateHost, "a?b", kHost}, Case{"host_empty", validateHost, "", kHost},
        Case{"listen_no_port", validateListenAddress, "127.0.0.1", "use an address such as 127.0.0.1:10000"},
        Case{"listen_no_host", validateListenAddress, ":10000", "include a local host, such as 127.0.0.1"},
        Case{"listen_port_zero", validateListenAddress, "127.0.0.1:0", kPort},
        Case{"listen_v6", validateListenAddress, "[::1]:10000", ""},
        Case{"listen_bare_v6", validateListenAddress, "::1:10000", "use an address such as 127.0.0.1:10000"},
        Case{"listen_bad_host", validateListenAddress, "a b:10", kHost},
        Case{"endpoint_port", validateHTTPEndpoint, "3000", ""},
        Case{"endpoint_host_port", validateHTTPEndpoint, "localhost:3000", ""},
        Case{"endpoint_url_path", validateHTTPEndpoint, "https://example.test:8443/app", ""},
        Case{"endpoint_big_number", validateHTTPEndpoint, "70000", ""},
        Case{"endpoint_ftp", validateHTTPEndpoint, "ftp://example.test", kEndpoint},
        Case{"endpoint_no_host", validateHTTPEndpoint, "http://", kEndpoint},
        Case{"server_https", validateServerURL, "https://api.example.test", ""},
        Case{"server_upper_scheme", validateServerURL, "HTTP://127.0.0.1:8080", ""},
        Case{"server_bare_host", validateServerURL, "api.example.test", kServer},
        Case{"server_no_host", validateServerURL, "https://", kServer}, Case{"sub_empty", validateSubdomain, "", ""},
        Case{"sub_one", validateSubdomain, "a", ""}, Case{"sub_hyphen", validateSubdomain, "my-app", ""},
        Case{"sub_case", validateSubdomain, "App1", ""}, Case{"sub_leading", validateSubdomain, "-app", kSubChars},
        Case{"sub_trailing", validateSubdomain, "app-", kSubChars},
        Case{"sub_underscore", validateSubdomain, "my_app", kSubChars},
        Case{"sub_non_ascii", validateSubdomain, "caf\u00e9", kSubChars},
        Case{"sub_63", validateSubdomain, std::string(63, 'a'), ""},
        Case{"sub_64", validateSubdomain, std::string(64, 'a'), kSubLength},
        Case{"sub_64_bad_chars", validateSubdomain, std::string(64, '_'), kSubLength},
        Case{"allow_two", validateAllowlistText, "10.0.0.0/8, 192.168.1.5", ""},
        Case{"allow_v6", validateAllowlistText, "2001:db8::/32,::1", ""},
        Case{"allow_names_entry", validateAllowlistText, "10.0.0.0/8, not-an-address",
             "\"not-an-address\" is not an IP address or CIDR range"},
        Case{"allow_quotes_escaped", validateAllowlistText, "a\"b", "\"a\\\"b\" is not an IP address or CIDR range"},
        Case{"allow_prefix_too_long", validateAllowlistText, "10.0.0.0/33",
             "\"10.0.0.0/33\" is not an IP address or CIDR range"},
        Case{"allow_leading_zero", validateAllowlistText, "010.0.0.1",
             "\"010.0.0.1\" is not an IP address or CIDR range"},
        Case{"allow_only_commas", validateAllowlistText, " , ,", "enter at least one IP address or CIDR range"},
        Case{"name_spaces_dots", validateSimpleName, "my laptop.local", ""},
        Case{"name_empty", validateSimpleName, "", ""}, Case{"name_slash", validateSimpleName, "a/b", kName},
        Case{"name_backslash", validateSimpleName, "a\\b", kName}, Case{"name_tab", validateSimpleName, "a\tb", kName},
        Case{"optional_file_blank", validateOptionalFile, "", ""},
        Case{"required_file_blank", validateRequiredFile, "", "choose a configuration file"},
        Case{"file_is_directory", validateOptionalFile, "/", "configuration path must be a file"},
        Case{"required_file_is_directory", validateRequiredFile, "/", "configuration path must be a file"},
        Case{"missing_file", validateOptionalFile, "/nonexistent/halvern.yaml",
             "cannot open configuration file: stat /nonexistent/halvern.yaml: no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldValidatorsTest, AnExistingFileIsAccepted) {
  testing::TempDir dir;
  // The stream closes at the end of the statement, so the file exists before it is checked.
  std::ofstream(dir.file("halvern.yaml")) << "services: []\n";
  EXPECT_FALSE(validateRequiredFile(dir.file("halvern.yaml")));
}

TEST(FieldValidatorsTest, SplitAllowlistTrimsAndDropsBlanks) {
  EXPECT_EQ(splitAllowlist(" 10.0.0.0/8, , 192.168.1.5 ,"), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"}));
  // An empty list is a valid result here; it is the validator that asks for at least one entry.
  EXPECT_TRUE(splitAllowlist(" , ").empty());
}

}  // namespace
}  // namespace halvern
