#include "direct/ssdp.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

TEST(SsdpTest, SearchRequestAsksForTheGatewayDevice) {
  EXPECT_EQ(ssdpSearchRequest(kIgdDeviceType),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: "
            "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n");
}

TEST(SsdpTest, LocationOfAnAnswer) {
  std::string st = kIgdDeviceType;
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> want;
  } cases[] = {
      {"answer",
       "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
           "\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
       "http://10.0.0.1:5000/rootDesc.xml"},
      {"names in any case, space around values",
       "HTTP/1.1 200 OK\r\nst:" + st + "\r\nLocation:   http://10.0.0.1/d.xml  \r\n\r\n", "http://10.0.0.1/d.xml"},
      {"another device type", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n",
       std::nullopt},
      {"not http", "HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: https://10.0.0.1/d.xml\r\n\r\n", std::nullopt},
      {"no location", "HTTP/1.1 200 OK\r\nST: " + st + "\r\n\r\n", std::nullopt},
      {"another search", ssdpSearchRequest(st), std::nullopt},
      {"an error", "HTTP/1.1 500 Internal\r\nST: " + st + "\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", std::nullopt},
      {"no line end", "HTTP/1.1 200 OK", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdpLocation(c.answer, st), c.want) << c.name;
}

}  // namespace
}  // namespace halvern
