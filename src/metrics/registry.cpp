/*
 * Gathers metric families from several sources into one ordered list and writes that list in the
 * Prometheus text format. The default sources are a process-wide registry plus a list of
 * collectors that begins with the process figures and can grow at run time. Gathering collects,
 * drops empty families, rejects repeated names and sorts; writing trusts that order and goes
 * straight through. Failures while gathering come back as an error result, and no partial text is
 * produced.
 */
#include "src/metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>

#include "src/metrics/process_collector.h"

namespace tolm::metrics {
namespace {

struct DefaultSources {
  std::mutex mu;
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors;  // guarded by mu
};

// The process figures belong to the default registry on every node class, whatever listener
// or report reads it.
DefaultSources& defaultSources() {
  // The static is initialised once even if several threads arrive together, so the process
  // collector is added a single time.
  static auto* s = [] {
    auto* sources = new DefaultSources();  // lives for the whole process
    sources->collectors.push_back(processCollector());
    return sources;
  }();
  return *s;
}

// Compares values alone, position by position, so the labels of both series must already be sorted
// by name. With x="a",y="2" and x="b",y="1" the first pair decides, and a series whose values are
// a prefix of another's comes first.
bool labelValuesLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
                                      [](const auto& x, const auto& y) { return x.value < y.value; });
}

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    // Without a format argument this gives the shortest text that reads back as the same double:
    // 2.0 becomes "2" and 0.1 stays "0.1". Such a text fits well within 64 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

// Quotes are escaped for label values, which stand between quotes, and left alone in help texts.
// Line breaks are escaped in both, as one would end the line early.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// name{labels[,extra]} value
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<prometheus::ClientMetric::Label>& labels, std::string_view extraName,
                  std::string_view extraValue, double value) {
  out.append(name).append(suffix);
  // Braces are written if there is a label of either kind. A series with no labels becomes "name
  // value".
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out += ',';
      first = false;
      out.append(l.name).append("=\"");
      appendEscaped(out, l.value, true);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      // The extra value is added as it is, without escaping; the callers here pass formatted
      // numbers or "+Inf".
      out.append(extraName).append("=\"").append(extraValue).append("\"");
    }
    out += '}';
  }
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

std::string numberText(double v) {
  std::string s;
  appendNumber(s, v);
  return s;
}

std::string_view typeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Summary: return "summary";
    case prometheus::MetricType::Histogram: return "histogram";
    default: return "untyped";
  }
}

}  // namespace

prometheus::Registry& defaultRegistry() {
  // With this behaviour, registering a clashing family throws and does not quietly merge or add a
  // second one.
  static auto* registry = new prometheus::Registry(prometheus::Registry::InsertBehavior::Throw);  // lives for the whole process
  return *registry;
}

void addDefaultCollector(std::shared_ptr<const prometheus::Collectable> collector) {
  auto& s = defaultSources();
  std::lock_guard lock(s.mu);
  s.collectors.push_back(std::move(collector));
}

base::Result<std::vector<prometheus::MetricFamily>> gather(std::span<const prometheus::Collectable* const> sources) {
  std::vector<prometheus::MetricFamily> families;
  // An exception from one source ends the whole gathering as an error, and the families collected
  // so far are discarded.
  try {
    for (const auto* source : sources) {
      auto collected = source->Collect();
      std::move(collected.begin(), collected.end(), std::back_inserter(families));
    }
  } catch (const std::exception& e) {
    return base::fail(std::string("gathering metrics: ") + e.what());
  }
  // Done before the check for repeated names, so a family that is empty in one source and filled
  // in another is not a conflict.
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 1; i < families.size(); ++i) {
    // Sorting has put equal names next to each other, so comparing neighbours finds any
    // repetition. It is refused because a name may have just one HELP and TYPE block in the text.
    if (families[i].name == families[i - 1].name) {
      return base::fail("gathering metrics: family " + families[i].name + " is collected more than once");
    }
  }
  for (auto& family : families) {
    for (auto& metric : family.metric) {
      // Has to come before the series are sorted, since their comparison goes by label position.
      std::sort(metric.label.begin(), metric.label.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    // Stable, so series with equal label values keep the order in which they were collected.
    std::stable_sort(family.metric.begin(), family.metric.end(), labelValuesLess);
  }
  return families;
}

base::Result<std::vector<prometheus::MetricFamily>> gather(const prometheus::Collectable& source) {
  // The array of one converts to the span that the other overload takes. The source is borrowed
  // for the length of the call.
  const prometheus::Collectable* one[] = {&source};
  return gather(one);
}

base::Result<std::vector<prometheus::MetricFamily>> gatherDefault() {
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors;
  {
    auto& s = defaultSources();
    std::lock_guard lock(s.mu);
    // The list is copied under the lock and collected after it is released, so a slow collector
    // does not block registration. The shared pointers in the copy keep the collectors alive
    // meanwhile, and one added during a gathering is seen at the next.
    collectors = s.collectors;
  }
  std::vector<const prometheus::Collectable*> sources{&defaultRegistry()};
  for (const auto& c : collectors) sources.push_back(c.get());
  return gather(sources);
}

// Writes families and series in the order given, so sorted output needs a list that went through
// gather.
std::string writeText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out.append("# HELP ").append(f.name).append(" ");
    appendEscaped(out, f.help, false);
    out.append("\n# TYPE ").append(f.name).append(" ").append(typeName(f.type)).append("\n");
    for (const auto& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter: appendSample(out, f.name, "", m.label, "", "", m.counter.value); break;
        case prometheus::MetricType::Gauge: appendSample(out, f.name, "", m.label, "", "", m.gauge.value); break;
        case prometheus::MetricType::Summary:
          // Each quantile is a line of its own under the plain family name, followed by the sum
          // and the count.
          for (const auto& q : m.summary.quantile) {
            appendSample(out, f.name, "", m.label, "quantile", numberText(q.quantile), q.value);
          }
          appendSample(out, f.name, "_sum", m.label, "", "", m.summary.sample_sum);
          appendSample(out, f.name, "_count", m.label, "", "", static_cast<double>(m.summary.sample_count));
          break;
        case prometheus::MetricType::Histogram: {
          // The format needs a last bucket of "+Inf". If the histogram brings none, one is added
          // with the total count: a bucket up to 1 holding 3 of 5 samples gives le="1" 3 and then
          // le="+Inf" 5.
          bool infSeen = false;
          for (const auto& b : m.histogram.bucket) {
            infSeen = infSeen || std::isinf(b.upper_bound);
            appendSample(out, f.name, "_bucket", m.label, "le", numberText(b.upper_bound),
                         static_cast<double>(b.cumulative_count));
          }
          if (!infSeen) {
            appendSample(out, f.name, "_bucket", m.label, "le", "+Inf", static_cast<double>(m.histogram.sample_count));
          }
          appendSample(out, f.name, "_sum", m.label, "", "", m.histogram.sample_sum);
          appendSample(out, f.name, "_count", m.label, "", "", static_cast<double>(m.histogram.sample_count));
          break;
        }
        // Any other type is written as a single untyped value, matching the name given in the TYPE
        // line.
        default: appendSample(out, f.name, "", m.label, "", "", m.untyped.value); break;
      }
    }
  }
  return out;
}

base::Result<std::string> defaultExposition() {
  auto families = gatherDefault();
  if (!families) return std::unexpected(families.error());
  return writeText(*families);
}

}  // namespace tolm::metrics
