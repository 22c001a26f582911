#pragma once
// `login` and `logout`: the saved credentials, and optionally the
// credentials of the background service's configuration file.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/error.hpp"
#include "login/native_service.hpp"

namespace halvern {

struct LoginCommandArgs {
  std::string server;
  std::string token;
  bool sync = false;
  bool restart = false;
};

struct LoginCommandResult {
  NativeServiceCredentialTarget Target;
  bool Different = false;
  Error InspectionErr;
};

Result<LoginCommandArgs> parseLoginCommandArgs(const std::vector<std::string>& args);

struct PreparedLogin {
  std::string server;
  std::string token;
};
Result<PreparedLogin> prepareLoginConfig(const std::string& server, const std::string& token);
// Saves config.json and prints where; returns its path.
Result<std::string> savePreparedLoginConfig(const std::string& server, const std::string& token);

struct LoginOutcome {
  LoginCommandResult result;
  Error err;
  LoginOutcome() = default;
  LoginOutcome(Error e) : err(std::move(e)) {}
};
LoginOutcome executeLoginCommand(const std::string& server, const std::string& token, bool sync, bool restart);

asio::awaitable<Error> cmdLogin(CommandEnv& env, std::vector<std::string> args);
asio::awaitable<Error> cmdLogout(CommandEnv& env, std::vector<std::string> args);

}  // namespace halvern
