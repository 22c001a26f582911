/*
 * Finds, reads and decodes the YAML configuration, then merges it with flags and saved settings.
 * loadAppConfig drives the first part: the location search may already return the text of the
 * file, which is then decoded without opening it again. Decoding goes through one YAMLDecoder that
 * remembers the first error, so the field calls need no checks between them. resolvePrivateOptions
 * is a separate step that takes the decoded result.
 */
#include "private/app_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "state/config_file.hpp"
#include "state/paths.hpp"

namespace halvern {

namespace {

// Typed decoding of the YAML tree: every key optional, unknown keys ignored,
// null leaves the zero value, anything of another kind is the first error.
class YAMLDecoder {
 public:
  Error error() const { return error_; }

  // Any scalar is taken by its text, so an unquoted 123 becomes "123".
  void string(const YAML::Node& node, std::string& out) {
    if (!usable(node)) return;
    if (!node.IsScalar()) return fail(node, "string");
    out = node.Scalar();
  }

  void integer(const YAML::Node& node, int& out) {
    if (!usable(node)) return;
    // A quoted scalar is a string, even when it reads like a number.
    if (!node.IsScalar() || node.Tag() == "!") return fail(node, "int");
    // Decoded in a wider type so that the range can be checked: 3000000000 parses as a long long
    // and is then refused, not cut down to an int.
    long long value = 0;
    if (!YAML::convert<long long>::decode(node, value) || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
      return fail(node, "int");
    }
    out = static_cast<int>(value);
  }

  void boolean(const YAML::Node& node, bool& out) {
    if (!usable(node)) return;
    if (!node.IsScalar() || node.Tag() == "!") return fail(node, "bool");
    bool value = false;
    if (!YAML::convert<bool>::decode(node, value)) return fail(node, "bool");
    out = value;
  }

  // The list is built aside and replaces out only when every item decoded. A null item stays in it
  // as an empty string.
  void strings(const YAML::Node& node, std::vector<std::string>& out) {
    if (!usable(node)) return;
    if (!node.IsSequence()) return fail(node, "[]string");
    std::vector<std::string> values;
    for (const auto& item : node) {
      std::string value;
      string(item, value);
      if (error_) return;
      values.push_back(std::move(value));
    }
    out = std::move(values);
  }

  // Calls fields(node) when the node is a mapping.
  template <class Fn>
  void mapping(const YAML::Node& node, std::string_view typeName, Fn fields) {
    if (!usable(node)) return;
    if (!node.IsMap()) return fail(node, typeName);
    fields(node);
  }

  void fail(const YAML::Node& node, std::string_view into) {
    if (error_) return;
    std::string what;
    switch (node.Type()) {
      case YAML::NodeType::Map:
        what = "!!map";
        break;
      case YAML::NodeType::Sequence:
        what = "!!seq";
        break;
      default:
        // yaml-cpp gives quoted scalars the tag "!", which is how a quoted number is told from a
        // plain one.
        what = (node.Tag() == "!" ? "!!str `" : "`") + node.Scalar() + "`";
        break;
    }
    error_ = Error(std::make_shared<YAMLDecodeError>("yaml: line " + std::to_string(node.Mark().line + 1) +
                                                     ": cannot unmarshal " + what + " into " + std::string(into)));
  }

 private:
  // The order matters: a key that is absent yields an undefined node, and asking such a node for
  // its type may throw. Once an error is set, all further decoding is skipped.
  bool usable(const YAML::Node& node) const { return !error_ && node.IsDefined() && !node.IsNull(); }

