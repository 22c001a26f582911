#include "login/yaml_credentials.hpp"

#include <sys/stat.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "login/native_service.hpp"
#include "private/app_config.hpp"

namespace halvern {

namespace {

// libyaml marks count characters; this maps a character index to its byte
// offset in the UTF-8 text (a leading byte order mark is not counted).
class CharOffsets {
 public:
  explicit CharOffsets(const std::string& text) {
    std::size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (; i < text.size(); ++i) {
      auto b = static_cast<unsigned char>(text[i]);
      if ((b & 0xC0) != 0x80) offsets_.push_back(i);
    }
    offsets_.push_back(text.size());
  }
  std::size_t byte(std::size_t index) const { return offsets_[std::min(index, offsets_.size() - 1)]; }

 private:
  std::vector<std::size_t> offsets_;
};

struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
};

struct Event {
  yaml_event_t event{};
  bool valid = false;
  ~Event() {
    if (valid) yaml_event_delete(&event);
  }
};

Error parserError(const yaml_parser_t& p) {
  std::string text = "yaml: ";
  if (p.context) text += std::string(p.context) + " ";
  text += p.problem ? p.problem : "parse error";
  text +=
      " at line " + std::to_string(p.problem_mark.line + 1) + " column " + std::to_string(p.problem_mark.column + 1);
  return makeError(text);
}

std::string anchorOf(const unsigned char* anchor) { return anchor ? reinterpret_cast<const char*>(anchor) : ""; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// YAML 1.1 and 1.2 spellings that a plain scalar would be read as instead of
// a string.
bool readsAsOtherType(const std::string& v) {
  static const char* const words[] = {
      "",    "~",    "null", "Null", "NULL",  "true",  "True",  "TRUE",  "false", "False", "FALSE", "y",    "Y",
      "yes", "Yes",  "YES",  "n",    "N",     "no",    "No",    "NO",    "on",    "On",    "ON",    "off",  "Off",
      "OFF", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN", ".NAN"};
  for (const char* w : words) {
    if (v == w) return true;
  }
  std::string_view s = v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto allOf = [](std::string_view t, std::string_view set) {
    return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
  };
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return allOf(s.substr(2), "0123456789abcdefABCDEF_");
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) return allOf(s.substr(2), "01234567_");
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) return allOf(s.substr(2), "01_");
  // Decimal integers, floats and sexagesimal numbers (1:30).
  std::string_view mantissa = s;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (!allOf(exp, "0123456789")) return false;
    mantissa = s.substr(0, e);
  }
  if (!allOf(mantissa, "0123456789_.:")) return false;
  if (std::count(mantissa.begin(), mantissa.end(), '.') > 1) return false;
  return mantissa.find_first_of("0123456789") != std::string_view::npos;
}

// Whether the text can be written as a plain scalar and read back unchanged.
bool plainSafe(const std::string& v, bool flow) {
  if (v.empty() || isSpace(v.front()) || isSpace(v.back())) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(v.front()) != std::string_view::npos) {
    // "-", "?" and ":" may start a plain scalar when followed by a non-space;
    // inside a flow collection libyaml only takes "-".
    bool indicatorOK = (v.front() == '-' || (!flow && (v.front() == '?' || v.front() == ':'))) && v.size() > 1 &&
                       !isSpace(v[1]) && !(flow && std::string_view(",[]{}").find(v[1]) != std::string_view::npos);
    if (!indicatorOK) return false;
  }
  if (contains(v, ": ") || contains(v, " #") || endsWith(v, ":")) return false;
  // The configuration reader (yaml-cpp) ends a plain scalar in a flow
  // collection at "?" as well.
  if (flow && v.find_first_of(",[]{}?") != std::string::npos) return false;
  if (startsWith(v, "---") || startsWith(v, "...")) return false;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;  // control characters, tabs and line breaks
  }
  return true;
}

std::string doubleQuoted(const std::string& v) {
  std::string out = "\"";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A literal or folded block scalar; nothing when the value cannot be one
// without an indentation indicator.
std::optional<std::string> blockScalar(const std::string& v, bool folded, std::size_t indent) {
  std::size_t trailing = 0;
  while (trailing < v.size() && v[v.size() - 1 - trailing] == '\n') ++trailing;
  std::string body = v.substr(0, v.size() - trailing);
  if (body.empty() || body.front() == ' ' || body.front() == '\t') return std::nullopt;
  std::vector<std::string> lines = split(body, '\n');
  for (const auto& line : lines) {
    if (!line.empty() && (line.back() == ' ' || line.back() == '\r')) return std::nullopt;
    if (folded && !line.empty() && (line.front() == ' ' || line.front() == '\t')) return std::nullopt;
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    }
  }
  std::string out = folded ? ">" : "|";
  out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  std::string pad(indent, ' ');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += "\n";
    // Folding joins two lines with a space: a blank line after a non-empty
    // one keeps the line break (further blank lines stand for themselves).
    if (folded && i > 0 && !lines[i - 1].empty()) out += "\n";
    if (!lines[i].empty()) out += pad + lines[i];
  }
  for (std::size_t i = 1; i < trailing; ++i) out += "\n";
  return out;
}

