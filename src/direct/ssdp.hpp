#pragma once
// SSDP's search for an Internet Gateway Device: the M-SEARCH request and the
// description URL of an answer. libminiupnpc's own discovery listens a full
// second for more answers; the first is all a port mapping needs.
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

inline constexpr const char* kSsdpAddress = "239.255.255.250";
inline constexpr unsigned short kSsdpPort = 1900;
inline constexpr const char* kIgdDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

std::string ssdpSearchRequest(std::string_view searchTarget);

// The LOCATION of a "200 OK" answer whose ST is `searchTarget`, when it is
// an http URL; nothing for anything else.
std::optional<std::string> ssdpLocation(std::string_view answer, std::string_view searchTarget);

}  // namespace halvern