  Error error_;
};

// Checks kinds only, not values: an unknown protocol or a port of 0 passes through here unchanged.
void decodeService(YAMLDecoder& d, const YAML::Node& node, PrivateServiceEntry& s) {
  d.mapping(node, "privateServiceSpec", [&](const YAML::Node& n) {
    d.string(n["id"], s.ID);
    d.string(n["name"], s.Name);
    d.string(n["protocol"], s.Protocol);
    d.string(n["local_host"], s.LocalHost);
    d.integer(n["local_port"], s.LocalPort);
    d.string(n["visibility"], s.Visibility);
    d.string(n["local_url"], s.LocalURL);
    d.string(n["subdomain"], s.Subdomain);
    d.string(n["access"], s.Access);
    d.strings(n["allow"], s.Allow);
    d.boolean(n["insecure_local_tls"], s.InsecureLocalTLS);
  });
}

}  // namespace

Result<AppConfig> decodeAppConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    // An empty document loads as a null node, which mapping() skips, so it decodes to a default
    // AppConfig without an error.
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    std::string text = "yaml: ";
    if (!e.mark.is_null()) text += "line " + std::to_string(e.mark.line + 1) + ": ";
    text += e.msg;
    return Error(std::make_shared<YAMLDecodeError>(text));
  }
  AppConfig config;
  YAMLDecoder d;
  try {
    d.mapping(root, "appConfig", [&](const YAML::Node& n) {
      d.string(n["server"], config.Server);
      d.string(n["token"], config.Token);
      d.mapping(n["machine"], "machineConfig", [&](const YAML::Node& m) {
        d.string(m["id"], config.Machine.ID);
        d.string(m["name"], config.Machine.Name);
      });
      const YAML::Node services = n["services"];
      // A services key that is missing or null leaves the list empty.
      if (services.IsDefined() && !services.IsNull()) {
        if (!services.IsSequence()) {
          d.fail(services, "[]privateServiceSpec");
        } else {
          for (const auto& item : services) {
            PrivateServiceEntry declared;
            decodeService(d, item, declared);
            // Stops before the push, so a half-filled entry is not added. A null item is no error
            // and is added as a default entry.
            if (d.error()) break;
            config.Services.push_back(std::move(declared));
          }
        }
      }
      d.mapping(n["connect"], "connectConfig", [&](const YAML::Node& c) {
        d.string(c["listen"], config.Connect.Listen);
        d.string(c["connection_mode"], config.Connect.ConnectionMode);
      });
      d.mapping(n["defaults"], "privateDefaultConfig", [&](const YAML::Node& c) {
        d.string(c["meter"], config.Defaults.Meter);
        d.strings(c["stun_servers"], config.Defaults.StunServers);
      });
    });
  } catch (const YAML::Exception& e) {
    // Lookups on odd trees (aliases, complex keys) may still throw.
    return Error(std::make_shared<YAMLDecodeError>("yaml: " + e.msg));
  }
  // Checked once at the end, since the decoder kept the first error; the partly filled config is
  // dropped.
  if (auto err = d.error()) return err;
  return config;
}

std::string executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink does not terminate the buffer, so the length must come from n. On failure the empty
  // result makes the search leave out the executable's directory.
  return std::string(buf.data(), static_cast<size_t>(n));
}

namespace {

// A file found by search could have been put there by someone else (a shared
// directory beside the executable): it is read only when its owner is this
// user or root and nobody else may write it, as ssh treats its files. It is
// opened once, never through a symbolic link, and checked and read on that
// descriptor: the name may be swapped at any moment, the open file cannot.
// Nothing there (or a directory) is nullopt: the search goes on.
Result<std::optional<std::string>> readSearchedFile(const std::string& path, const std::function<void()>& afterCheck) {
  // Non-blocking: opening a FIFO never waits for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    // With O_NOFOLLOW a symbolic link as the last part of the path fails with ELOOP. Links among
    // the parent directories are still followed.
    if (errno == ELOOP) {
      return makeError("refusing to read " + path + ": it is a symbolic link (pass it with --config to use it)");
    }
    // Failures such as a denied permission are errors and end the search, unlike a file that is
    // simply absent.
    return pathError("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return pathError("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return std::optional<std::string>();
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return makeError("refusing to read " + path + ": it is owned by another user (pass it with --config to use it)");
  }
  // Mode 0644 passes; 0664 has the group write bit, 0020, set and is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return makeError("refusing to read " + path +
                     ": it is writable by group or others (chmod go-w it, or pass it with --config)");
  }
  // Called between the checks and the read, when a function was given, so a caller can act at
  // exactly that point.
  if (afterCheck) afterCheck();
  auto text = readOpenFile(fd.get(), path);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// An explicit path wins and must exist; it skips the owner and mode checks, and its text is left
