/*
 * Holds the usage text as an array of lines and prints it. printUsage adds the title, the colours
 * and the links, while usageLines gives other code the same lines without them, so an edit to the
 * array changes both.
 */
#include "app/usage.hpp"

#include "cli/console.hpp"
#include "state/config_file.hpp"
#include "state/options.hpp"

namespace halvern {

namespace {

// A command may have several lines, one for each form, as rm does. A nullptr command marks a plain
// line and must be tested for before use. The rest begins with its own space, because printing
// puts none after the command word.
constexpr UsageLine kUsageLines[] = {
    {"login", " <agent-token> [--server URL] [--sync-service-config] [--restart-service]"},
    {"logout", ""},
    {"status", " [--server URL] [--token TOKEN]"},
    {"list", " [--server URL] [--token TOKEN]"},
    {"http",
     " <port|url> [--subdomain NAME] [--access MODE] [--allow IP/CIDR]... [--insecure-local-tls] [--server URL] "
     "[--token TOKEN]"},
    {"tcp",
     " <port> [--subdomain NAME] [--local-host HOST] [--access MODE] [--allow IP/CIDR]... [--server URL] [--token "
     "TOKEN]"},
    {"serve",
     " [--config PATH] [--machine-id ID] [--machine-name NAME] [--service NAME] [--local-host HOST] [--local-port "
     "PORT]"},
    {nullptr,
     "    YAML services support visibility: private (default) or public; public access: public, dynamic, or "
     "allowlist."},
    {"services", " [--config PATH] [--server URL] [--token TOKEN]"},
    {"connect",
     " [machine/service|service-id] --listen 127.0.0.1:10000 [--connection-mode auto|direct|relay] [--config PATH]"},
    {"doctor", " [machine/service|service-id] [--config PATH] [--server URL] [--token TOKEN]"},
    {"service", " install|uninstall|start|stop|status [--config PATH]"},
    {"version", " [--server URL]"},
    {"update", " [--server URL]"},
    {"rm", " <tunnel-id> [--server URL] [--token TOKEN]"},
    {"rm", " --all [--server URL] [--token TOKEN]"},
};

}  // namespace

// The span views a constant array of static lifetime, so callers may keep it.
std::span<const UsageLine> usageLines() { return kUsageLines; }

void printUsage() {
  const Palette& c = colors();
  title("Halvern");
  writeOut("\n");
  labelValue("Usage", "");
  // Gathered first, so that the lines go out in a single write.
  std::string text;
  for (const auto& line : kUsageLines) {
    if (line.command) {
      text += "  " + c.green + line.command + c.reset + line.rest + "\n";
    } else {
      text += std::string(line.rest) + "\n";
    }
  }
  writeOut(text);
  // Both links take their domain from the default server URL.
  std::string domain = domainFromServer(defaultServerURL());
  labelValue("Privacy", "https://" + domain + "/privacy");
  labelValue("Terms", "https://" + domain + "/terms");
}

}  // namespace halvern
