/*
 * Fills the parts a reference lacks from the base URL and folds "." and ".." out of the resulting
 * path. A reference that fails to parse returns the parser's error. The base's query is inherited
 * only when the reference has neither a path nor a query of its own.
 */
#include "core/url_reference.hpp"

#include <vector>

#include "core/strings.hpp"

namespace halvern {

namespace {

std::string removeDotSegments(const std::string& path) {
  if (path.empty()) return path;
  std::vector<std::string> kept;
  auto segments = split(path, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& s = segments[i];
    bool last = i + 1 == segments.size();
    if (s == ".") {
      if (last) kept.emplace_back();
    } else if (s == "..") {
      // The first entry stays: for a rooted path it is the empty piece before the leading slash,
      // so "/../a" gives "/a".
      if (kept.size() > 1) kept.pop_back();
      if (last) kept.emplace_back();
    } else {
      kept.push_back(s);
    }
  }
  std::string out = join(kept, "/");
  if (path.front() == '/' && (out.empty() || out.front() != '/')) out.insert(0, "/");
  return out;
}

}  // namespace

Result<URL> resolveReference(const URL& base, std::string_view reference) {
  auto parsed = parseURL(reference);
  if (!parsed) return parsed.error();
  URL out = *parsed;
  out.fragment.clear();
  out.hasFragment = false;
  if (!out.scheme.empty() || out.hasAuthority) {
    if (out.scheme.empty()) out.scheme = base.scheme;
    out.path = removeDotSegments(out.path);
    return out;
  }
  out.scheme = base.scheme;
  out.userinfo = base.userinfo;
  out.host = base.host;
  out.hasAuthority = base.hasAuthority;
  if (out.path.empty()) {
    out.path = base.path;
    if (out.rawQuery.empty() && !out.forceQuery) {
      out.rawQuery = base.rawQuery;
      out.forceQuery = base.forceQuery;
    }
  } else if (out.path.front() != '/') {
    auto slash = base.path.rfind('/');
    // Keeps the base path through its last slash: base "/a/b" with reference "c" gives "/a/" and
    // then "/a/c".
    std::string directory = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    out.path = removeDotSegments(directory + out.path);
  } else {
    out.path = removeDotSegments(out.path);
  }
  return out;
}

}  // namespace halvern
