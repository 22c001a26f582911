#include "menu/field_validators.hpp"

#include "core/files.hpp"
#include "core/port.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "private/serve_services.hpp"
#include "tunnel/tunnel_commands.hpp"

namespace halvern {

namespace {

// An http or https URL with a host.
bool isWebURL(std::string_view text) {
  auto parsed = parseURL(text);
  if (!parsed) return false;
  std::string scheme = toLower(parsed->scheme);
  return (scheme == "http" || scheme == "https") && !parsed->host.empty();
}

// Explicit ranges keep the answer independent of the locale and avoid passing a negative char to
// std::isalnum.
bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Error validatePort(std::string_view text) {
  if (!parsePort(trimSpace(text), PortText::decimalInteger)) return makeError(portRangeText("port"));
  return {};
}

Error validateHost(std::string_view text) {
  std::string host = trimSpace(text);
  if (host.empty() || host.find_first_of(" /?#") != std::string::npos) {
    return makeError("enter a valid host name or IP address");
  }
  return {};
}

Error validateListenAddress(std::string_view text) {
  auto parts = splitHostPort(std::string(text));
  if (!parts) return makeError("use an address such as 127.0.0.1:10000");
  // A blank host, as in ":10000", gets its own message before the general host check would refuse
  // it.
  if (trimSpace(parts->host).empty()) return makeError("include a local host, such as 127.0.0.1");
  if (auto err = validateHost(parts->host)) return err;
  return validatePort(parts->port);
}

Error validateHTTPEndpoint(std::string_view text) {
  // No error from validatePort means the text is a port, which is enough. Other text without "://"
  // goes through normalizeHTTPArg before the URL test.
  if (!validatePort(text)) return {};
  std::string target = contains(text, "://") ? std::string(text) : normalizeHTTPArg(text);
  if (isWebURL(target)) return {};
  return makeError("enter a port or an http:// or https:// URL");
}

Error validateServerURL(std::string_view text) {
  if (isWebURL(text)) return {};
  return makeError("enter a complete http:// or https:// server URL");
}

Error validateSubdomain(std::string_view text) {
  // Empty text is accepted, so the field can be left blank.
  if (text.empty()) return {};
  if (text.size() >= 64) return makeError("subdomain must be 63 characters or fewer");
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A hyphen needs a character on both sides: "a-b" passes, "-ab" and "ab-" don't.
    bool innerHyphen = c == '-' && i != 0 && i + 1 != text.size();
    if (!isASCIIAlnum(c) && !innerHyphen) return makeError("use only letters, numbers, and internal hyphens");
  }
  return {};
}

std::vector<std::string> splitAllowlist(std::string_view text) {
  std::vector<std::string> entries;
  for (const auto& piece : split(text, ',')) {
    std::string entry = trimSpace(piece);
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

Error validateAllowlistText(std::string_view text) {
  auto entries = splitAllowlist(text);
  // Text such as " , " yields no entries and is refused here, since the loop below would accept it
  // without testing anything.
  if (entries.empty()) return makeError("enter at least one IP address or CIDR range");
  for (const auto& entry : entries) {
    if (!isIPOrCIDR(entry)) return makeError(quote(entry) + " is not an IP address or CIDR range");
  }
  return {};
}

Error validateSimpleName(std::string_view text) {
  if (text.find_first_of("\r\n\t/\\") != std::string_view::npos) {
    return makeError("name cannot contain slashes or control characters");
  }
  return {};
}

Error validateOptionalFile(std::string_view text) {
  if (text.empty()) return {};
  auto info = fileStatus(std::string(text));
  if (!info) return wrapWithText("cannot open configuration file: " + info.error().message(), info.error());
  if (info->isDirectory) return makeError("configuration path must be a file");
  return {};
}

Error validateRequiredFile(std::string_view text) {
  if (text.empty()) return makeError("choose a configuration file");
  return validateOptionalFile(text);
}

}  // namespace halvern
