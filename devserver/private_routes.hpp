#pragma once
// Seeded entries of GET /v1/private/services: read from a JSON file
// (--private-services) and, with test controls, replaced by
// POST /_test/private_services. They are listed after the services that
// hosting runtimes registered (private_hub.hpp).
#include <string>

#include "http_server.hpp"
#include "server_state.hpp"

namespace devserver {

// The file holds a JSON array of service records, or {"services": [...]}.
bool loadPrivateServices(const std::string& path, ServerState& state, std::string& error);
void addPrivateRoutes(Router& router, ServerState& state);

}  // namespace devserver
