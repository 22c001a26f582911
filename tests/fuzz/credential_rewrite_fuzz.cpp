// Fuzzes the in-place rewrite of "server" and "token" in a service
// configuration, step by step as `login` does it on the file: any text must be
// rewritten or refused cleanly. When the text is a valid configuration, its
// root mapping has no duplicate key and both YAML readers (the event parser
// that locates the values, the tree the configuration is decoded from) see
// the same root keys, the rewrite must succeed, read back with the new values
// and leave every other setting as it was; a value formatted on its own must
// read back unchanged as well. (Where the readers disagree, as on an anchor
// name with a colon, a byte order mark inside the text or a lone carriage
// return, `login` refuses the rewrite when it reads it back.)
//
// Input: TOKEN "\0" SERVER "\0" FILE. Without the zero bytes the whole input
// is the file and fixed values are written. The values are taken as 7-bit
// text: the rewrite writes bytes above 0x7f as they come, and a value that is
// not UTF-8 is refused by the reader (correctly) rather than mis-written.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/strings.hpp"
#include "fuzz_check.hpp"
#include "login/native_service.hpp"
#include "login/yaml_credentials.hpp"
#include "private/app_config.hpp"

namespace {

using namespace halvern;

using fuzz::check;

std::string sevenBit(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) & 0x7f);
  return out;
}

bool sameSettings(const AppConfig& a, const AppConfig& b) {
  return a.Machine.ID == b.Machine.ID && a.Machine.Name == b.Machine.Name && a.Services == b.Services &&
         a.Connect.Listen == b.Connect.Listen && a.Connect.ConnectionMode == b.Connect.ConnectionMode &&
         a.Defaults.Meter == b.Defaults.Meter && a.Defaults.StunServers == b.Defaults.StunServers;
}

// The root keys as the tree reader sees them equal those the event parser
// located, in order.
bool readersAgree(const std::string& text, const YAMLMappingNode& root) {
  // A byte order mark after the start: libyaml skips it at the start of any
  // line, yaml-cpp does not.
  if (text.find("\xEF\xBB\xBF", 1) != std::string::npos) return false;
  // An anchor or alias name runs up to a colon for yaml-cpp, not for libyaml
  // ("&a: b"). Anywhere in the text, to be sure.
  for (std::size_t at = text.find_first_of("&*"); at != std::string::npos; at = text.find_first_of("&*", at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '-')) {
      ++end;
    }
    if (end < text.size() && text[end] == ':') return false;
  }
  // A carriage return on its own ends a line for libyaml only.
  for (std::size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr + 1)) {
    if (cr + 1 == text.size() || text[cr + 1] != '\n') return false;
  }
  std::vector<std::string> located;
  for (const auto& [key, value] : root.pairs) {
    if (key.kind != YAMLNodeSpan::Kind::Scalar) return false;
    located.push_back(key.text);
  }
  std::vector<std::string> decoded;
  try {
    YAML::Node tree = YAML::Load(text);
    if (!tree.IsMap()) return false;
    for (const auto& pair : tree) {
      if (!pair.first.IsScalar()) return false;
      decoded.push_back(pair.first.Scalar());
    }
  } catch (const YAML::Exception&) {
    return false;
  }
  return located == decoded;
}

void checkFormattedValue(const std::string& value) {
  auto decoded = decodeAppConfig("token: " + formatYAMLString(value) + "\n");
  check(decoded.ok(), "a formatted value decodes");
  check(decoded->Token == value, "a formatted value reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string token = "tok_0123456789abcdef";
  std::string server = "https://halvern.example/";
  std::string_view file = input;
  if (auto first = input.find('\0'); first != std::string_view::npos) {
    if (auto second = input.find('\0', first + 1); second != std::string_view::npos) {
      token = sevenBit(input.substr(0, first));
      server = sevenBit(input.substr(first + 1, second - first - 1));
      file = input.substr(second + 1);
    }
  }
  token = trimSpace(token);
  server = normalizeCredentialServer(server);
  checkFormattedValue(token);

  std::string text(file);
  auto before = decodeAppConfig(text);
  if (!before) return 0;
  auto root = locateRootMapping(text);
  if (!root || !readersAgree(text, *root)) return 0;
  if (setYAMLMappingString(*root, "server", server)) return 0;  // duplicate keys are refused
  if (setYAMLMappingString(*root, "token", token)) return 0;
  std::string updated = applyYAMLMappingEdits(text, *root);

  auto after = decodeAppConfig(updated);
  check(after.ok(), "the rewritten configuration decodes");
  check(after->Server == server, "the rewritten configuration holds the new server");
  check(after->Token == token, "the rewritten configuration holds the new token");
  check(sameSettings(*before, *after), "the rewrite keeps the other settings");
  check(locateRootMapping(updated).ok(), "the rewritten configuration can be rewritten again");
  return 0;
}
