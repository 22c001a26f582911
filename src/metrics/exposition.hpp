#pragma once
// The Prometheus text exposition format, version 0.0.4: a HELP and a TYPE
// line per family, then its samples, label values quoted with backslash,
// double quote and line feed escaped.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Exposition {
 public:
  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const MetricLabels& labels, double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  // _bucket (cumulative, with le="+Inf"), _sum and _count of a histogram
  // family; counts[i] are the observations in (bounds[i-1], bounds[i]], the
  // last beyond every bound.
  void histogram(std::string_view name, const std::vector<double>& bounds, const std::vector<double>& counts,
                 double sum);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A label value as written between the quotes.
std::string escapeLabelValue(std::string_view value);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string formatSampleValue(double value);

}  // namespace halvern