// The new text of a value node that becomes the given string.
std::string formatValue(const std::string& value, const YAMLNodeSpan& old, bool flow, std::size_t indent) {
  bool keepsStyle = old.kind == YAMLNodeSpan::Kind::Scalar;
  int style = keepsStyle ? old.style : YAML_ANY_SCALAR_STYLE;
  bool multiline = contains(value, "\n");
  switch (style) {
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return doubleQuoted(value);
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: {
      if (multiline || !plainSafe("x" + value + "x", false)) {
        bool printable = std::all_of(value.begin(), value.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          return u >= 0x20 && u != 0x7f;
        });
        if (!printable) return doubleQuoted(value);
      }
      std::string out = "'";
      for (char c : value) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    }
    case YAML_LITERAL_SCALAR_STYLE:
    case YAML_FOLDED_SCALAR_STYLE:
      if (!flow) {
        if (auto block = blockScalar(value, style == YAML_FOLDED_SCALAR_STYLE, indent)) return *block;
      }
      return doubleQuoted(value);
    default:
      break;
  }
  if (multiline && !flow) {
    if (auto block = blockScalar(value, false, indent)) return *block;
  }
  if (multiline || readsAsOtherType(value) || !plainSafe(value, flow)) return doubleQuoted(value);
  return value;
}

// The column new keys of a block mapping are written at: that of its first
// key, or of the indicator of an explicit key ("? key", the key possibly on
// a later line).
std::size_t blockKeyColumn(const std::string& text, const YAMLNodeSpan& key) {
  std::size_t indicator = key.start;
  while (indicator > 0 && isSpace(text[indicator - 1])) --indicator;
  if (indicator == 0 || text[--indicator] != '?') return key.column;
  std::size_t nl = indicator == 0 ? std::string::npos : text.find_last_of("\r\n", indicator - 1);
  std::size_t lineStart = nl == std::string::npos ? 0 : nl + 1;
  if (lineStart == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) lineStart = 3;
  // Only a "?" that starts its line: not one ending a comment or a value.
  if (text.find_first_not_of(' ', lineStart) != indicator) return key.column;
  return indicator - lineStart;
}

bool isBlockScalar(const std::string& formatted) {
  return !formatted.empty() && (formatted[0] == '|' || formatted[0] == '>');
}

// A block scalar's content runs from the next line to the end of its last
// line, so what followed the old value on its line would become content:
// blank space is dropped and a comment moves up to the header line. Returns
// where the replaced text ends.
std::size_t placeBlockScalar(const std::string& text, std::size_t end, std::string& formatted) {
  if (!isBlockScalar(formatted)) return end;
  std::size_t lineEnd = std::min(text.find_first_of("\r\n", end), text.size());
  std::size_t first = std::min(text.find_first_not_of(" \t", end), text.size());
  if (first >= lineEnd) return lineEnd;
  if (text[first] != '#') return end;
  formatted.insert(std::min(formatted.find('\n'), formatted.size()), " " + text.substr(first, lineEnd - first));
  return lineEnd;
}

// Whether a block scalar whose content is indented by `indent` and whose
// last line holds `from` ends there: a later line indented as deep, or a
// blank one with more spaces than that, would be read as more of it.
bool blockScalarEnds(const std::string& text, std::size_t from, std::size_t indent) {
  for (std::size_t line = text.find('\n', from); line != std::string::npos; line = text.find('\n', line)) {
    ++line;
    std::size_t stop = std::min(text.find('\n', line), text.size());
    std::size_t spaces = 0;
    while (line + spaces < stop && text[line + spaces] == ' ') ++spaces;
    std::size_t rest = line + spaces;
    bool blank = rest == stop || (text[rest] == '\r' && rest + 1 == stop);
    if (!blank) return text[rest] != '\t' && spaces < indent;
    if (spaces > indent) return false;
  }
  return true;
}

// Refuses a key that occurs twice in one mapping, at any depth, in the
// words of the configuration loader.
class DuplicateKeyCheck {
 public:
  Error see(const yaml_event_t& e);

