#include "direct/ssdp.hpp"

#include "core/strings.hpp"

namespace halvern {

std::string ssdpSearchRequest(std::string_view searchTarget) {
  return std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") + kSsdpAddress + ":" + std::to_string(kSsdpPort) +
         "\r\nST: " + std::string(searchTarget) + "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
}

std::optional<std::string> ssdpLocation(std::string_view answer, std::string_view searchTarget) {
  size_t end = answer.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  auto status = answer.substr(0, end);
  if (!status.starts_with("HTTP/1.") || status.find(" 200 ") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> location;
  bool targetMatches = false;
  for (size_t at = end + 2; at < answer.size();) {
    size_t next = answer.find("\r\n", at);
    if (next == std::string_view::npos) next = answer.size();
    auto line = answer.substr(at, next - at);
    at = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = toLower(trimSpace(line.substr(0, colon)));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (name == "location") location = value;
    if (name == "st") targetMatches = value == searchTarget;
  }
  if (!targetMatches || !location || !toLower(*location).starts_with("http://")) return std::nullopt;
  return location;
}

}  // namespace halvern
