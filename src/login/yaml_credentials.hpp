#pragma once
// Rewriting "server" and "token" in a service configuration file without
// disturbing the rest of it: the root mapping is located with libyaml's event
// parser (which reports where every node starts and ends) and only the bytes
// of the two values change, or two keys are appended at the end of the root
// mapping. Comments, key order, quoting, anchors and other keys stay as the
// user wrote them.
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace halvern {

// Where a node sits in the file, in bytes.
struct YAMLNodeSpan {
  enum class Kind { Scalar, Mapping, Sequence, Alias };
  Kind kind = Kind::Scalar;
  std::size_t start = 0;  // includes the anchor and tag
  std::size_t end = 0;
  std::string anchor;
  std::string text;        // scalar value
  int style = 0;           // yaml_scalar_style_t of a scalar
  std::size_t column = 0;  // column of the node's first character
};

// The root mapping of a document, as located in the text, and the edits
// asked for with setYAMLMappingString.
struct YAMLMappingNode {
  bool flow = false;
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::pair<YAMLNodeSpan, YAMLNodeSpan>> pairs;  // key, value

  struct Replacement {
    std::size_t pair;
    std::string value;
  };
  std::vector<Replacement> replacements;
  std::vector<std::pair<std::string, std::string>> appended;
};

// The root mapping of a YAML text holding exactly one document.
// Errors: "configuration must contain one YAML document", "configuration root
// must be a YAML mapping", or the parser's message.
Result<YAMLMappingNode> locateRootMapping(const std::string& text);

// Sets key to a string value: the matching key's value becomes that scalar
// in place (keeping its anchor and quoting style), or a new pair is appended.
Error setYAMLMappingString(YAMLMappingNode& mapping, const std::string& key, const std::string& value);

// The text with the mapping's edits applied.
std::string applyYAMLMappingEdits(const std::string& text, const YAMLMappingNode& mapping);

// A scalar as it is written for a value without a style of its own: plain,
// double-quoted when plain text would read as another type or is not valid
// plain YAML.
std::string formatYAMLString(const std::string& value);

// Rewrites server (normalised) and token (trimmed) in the file at path. The
// file is replaced atomically and keeps its permission bits.
Error updateAppConfigCredentialsInFile(const std::string& path, const std::string& server, const std::string& token);

}  // namespace halvern
