#pragma once
// The registry of online private services: GET /v1/private/services, seeded
// from a JSON file (--private-services) and, with test controls, replaced by
// POST /_test/private_services.
#include <string>

#include "http_server.hpp"
#include "server_state.hpp"

namespace devserver {

// The file holds a JSON array of service records, or {"services": [...]}.
bool loadPrivateServices(const std::string& path, ServerState& state, std::string& error);
void addPrivateRoutes(Router& router, ServerState& state);

}  // namespace devserver
