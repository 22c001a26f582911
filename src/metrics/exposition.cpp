/*
 * Builds the metrics text by appending to one string. The caller announces a family first and then
 * adds its samples; neither the order nor the names are checked here. A histogram is reduced to
 * ordinary samples, so every value passes through the same number formatting and every label value
 * through the same escaping.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace halvern {

namespace {

// HELP text escapes only backslash and line feed.
std::string escapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // A raw quote or line feed would end the value or the sample line early, and a lone backslash
    // would be read as the start of an escape.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers below 1e15 go through long long because the shortest form of a double may use an
  // exponent: 1000000 would come out as "1e+06". The range test comes first, so the cast cannot
  // overflow.
  auto [end, ec] = std::abs(value) < 1e15 && value == std::floor(value)
                       ? std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value))
                       : std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += escapeHelp(help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::sample(std::string_view name, const MetricLabels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      text_ += escapeLabelValue(labels[i].second);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += formatSampleValue(value);
  text_ += '\n';
}

void Exposition::histogram(std::string_view name, const std::vector<double>& bounds, const std::vector<double>& counts,
                           double sum) {
  std::string base(name);
  // Turns separate bucket counts into running totals: bounds {1, 5} with counts {2, 3, 4} give 2,
  // 5 and, for +Inf, 9. Missing counts add nothing, so the total repeats.
  double cumulative = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i < counts.size()) cumulative += counts[i];
    sample(base + "_bucket", {{"le", formatSampleValue(bounds[i])}}, cumulative);
  }
  // Everything beyond the last bound belongs to +Inf, which must equal _count.
  for (std::size_t i = bounds.size(); i < counts.size(); ++i) cumulative += counts[i];
  sample(base + "_bucket", {{"le", "+Inf"}}, cumulative);
  sample(base + "_sum", sum);
  sample(base + "_count", cumulative);
}

}  // namespace halvern
