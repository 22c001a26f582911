#pragma once
#include "http_server.hpp"
#include "server_state.hpp"

namespace devserver {

// GET /v1/version, GET and DELETE /v1/tunnels, DELETE /v1/tunnels/{http,tcp}/ID.
void addAPIRoutes(Router& router, ServerState& state);
// /_test/...: recorded requests, seeding, forced replies (test controls only).
void addTestRoutes(Router& router, ServerState& state);
// Wraps every handler: records the request and applies forced replies.
Handler recorded(ServerState& state, Handler inner);

}  // namespace devserver
