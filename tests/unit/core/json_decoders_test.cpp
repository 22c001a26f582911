// The typed decoders of the API replies: what a wrong member or a wrong
// top-level value reports, and how missing or null optional members read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json.hpp"
#include "private/service_record.hpp"
#include "tunnel/tunnel_list.hpp"
#include "version/version_response.hpp"

namespace halvern {
namespace {

// Parse and decode failures leave through the same return value. T must be default-constructible
// and have a static decode that fills its second argument.
template <class T>
Error decodeText(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  T out;
  return T::decode(*parsed, out);
}

// The wording depends on where the mismatch sits: a value that should be an object is reported by
// its type alone, while a wrong member is named together with its owner. A bad map entry is
// reported under the map's field, without its key.
TEST(JsonDecodersTest, ErrorTexts) {
  struct Case {
    const char* name;
    std::function<Error(const std::string&)> decode;
    std::string input;
    std::string want;  // empty: decodes
  };
  // When two members are wrong, only one error comes back. A null element in relay_nodes raises no
  // error, so the report there comes from the element after it. For an integer field, 1.5 is
  // refused and not truncated.
  const Case cases[] = {
      {"version null", decodeText<VersionResponse>, "null", ""},
      {"version not object", decodeText<VersionResponse>, "[1]",
       "json: cannot unmarshal array into value of type versionResponse"},
      {"downloads not object", decodeText<VersionResponse>, R"({"downloads":["x"]})",
       "json: cannot unmarshal array into field versionResponse.downloads of type map[string]string"},
      {"download not string", decodeText<VersionResponse>, R"({"downloads":{"linux":1}})",
       "json: cannot unmarshal number into field versionResponse.downloads of type string"},
      {"first error wins", decodeText<VersionResponse>, R"({"latest_version":2,"downloads":{"linux":1}})",
       "json: cannot unmarshal number into field versionResponse.latest_version of type string"},
      {"relay node", decodeText<VersionResponse>, R"({"relay_nodes":[null,{"enabled":"yes"}]})",
       "json: cannot unmarshal string into field relayNode.enabled of type bool"},
      {"relay node not object", decodeText<VersionResponse>, R"({"relay_nodes":["n"]})",
       "json: cannot unmarshal string into value of type relayNode"},
      {"peer not object", decodeText<PrivateServiceRecord>, R"({"direct_peer":"pin"})",
       "json: cannot unmarshal string into value of type directPeer"},
      {"peer member", decodeText<PrivateServiceRecord>, R"({"direct_peer":{"spki_sha256":7}})",
       "json: cannot unmarshal number into field directPeer.spki_sha256 of type string"},
      {"record before peer", decodeText<PrivateServiceRecord>, R"({"relay_url":1,"direct_peer":"pin"})",
       "json: cannot unmarshal number into field privateServiceRecord.relay_url of type string"},
      {"tunnel record", decodeText<ListTunnelResponse>, R"({"tcp":[{"remote_port":"80"}]})",
       "json: cannot unmarshal string into field tunnelRecord.remote_port of type int64"},
      {"tunnel limits", decodeText<ListTunnelResponse>, R"({"limits":{"http_active":1.5}})",
       "json: cannot unmarshal number into field tunnelLimits.http_active of type int64"},
  };
  for (const auto& c : cases) {
    Error err = c.decode(c.input);
    // A successful decode returns an empty Error, which is compared as empty text.
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(JsonDecodersTest, DownloadsAndPeer) {
  auto parsed = parseJSON(R"({"downloads":{"linux":"https://d/l","mac":null}})");
  ASSERT_TRUE(parsed);
  VersionResponse version;
  // Starts with an entry the reply lacks: a map that is present replaces the old contents, so
  // "stale" must be gone afterwards. A null entry keeps its key and reads as an empty string.
  version.Downloads["stale"] = "x";
  ASSERT_FALSE(VersionResponse::decode(*parsed, version));
  EXPECT_EQ(version.Downloads, (std::map<std::string, std::string>{{"linux", "https://d/l"}, {"mac", ""}}));

  // Absent or null leaves what was there.
  PrivateServiceRecord record;
  // Fills the peer beforehand, so that a null member which cleared or reset it would be noticed.
  record.Peer = DirectPeer{"p", "kept"};
  ASSERT_FALSE(PrivateServiceRecord::decode(*parseJSON(R"({"direct_peer":null})"), record));
  ASSERT_TRUE(record.Peer);
  EXPECT_EQ(record.Peer->SPKISHA256, "kept");
  // An object that is present replaces the whole peer and is not merged into it: the reply has no
  // spki_sha256, so the earlier "kept" must not survive beside the new protocol.
  ASSERT_FALSE(PrivateServiceRecord::decode(*parseJSON(R"({"direct_peer":{"protocol":"x"}})"), record));
  ASSERT_TRUE(record.Peer);
  EXPECT_EQ(record.Peer->Protocol, "x");
  EXPECT_EQ(record.Peer->SPKISHA256, "");
}

}  // namespace
}  // namespace halvern
