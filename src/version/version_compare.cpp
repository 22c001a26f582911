#include "version/version_compare.hpp"

#include <charconv>
#include <string>

#include "core/strings.hpp"

namespace halvern {

namespace {

std::string normalized(std::string_view text) {
  std::string v = trimSpace(text);
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  return v;
}

}  // namespace

std::vector<std::int64_t> parseVersionParts(std::string_view version) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t end = version.find_first_of(".-+", start);
    if (end == std::string_view::npos) end = version.size();
    std::string_view piece = version.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::int64_t value = 0;
    // Decimal digits only: a sign, a letter or an overflow ends the list.
    if (piece.front() == '+' || piece.front() == '-') break;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) break;
    parts.push_back(value);
  }
  return parts;
}

bool versionLess(std::string_view current, std::string_view other) {
  std::string a = normalized(current);
  std::string b = normalized(other);
  if (a.empty() || b.empty() || a == "dev" || b == "dev" || a == b) return false;
  auto pa = parseVersionParts(a);
  auto pb = parseVersionParts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t x = i < pa.size() ? pa[i] : 0;
    std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace halvern
