// Fuzzes the decoding of the service configuration file: any text must
// decode into a configuration or fail with an error, never crash or hang.
// Nested collections, anchors and aliases, tags and complex keys all reach
// the typed decoder, which must refuse whatever does not fit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "private/app_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = halvern::decodeAppConfig(text);
  if (!config) {
    (void)config.error().message();
    return 0;
  }
  size_t total = config->Server.size() + config->Token.size() + config->Machine.ID.size();
  for (const auto& service : config->Services) total += service.Allow.size() + service.Name.size();
  for (const auto& server : config->Defaults.StunServers) total += server.size();
  return total == SIZE_MAX ? 1 : 0;
}
