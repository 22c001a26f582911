#pragma once
// The `services` command, and how `connect` picks its target among the
// online private services: by service ID, machine ID, name, or
// machine/service, or by asking the user for a number.
#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/result.hpp"
#include "private/service_record.hpp"

namespace halvern {

asio::awaitable<Error> cmdServices(CommandEnv& env, CommandArgs args);

// GET /v1/private/services: the online services, in the server's order.
asio::awaitable<Result<std::vector<PrivateServiceRecord>>> fetchPrivateServices(CommandEnv& env, std::string server,
                                                                                std::string token);

// The numbered listing on standard output ("No private services online." on
// standard error when the list is empty).
void printPrivateServices(const std::vector<PrivateServiceRecord>& list);

// The record that the first positional argument names, or the user's choice
// when there is none.
asio::awaitable<Result<PrivateServiceRecord>> resolveConnectTarget(CommandEnv& env, std::string server,
                                                                   std::string token, std::vector<std::string> args);

// The target rules alone, on a fetched list (ambiguous matches are printed).
Result<PrivateServiceRecord> matchConnectTarget(const std::vector<PrivateServiceRecord>& list,
                                                const std::string& target);

// A full-screen chooser for `connect` without a target. The program sets it
// (the menu's chooser) when standard input and output are a terminal that
// can show it; while none is set, the numbered prompt asks.
using ServiceChooser = std::function<Result<PrivateServiceRecord>(const std::vector<PrivateServiceRecord>&)>;
ServiceChooser& terminalServiceChooser();

// Prints the list and reads one line with the service number from `input`.
asio::awaitable<Result<PrivateServiceRecord>> promptServiceSelection(CommandEnv& env,
                                                                     std::vector<PrivateServiceRecord> list,
                                                                     std::FILE* input = stdin);

// The trimmed text must be a number from 1 to the list's length.
Result<PrivateServiceRecord> selectServiceByNumber(const std::vector<PrivateServiceRecord>& list,
                                                   std::string_view text);

}  // namespace halvern
