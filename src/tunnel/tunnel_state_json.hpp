#pragma once
// The JSON form of `status` and `list` (--json): the facts of the human form
// under lower snake case keys; a missing token or a failed request is the
// error document.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "cli/command_env.hpp"
#include "core/error.hpp"
#include "state/options.hpp"
#include "tunnel/tunnel_list.hpp"
#include "tunnel/tunnel_state_command.hpp"

namespace halvern {

// One tunnel: "id", "status", "public", "local", "session", "session_label",
// "session_connected", "access", "allowed_sources", "locked_ip",
// "live_connections"; empty texts where the human form leaves a line out.
boost::json::object tunnelRecordJSON(const TunnelRecord& record);

asio::awaitable<Error> showTunnelStateJSON(CommandEnv& env, const ResolvedOptions& resolved, const Options& flags,
                                           TunnelStateForm form);

}  // namespace halvern
