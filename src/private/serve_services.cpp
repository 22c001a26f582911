#include "private/serve_services.hpp"

#include <boost/asio/ip/address.hpp>
#include <set>

#include "core/port.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "tunnel/tunnel_commands.hpp"

namespace halvern {

namespace {

// The text must not be empty, since front() and back() need a character; the caller checks that
// and lowercases it first. "a-1" passes, "-a" and "a_1" do not.
bool dnsLabel(std::string_view s) {
  if (s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match everywhere and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The checks of one public HTTP/HTTPS entry's local URL; "" when it is fine.
std::string checkLocalURL(PrivateServiceEntry& s, const std::string& hostAsWritten) {
  std::string url = trimSpace(s.LocalURL);
  if (url.empty()) {
    if (!isValidPort(s.LocalPort)) return "set local_url or a local_port between 1 and 65535";
    url = s.Protocol + "://" + joinHostPort(s.LocalHost, s.LocalPort);
  } else if (s.LocalPort != 0 || !hostAsWritten.empty()) {
    return "use local_url or local_host/local_port, not both";
  }
  s.LocalURL = url;
  auto parsed = parseURL(url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https") ||
      !parsed->userinfo.empty() || !parsed->fragment.empty()) {
    return "local_url must be an HTTP/HTTPS URL without credentials or a fragment";
  }
  if (std::string port = parsed->port(); !port.empty()) {
    if (!parsePort(port)) return portRangeText("local_url port");
  }
  if (s.Protocol == "https" && parsed->scheme != "https") return "protocol: https requires an HTTPS local_url";
  if (s.InsecureLocalTLS && parsed->scheme != "https") return "insecure_local_tls requires an HTTPS local_url";
  return {};
}

}  // namespace

bool isIPOrCIDR(std::string_view text) {
  boost::system::error_code ec;
  size_t slash = text.find('/');
  auto address = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().scope_id() != 0) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  return std::stoi(std::string(prefix)) <= (address.is_v4() ? 32 : 128);
}

Result<ServeServices> splitServeServices(const std::vector<PrivateServiceEntry>& services) {
  ServeServices out;
  std::set<std::string> names;
  std::set<std::string> subdomains;
  for (size_t i = 0; i < services.size(); ++i) {
    PrivateServiceEntry s = services[i];
    s.Name = trimSpace(s.Name);
    auto fail = [&](std::string_view message) {
      return makeError("services[" + std::to_string(i) + "] (" + s.Name + "): " + std::string(message));
    };
    s.Visibility = toLower(trimSpace(s.Visibility));
    if (s.Visibility.empty()) s.Visibility = "private";
    s.Protocol = toLower(trimSpace(s.Protocol));
    if (s.Protocol.empty()) s.Protocol = "tcp";
    if (!s.Name.empty() && !names.insert(s.Name).second) return fail("duplicate service name");
    const std::string hostAsWritten = s.LocalHost;
    s.LocalHost = trimSpace(s.LocalHost);
    if (s.LocalHost.empty()) s.LocalHost = "127.0.0.1";
    if (s.LocalHost.find_first_of("/?#@") != std::string::npos) {
      return fail("local_host must be a hostname or IP address");
    }

    if (s.Visibility == "private") {
      if (s.Protocol != "tcp")
        return fail("private services support protocol: tcp; set visibility: public for HTTP/HTTPS");
      if (!s.LocalURL.empty() || !s.Subdomain.empty() || !s.Access.empty() || !s.Allow.empty() || s.InsecureLocalTLS) {
        return fail("public tunnel options require visibility: public");
      }
      if (!isValidPort(s.LocalPort)) return fail(portRangeText("local_port"));
      out.privateServices.push_back(std::move(s));
      continue;
    }
    if (s.Visibility != "public") return fail("visibility must be private or public");

    if (s.Name.empty()) return fail("public services require a name");
    if (s.Protocol != "tcp" && s.Protocol != "http" && s.Protocol != "https") {
      return fail("public protocol must be tcp, http, or https");
    }
    s.Subdomain = toLower(trimSpace(s.Subdomain));
    if (!s.Subdomain.empty()) {
      if (!dnsLabel(s.Subdomain)) return fail("subdomain must be a DNS label of up to 63 letters, digits, or hyphens");
      if (!subdomains.insert(s.Subdomain).second) return fail("duplicate public subdomain");
    }
    std::string access = trimSpace(s.Access).empty() ? "public" : s.Access;
    auto checked = validateAccessConfig(access, s.Allow);
    if (!checked) {
      return fail(replaceAll(replaceAll(checked.error().message(), "--access", "access"), "--allow", "allow"));
    }
    s.Access = checked->mode;
    s.Allow = checked->allowed;
    for (const auto& entry : s.Allow) {
      if (!isIPOrCIDR(entry)) return fail("allow entries must be IP addresses or CIDR ranges");
    }
    if (s.Protocol == "tcp") {
      if (!s.LocalURL.empty() || s.InsecureLocalTLS) {
        return fail("local_url and insecure_local_tls apply only to HTTP/HTTPS services");
      }
      if (!isValidPort(s.LocalPort)) return fail(portRangeText("local_port"));
    } else if (std::string problem = checkLocalURL(s, hostAsWritten); !problem.empty()) {
      return fail(problem);
    }
    out.publicServices.push_back(std::move(s));
  }
  return out;
}

}  // namespace halvern
