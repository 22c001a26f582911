// `update`: finds the newest build in GET /v1/version, stages and verifies
// it beside the executable, and swaps it in.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "state/options.hpp"
#include "version/update.hpp"
#include "version/version_compare.hpp"
#include "version/version_response.hpp"

namespace halvern {

namespace {

// The system and processor names this build reports.
constexpr const char* kBuildSystem = "linux";
#if defined(__aarch64__)
constexpr const char* kBuildProcessor = "arm64";
#else
constexpr const char* kBuildProcessor = "amd64";
#endif

// The staged file from its creation to its rename: closed and deleted on
// every way out unless it has become the executable.
class StagedUpdate {
 public:
  // Takes over both the descriptor and the path; copying is deleted below because two owners would
  // close and delete the same file twice.
  explicit StagedUpdate(CreatedFile file) : fd_(file.fd), path_(std::move(file.path)) {}
  ~StagedUpdate() {
    // close() sets the descriptor to -1, so it is not closed a second time here, when its number
    // might already belong to another file.
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Reports a failed close, which the destructor cannot. The descriptor is given up even then,
  // because Linux releases it regardless of the error.
  Error close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error{} : pathError("close", path_, errno);
  }
  // Call only once the staged file has been applied or handed to a deferred replacement; from then
  // on the destructor leaves the path alone.
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

// Steps 4 to 13 of an update, blocking: run on the worker pool.
Error stageVerifyAndApply(const std::string& executable, const std::string& url, const std::string& latest) {
  auto current = fileStatus(executable);
  if (!current) return wrapError("inspect current executable", current.error());
  // Created in the executable's own directory because a rename cannot cross file systems.
  auto created = createUniqueFile(parentDirectory(executable), kStagedUpdatePrefix);
  if (!created) return wrapError("create update beside " + executable, created.error());
  StagedUpdate staged(std::move(*created));

  // The small checksum file comes first, so a build without one fails before the large download
  // starts.
  auto want = fetchUpdateChecksum(url + ".sha256");
  if (!want) return want.error();
  auto got = downloadUpdate(url, staged.fd());
  if (!got) return got.error();
  // A plain string comparison is enough, as both digests are 64 lower-case hex digits.
  if (*got != *want) return makeError("download checksum mismatch: got " + *got + ", want " + *want);
  // The data must reach the disk before the rename, or a crash could leave the executable's name
  // on an incomplete file.
  if (::fsync(staged.fd()) != 0) return wrapError("flush staged update", pathError("sync", staged.path(), errno));
  // Copies the read, write and execute bits only: the mask turns 04755 into 0755, dropping
  // set-user-ID.
  if (::fchmod(staged.fd(), current->mode & 0777) != 0) {
    return wrapError("preserve executable permissions", pathError("chmod", staged.path(), errno));
  }
  // Must happen before the swap: Linux refuses to execute a file that is still open for writing,
  // and the stopped units are to start from this one.
  if (auto err = staged.close()) return wrapError("close staged update", err);

  title("Halvern Update");
  labelValue("Current", kClientVersion);
  labelValue("Latest", latest);
  labelValue("Executable", executable);

  // Units are stopped only after the download has been verified, so a bad download does not
  // interrupt them. The list goes on to applyStagedUpdate, which needs it to start them again.
  auto stopped = stopUpdateServices(executable);
  if (!stopped) return stopped.error();
  auto deferred = applyStagedUpdate(executable, staged.path(), *stopped);
  if (!deferred) return deferred.error();
  // Every return above leaves the staged file to the destructor, which deletes it. A deferred
  // replacement still needs the file, so it is kept in that case as well.
  staged.keep();
  if (*deferred) {
    writeOut(coloredLine(colors().green, "download verified; replacement will complete after this process exits"));
  } else {
    writeOut(coloredLine(colors().green, "updated Halvern from " + std::string(kClientVersion) + " to " + latest));
  }
  return {};
}

// The build and its checksum come over a scheme at least as strong as the
// API server's, which announced them: with an https server, https only.
Error checkDownloadScheme(const std::string& server, const std::string& url) {
  auto api = parseURL(server);
  auto download = parseURL(url);
  if (!api || api->scheme != "https") return {};
  if (download && download->scheme == "https") return {};
  return makeError("refusing to download the update from " + url +
                   ": the update server uses https and the download does not");
}

}  // namespace

// "darwin" with "arm64" gives "macos-arm64", while "windows" gives the same key for both
// processors. An unknown processor is an error on every system.
Result<std::string> updatePlatformKey(std::string_view system, std::string_view processor) {
  bool knownProcessor = processor == "amd64" || processor == "arm64";
  if (knownProcessor && system == "linux") return "linux-" + std::string(processor);
  if (knownProcessor && system == "darwin") return "macos-" + std::string(processor);
  if (knownProcessor && system == "windows") return std::string("windows");
  return makeError("self-update is not supported on " + std::string(system) + "/" + std::string(processor));
}

Result<std::string> resolvedExecutablePath() {
  auto link = readLink("/proc/self/exe");
  if (!link) return wrapError("locate current executable", link.error());
  auto absolute = absolutePath(*link);
  if (!absolute) return wrapError("resolve current executable", absolute.error());
  // The swap must hit the real file: renaming over a symlink would replace the link and leave its
  // target old.
  return cleanPath(resolveSymlinksOrKeep(*absolute));
}

asio::awaitable<Error> performUpdate(CommandEnv& env, std::string server, std::string token, std::string executable,
                                     std::string system, std::string processor) {
  VersionResponse version;
  if (auto err = co_await fetchVersion(env, server, token, version)) co_return wrapError("check latest version", err);
  std::string latest = trimSpace(version.LatestVersion);
  if (latest.empty()) co_return makeError("update server did not report a latest version");
  if (!versionLess(kClientVersion, latest)) {
    writeOut(coloredLine(colors().green, "Halvern " + std::string(kClientVersion) + " is already current"));
    co_return Error{};
  }
  auto key = updatePlatformKey(system, processor);
  if (!key) co_return key.error();
  auto download = version.Downloads.find(*key);
  std::string url = download == version.Downloads.end() ? std::string() : trimSpace(download->second);
  if (url.empty()) co_return makeError("update server has no download for " + *key);
  if (auto err = checkDownloadScheme(server, url)) co_return err;

  auto job = [executable, url, latest] { return stageVerifyAndApply(executable, url, latest); };
  Error err = co_await env.pool.run(job);
  co_return err;
}

asio::awaitable<Error> cmdUpdate(CommandEnv& env, CommandArgs args) {
#ifdef HALVERN_SELF_UPDATE_DISABLED
  (void)env;
  (void)args;
  co_return makeError("self-update is disabled in this build; update Halvern with your package manager");
#else
  FlagSet flags("update");
  auto flagOpts = addGlobalFlags(flags);
  if (auto err = flags.parse(normalizeCLIArgs(args))) co_return err;
  // Any positional argument is refused, so a mistyped command does not start an update.
  if (!flags.args().empty()) co_return makeError("usage: halvern update [--server URL]");
  auto resolved = resolveOptions(*flagOpts);
  if (!resolved) co_return resolved.error();
  auto executable = resolvedExecutablePath();
  if (!executable) co_return executable.error();
  const Options& opts = resolved->effective;
  co_return co_await performUpdate(env, opts.Server, opts.Token, *executable, kBuildSystem, kBuildProcessor);
#endif
}

}  // namespace halvern
