// A strict reader of the Prometheus text exposition format 0.0.4, for tests: it refuses what a
// scraper may refuse (bad names, escapes or numbers, a family's samples split, a TYPE after its
// samples or twice, a family named twice, a sample name that does not belong to its family's
// type, repeated series or label names, histograms without a "+Inf" bucket or with decreasing
// buckets, a last line without its line feed) and answers the families in the order written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace tolm::metrics::testing {

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // in the order written
  double value = 0;
  // The value of label `name`, "" when absent.
  std::string label(std::string_view name) const;
};

struct Family {
  std::string name;
  std::string help;  // unescaped
  std::string type;  // "counter", "gauge", "summary", "histogram" or "untyped"
  std::vector<Sample> samples;
};

base::Result<std::vector<Family>> parseText(std::string_view text);

}  // namespace tolm::metrics::testing