 private:
  // One open collection.
  struct Frame {
    bool mapping = false;
    bool expectKey = true;
    std::map<std::string, std::size_t> keyLines;
  };
  std::vector<Frame> frames_;
};

Error DuplicateKeyCheck::see(const yaml_event_t& e) {
  bool isNode = e.type == YAML_SCALAR_EVENT || e.type == YAML_ALIAS_EVENT || e.type == YAML_MAPPING_START_EVENT ||
                e.type == YAML_SEQUENCE_START_EVENT;
  if (isNode && !frames_.empty() && frames_.back().mapping) {
    Frame& f = frames_.back();
    if (f.expectKey && e.type == YAML_SCALAR_EVENT) {
      std::string key(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      std::size_t line = e.start_mark.line + 1;
      auto [it, inserted] = f.keyLines.emplace(key, line);
      if (!inserted) {
        return makeError("yaml: unmarshal errors:\n  line " + std::to_string(line) + ": mapping key " + quote(key) +
                         " already defined at line " + std::to_string(it->second));
      }
    }
    f.expectKey = !f.expectKey;
  }
  if (e.type == YAML_MAPPING_START_EVENT || e.type == YAML_SEQUENCE_START_EVENT) {
    Frame frame;
    frame.mapping = e.type == YAML_MAPPING_START_EVENT;
    frames_.push_back(std::move(frame));
  } else if (e.type == YAML_MAPPING_END_EVENT || e.type == YAML_SEQUENCE_END_EVENT) {
    if (!frames_.empty()) frames_.pop_back();
  }
  return {};
}

// Collects the root mapping of the text and the spans of its keys and
// values, from the events and their byte offsets.
class RootMappingCollector {
 public:
  void see(const yaml_event_t& e, std::size_t start, std::size_t end);
  Result<YAMLMappingNode> finish();

 private:
  void child(const yaml_event_t& e, std::size_t start, std::size_t end);
  void openCollection(const yaml_event_t& e, std::size_t start);
  void closeCollection(std::size_t end);

  YAMLMappingNode root_;
  int documents_ = 0;
  bool rootIsMapping_ = false;
  int depth_ = 0;  // nesting of collections; the root mapping is depth 1
  std::vector<YAMLNodeSpan> children_;
  std::vector<YAMLNodeSpan> open_;  // the depth-1 child collection being read
};

void RootMappingCollector::see(const yaml_event_t& e, std::size_t start, std::size_t end) {
  switch (e.type) {
    case YAML_DOCUMENT_START_EVENT:
      ++documents_;
      break;
    case YAML_SCALAR_EVENT:
    case YAML_ALIAS_EVENT:
      child(e, start, end);
      break;
    case YAML_MAPPING_START_EVENT:
    case YAML_SEQUENCE_START_EVENT:
      openCollection(e, start);
      break;
    case YAML_MAPPING_END_EVENT:
    case YAML_SEQUENCE_END_EVENT:
      closeCollection(end);
      break;
    default:
      break;
  }
}

// A scalar or an alias: a key or value of the root mapping at depth 1.
void RootMappingCollector::child(const yaml_event_t& e, std::size_t start, std::size_t end) {
  if (documents_ != 1 || depth_ != 1) return;
  YAMLNodeSpan s;
  s.kind = e.type == YAML_SCALAR_EVENT ? YAMLNodeSpan::Kind::Scalar : YAMLNodeSpan::Kind::Alias;
  s.start = start;
  s.end = end;
  s.column = e.start_mark.column;
  if (e.type == YAML_SCALAR_EVENT) {
    s.anchor = anchorOf(e.data.scalar.anchor);
    s.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    s.style = e.data.scalar.style;
  }
  children_.push_back(std::move(s));
}

void RootMappingCollector::openCollection(const yaml_event_t& e, std::size_t start) {
  if (documents_ == 1 && depth_ == 0) {
    if (e.type == YAML_MAPPING_START_EVENT) {
      rootIsMapping_ = true;
      root_.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      root_.start = start;
    }
  } else if (documents_ == 1 && depth_ == 1) {
    YAMLNodeSpan s;
    s.kind = e.type == YAML_MAPPING_START_EVENT ? YAMLNodeSpan::Kind::Mapping : YAMLNodeSpan::Kind::Sequence;
    s.start = start;
    s.column = e.start_mark.column;
    s.anchor =
        anchorOf(e.type == YAML_MAPPING_START_EVENT ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
    open_.push_back(std::move(s));
  }
  ++depth_;
}

void RootMappingCollector::closeCollection(std::size_t end) {
  --depth_;
  if (documents_ == 1 && depth_ == 1 && !open_.empty()) {
    open_.back().end = end;
    children_.push_back(std::move(open_.back()));
    open_.pop_back();
  } else if (documents_ == 1 && depth_ == 0 && rootIsMapping_) {
    root_.end = end;
  }
}

Result<YAMLMappingNode> RootMappingCollector::finish() {
  if (documents_ != 1) return makeError("configuration must contain one YAML document");
  if (!rootIsMapping_) return makeError("configuration root must be a YAML mapping");
  for (std::size_t i = 0; i + 1 < children_.size(); i += 2) root_.pairs.emplace_back(children_[i], children_[i + 1]);
  return std::move(root_);
}

}  // namespace

std::string formatYAMLString(const std::string& value) {
  if (contains(value, "\n") || readsAsOtherType(value) || !plainSafe(value, false)) return doubleQuoted(value);
  return value;
}

Result<YAMLMappingNode> locateRootMapping(const std::string& text) {
  Parser p;
  // libyaml, told the encoding, would take a leading byte order mark for a
  // character of the first line: its keys would sit one column to the right
  // of the next line's. The parser gets the text after it, which is what
  // CharOffsets counts from.
  std::size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()) + bom, text.size() - bom);
  yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
  CharOffsets offsets(text);

  DuplicateKeyCheck duplicates;
  RootMappingCollector collector;
  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&p.parser, &ev.event)) return parserError(p.parser);
    ev.valid = true;
    const yaml_event_t& e = ev.event;
    if (e.type == YAML_STREAM_END_EVENT) break;
    if (Error err = duplicates.see(e)) return err;
    collector.see(e, offsets.byte(e.start_mark.index), offsets.byte(e.end_mark.index));
  }
  return collector.finish();
}

