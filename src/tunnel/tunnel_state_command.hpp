#pragma once
// `status`, `list` and `rm`: the account's public tunnels.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/error.hpp"
#include "tunnel/tunnel_list.hpp"

namespace halvern {

enum class TunnelStateForm { Status, List };

// Settings, (status) network status, counters and (list) every tunnel. A
// missing token or a failing API is a notice, not an error.
asio::awaitable<Error> showTunnelState(CommandEnv& env, std::vector<std::string> args, TunnelStateForm form);
// One group of tunnels; name is "HTTP" or "TCP".
void printTunnelSection(const std::string& name, const std::vector<TunnelRecord>& records);

asio::awaitable<Error> cmdStatus(CommandEnv& env, std::vector<std::string> args);
asio::awaitable<Error> cmdList(CommandEnv& env, std::vector<std::string> args);
// `rm <tunnel-id>` or `rm --all`.
asio::awaitable<Error> cmdRemove(CommandEnv& env, std::vector<std::string> args);

}  // namespace halvern
