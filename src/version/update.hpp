#pragma once
// Self-update: replaces the running executable with the newest published
// build, checked against the SHA-256 published beside it, and stops and
// restarts this executable's own systemd units around the swap.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace halvern {

// Largest download accepted; an empty one is refused too.
inline constexpr std::uint64_t kMaxUpdateBytes = 268435456;  // 256 MiB
// Only the start of a checksum file is read.
inline constexpr std::size_t kMaxChecksumBytes = 4096;
inline constexpr const char* kStagedUpdatePrefix = ".halvern-update-";
inline constexpr const char* kUpdateBackupPrefix = ".halvern-backup-";

// `update`: flags, options, the executable's path, then performUpdate.
asio::awaitable<Error> cmdUpdate(CommandEnv& env, CommandArgs args);

// The running executable's absolute, symlink-free, cleaned path.
Result<std::string> resolvedExecutablePath();

asio::awaitable<Error> performUpdate(CommandEnv& env, std::string server, std::string token, std::string executable,
                                     std::string system, std::string processor);

// "linux-amd64", "macos-arm64", "windows", ...; other systems are an error.
Result<std::string> updatePlatformKey(std::string_view system, std::string_view processor);

// Blocking transfers on the download client (10 minutes per request,
// redirects and environment proxies followed, none from https to http, no
// headers or credentials).
// The expected digest: the first field of the checksum file, 64 lower-case hex digits.
Result<std::string> fetchUpdateChecksum(const std::string& url);
// Streams the body into the open file descriptor and a SHA-256 at once;
// returns the digest as 64 lower-case hex digits.
Result<std::string> downloadUpdate(const std::string& url, int fd);

// Renames the staged file over the executable with a backup to roll back to
// when the stopped units do not start again. True when the replacement is
// left to after this process exits (never on Linux).
Result<bool> applyStagedUpdate(const std::string& executable, const std::string& staged,
                               const std::vector<std::string>& stoppedUnits);

// Stops the active "halvern@*.service" units whose main process runs this
// very executable; returns them in listing order. Blocking.
Result<std::vector<std::string>> stopUpdateServices(const std::string& executable);
// Starts the units again; all failures joined.
Error restartUpdateServices(const std::vector<std::string>& units);

}  // namespace halvern