Error setYAMLMappingString(YAMLMappingNode& mapping, const std::string& key, const std::string& value) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < mapping.pairs.size(); ++i) {
    const auto& k = mapping.pairs[i].first;
    if (k.kind != YAMLNodeSpan::Kind::Scalar || k.text != key) continue;
    if (found) return makeError("configuration contains duplicate " + quote(key) + " keys");
    found = i;
  }
  if (!found) {
    mapping.appended.emplace_back(key, value);
    return {};
  }
  mapping.replacements.push_back({*found, value});
  return {};
}

std::string applyYAMLMappingEdits(const std::string& text, const YAMLMappingNode& mapping) {
  struct Splice {
    std::size_t start, end;
    std::string with;
    bool appended = false;  // new pairs follow a value replaced at the same place
  };
  std::vector<Splice> splices;
  for (const auto& r : mapping.replacements) {
    const auto& [key, value] = mapping.pairs[r.pair];
    std::size_t start = value.start, end = value.end;
    // Collections and block scalars end where the next line begins: keep the
    // line breaks and blank space between them and what follows.
    while (end > start && isSpace(text[end - 1])) --end;
    // A block scalar's last line is content up to its line break, trailing
    // spaces included: they go with the old value.
    bool block = value.kind == YAMLNodeSpan::Kind::Scalar &&
                 (value.style == YAML_LITERAL_SCALAR_STYLE || value.style == YAML_FOLDED_SCALAR_STYLE);
    while (block && end < value.end && text[end] != '\n' && text[end] != '\r') ++end;
    std::string formatted = formatValue(r.value, value, mapping.flow, key.column + 4);
    bool empty = start == end && value.anchor.empty();
    // An empty value is written on its key's line.
    if (isBlockScalar(formatted) && !blockScalarEnds(text, empty ? key.end : end, key.column + 4)) {
      formatted = doubleQuoted(r.value);
    }
    if (empty) {
      // An empty value has no text of its own: write it right after the colon.
      std::size_t pos = key.end;
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      if (pos < text.size() && text[pos] == ':') {
        std::size_t stop = placeBlockScalar(text, pos + 1, formatted);
        splices.push_back({pos + 1, stop, " " + formatted});
      } else if (mapping.flow) {
        // A flow entry without a colon ("{token}"): the colon comes too.
        splices.push_back({key.end, key.end, ": " + formatted});
      } else {
        // An explicit key without a value ("? token"): the value goes on a
        // line of its own after it, its colon below the key's "?".
        std::size_t lineEnd = std::min(text.find_first_of("\r\n", key.end), text.size());
        splices.push_back({lineEnd, lineEnd, "\n" + std::string(blockKeyColumn(text, key), ' ') + ": " + formatted});
      }
      continue;
    }
    end = placeBlockScalar(text, end, formatted);
    std::string anchor = value.anchor.empty() ? "" : "&" + value.anchor + " ";
    // A value on a line of its own no deeper than its key (as libyaml lets a
    // block scalar be) is indented: a quoted one there would read as a key.
    std::string indent;
    if (value.column <= key.column && text.find('\n', key.end) < start) {
      indent.assign(key.column + 2 - value.column, ' ');
    }
    splices.push_back({start, end, indent + anchor + formatted});
  }
  if (!mapping.appended.empty()) {
    if (mapping.flow) {
      // Right after the last value, so that a trailing comma or a comment
      // before the closing brace stays behind the new pairs; in an empty
      // mapping, just before the closing brace of {...}.
      std::size_t at = 0;
      if (mapping.pairs.empty()) {
        at = mapping.end;
        while (at > mapping.start && text[at - 1] != '}') --at;
        if (at > mapping.start) --at;
      } else {
        at = mapping.pairs.back().second.end;
      }
      std::string added;
      for (const auto& [k, v] : mapping.appended) {
        added += (mapping.pairs.empty() && added.empty()) ? "" : ", ";
        added += formatYAMLString(k) + ": " + formatValue(v, YAMLNodeSpan{}, true, 0);
      }
      splices.push_back({at, at, added, true});
    } else {
      std::size_t column = mapping.pairs.empty() ? 0 : blockKeyColumn(text, mapping.pairs.front().first);
      std::size_t pos = mapping.pairs.empty() ? text.size() : mapping.pairs.back().second.end;
      if (!mapping.pairs.empty()) {
        while (pos > 0 && pos > mapping.pairs.back().second.start && isSpace(text[pos - 1])) --pos;
        // After the line the last value ends on (its trailing comment included).
        std::size_t nl = text.find('\n', pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
      }
      std::string added = (pos > 0 && text[pos - 1] != '\n') ? "\n" : "";
      for (const auto& [k, v] : mapping.appended) {
        std::string formatted = formatValue(v, YAMLNodeSpan{}, false, column + 4);
        // What follows the new pairs must not read as more of a block scalar.
        if (isBlockScalar(formatted) && pos > 0 && !blockScalarEnds(text, pos - 1, column + 4)) {
          formatted = doubleQuoted(v);
        }
        added += std::string(column, ' ') + formatYAMLString(k) + ": " + formatted + "\n";
      }
      splices.push_back({pos, pos, added, true});
    }
  }
  // From the end backwards; at one place the appended pairs go in first, so
  // that the value written there ends up before them.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
    return a.start != b.start ? a.start > b.start : a.appended && !b.appended;
  });
  std::string out = text;
  for (const auto& s : splices) out.replace(s.start, s.end - s.start, s.with);
  return out;
}