// unread. Otherwise the executable's directory is searched before the base directory.
Result<AppConfigLocation> findAppConfigPathFrom(const std::string& explicitPath, const std::string& exePath,
                                                const Result<std::string>& baseDir,
                                                const std::function<void()>& afterCheck) {
  // Blank text counts as not given, but a path with other characters is used untrimmed.
  if (!trimSpace(explicitPath).empty()) {
    auto abs = absolutePath(explicitPath);
    if (!abs) return abs.error();
    auto info = fileStatus(*abs);
    if (!info) return info.error();
    return AppConfigLocation{*abs, true, std::nullopt};
  }
  // The base directory's error matters only once the search is needed, and then it ends the call
  // even if a file lies beside the executable.
  if (!baseDir) return baseDir.error();
  std::vector<std::string> candidates;
  if (!exePath.empty()) candidates.push_back(joinPath(parentDirectory(exePath), kAppConfigFileName));
  candidates.push_back(joinPath(joinPath(*baseDir, "Halvern"), kAppConfigFileName));
  for (const auto& candidate : candidates) {
    auto text = readSearchedFile(candidate, afterCheck);
    // A refused file ends the search: moving on would silently use another configuration than the
    // one the user sees first.
    if (!text) return text.error();
    // This tests whether a file was there, not whether it has content: an empty file counts as
    // found.
    if (*text) return AppConfigLocation{candidate, true, std::move(*text)};
  }
  return AppConfigLocation{};
}

Result<AppConfigLocation> findAppConfigPath(const std::string& explicitPath) {
  return findAppConfigPathFrom(explicitPath, executablePath(), configBaseDir());
}

Result<LoadedAppConfig> loadAppConfig(const std::string& explicitPath) {
  auto location = findAppConfigPath(explicitPath);
  if (!location) return location.error();
  // Having no file is not an error; the caller gets a default configuration with an empty path.
  if (!location->found) return LoadedAppConfig{};
  // Text from the search must be used as it is, since reading the path again could yield another
  // file than the one checked. Only an explicit path is opened here.
  auto data = location->text ? Result<std::string>(std::move(*location->text)) : readWholeFile(location->path);
  if (!data) return data.error();
  auto config = decodeAppConfig(*data);
  if (!config) {
    // The original error is passed along with the new text, which puts the file's path in front of
    // the message.
    return wrapWithText("parse " + location->path + ": " + config.error().message(), config.error());
  }
  return LoadedAppConfig{location->path, std::move(*config)};
}

// Each setting is taken from the first source that has it: flags, then the configuration file,
// then the saved settings. The server also has a built-in default, so only a missing token is an
// error. flags may be null. Only Server and Token are filled in.
Result<Options> resolvePrivateOptions(const Options* flags, const AppConfig& config) {
  // Loaded before anything is decided, so saved settings that cannot be read fail the call even
  // when flags supply both values.
  auto saved = loadConfig();
  if (!saved) return saved.error();
  auto withoutTrailingSlashes = [](std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  };
  Options out;
  std::string flagServer = flags ? withoutTrailingSlashes(flags->Server) : std::string();
  std::string configServer = withoutTrailingSlashes(config.Server);
  if (!flagServer.empty()) {
    out.Server = flagServer;
  } else if (!configServer.empty()) {
    out.Server = configServer;
  } else {
    out.Server = saved->Server;  // as saved, trailing slash and all
  }
  if (out.Server.empty()) out.Server = defaultServerURL();
  out.Token = firstNonEmpty(flags ? flags->Token : std::string(), config.Token);
  if (out.Token.empty()) out.Token = saved->Token;
  if (out.Token.empty()) {
    return missingTokenError(
        "no saved token found; run `halvern login <agent-token>`, set token in halvern.yaml, or pass --token");
  }
  return out;
}

}  // namespace halvern