Error updateAppConfigCredentialsInFile(const std::string& rawPath, const std::string& server,
                                       const std::string& token) {
  std::string path = trimSpace(rawPath);
  if (path.empty()) return makeError("service configuration path is empty");
  auto data = readWholeFile(path);
  if (!data) return wrapWithText("read service configuration " + path + ": " + data.error().message(), data.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Error cause = makeError(std::string("stat ") + path + ": " + std::strerror(errno));
    return wrapWithText("inspect service configuration " + path + ": " + cause.message(), cause);
  }
  if (S_ISDIR(st.st_mode)) return makeError("service configuration " + path + " is a directory");
  auto parseFailure = [&](const Error& cause) { return wrapWithText("parse " + path + ": " + cause.message(), cause); };
  if (auto decoded = decodeAppConfig(*data); !decoded) return parseFailure(decoded.error());
  auto root = locateRootMapping(*data);
  if (!root) return parseFailure(root.error());
  if (auto err = setYAMLMappingString(*root, "server", normalizeCredentialServer(server))) {
    return wrapWithText("update " + path + ": " + err.message(), err);
  }
  if (auto err = setYAMLMappingString(*root, "token", trimSpace(token))) {
    return wrapWithText("update " + path + ": " + err.message(), err);
  }
  std::string updated = applyYAMLMappingEdits(*data, *root);
  // The result must still be a valid configuration with the new values.
  auto check = decodeAppConfig(updated);
  if (!check || check->Server != normalizeCredentialServer(server) || check->Token != trimSpace(token)) {
    Error cause = check ? makeError("rewritten configuration does not read back") : check.error();
    return wrapWithText("encode " + path + ": " + cause.message(), cause);
  }
  // Replace the file the path leads to (through symbolic links), atomically.
  std::error_code ec;
  std::string target = std::filesystem::canonical(path, ec).string();
  if (ec) target = path;
  if (auto err = writeFileAtomic(target, updated, FileMode::KeepExisting)) {
    return wrapWithText("write service configuration " + path + ": " + err.message(), err);
  }
  return {};
}

}  // namespace halvern
