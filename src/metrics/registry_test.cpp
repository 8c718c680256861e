/*
 * Exercises the path from metric sources through gather and writeText to the exposed text,
 * checking order, refusals and exact output. Sources are local registries and hand-made
 * collectors, except in the one test that needs the process's default registry. The rendered text
 * is also read back with parseText, and the last test feeds that reader broken texts, so that its
 * acceptance of good text carries weight.
 */
#include "src/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/summary.h>

#include <cmath>

#include "src/metrics/testing/promtext.h"

namespace tolm::metrics {
namespace {

using ::testing::HasSubstr;

// A source whose Collect returns the same families at each call or throws, which lets a test stage
// a name clash or a failing source without a second registry.
class FixedCollector : public prometheus::Collectable {
 public:
  explicit FixedCollector(std::vector<prometheus::MetricFamily> f, bool fail = false) : families_(std::move(f)), fail_(fail) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    if (fail_) throw std::runtime_error("collector broke");
    return families_;
  }

 private:
  std::vector<prometheus::MetricFamily> families_;
  bool fail_;
};

// The family holds one series without labels, so gather does not drop it as empty.
prometheus::MetricFamily gaugeFamily(const std::string& name, double v) {
  prometheus::MetricFamily f{name, "help of " + name, prometheus::MetricType::Gauge, {}};
  prometheus::ClientMetric m;
  m.gauge.value = v;
  f.metric.push_back(m);
  return f;
}

TEST(Gather, SortsAcrossSourcesAndRefusesDuplicatesAndBrokenSources) {
  prometheus::Registry registry;
  auto& g = prometheus::BuildGauge().Name("m_gauge").Help("g").Register(registry);
  // In label-name order (a, b) the three series are (z, 2), (z, 1) and (a, 9). Sorted they become
  // (a, 9), (z, 1), (z, 2), so the values 1, 2, 3 come back as 3, 2, 1.
  g.Add({{"b", "2"}, {"a", "z"}}).Set(1);
  g.Add({{"b", "1"}, {"a", "z"}}).Set(2);
  g.Add({{"b", "9"}, {"a", "a"}}).Set(3);
  // Registered but without a series, so it must be dropped: three families are expected below, not
  // four.
  prometheus::BuildCounter().Name("unused").Help("no series").Register(registry);
  FixedCollector extra({gaugeFamily("a_first", 1), gaugeFamily("z_last", 2)});
  const prometheus::Collectable* sources[] = {&registry, &extra};
  auto families = gather(sources);
  ASSERT_TRUE(families) << families.error().text();
  ASSERT_EQ(families->size(), 3u);
  EXPECT_EQ((*families)[0].name, "a_first");
  EXPECT_EQ((*families)[1].name, "m_gauge");
  EXPECT_EQ((*families)[2].name, "z_last");
  // Series by their label values in label-name order: (a, b).
  const auto& series = (*families)[1].metric;
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].gauge.value, 3);
  EXPECT_EQ(series[1].gauge.value, 2);
  EXPECT_EQ(series[2].gauge.value, 1);
  EXPECT_EQ(series[0].label[0].name, "a");

  // The clash is by name alone; this family's help text differs from the registered one's.
  FixedCollector duplicate({gaugeFamily("m_gauge", 1)});
  const prometheus::Collectable* twice[] = {&registry, &duplicate};
  auto refused = gather(twice);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("family m_gauge is collected more than once"));

  // The exception must come back as an error that keeps its message, not escape from gather.
  FixedCollector broken({}, true);
  const prometheus::Collectable* withBroken[] = {&registry, &broken};
  auto failed = gather(withBroken);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), HasSubstr("collector broke"));
}

// A family registered here stays in the default registry after the test, so no other test in the
// program may use this name.
TEST(Gather, TheDefaultRegistryRefusesAKnownName) {
  auto& first = prometheus::BuildGauge().Name("registry_test_once").Help("x").Register(defaultRegistry());
  first.Add({}).Set(5);
  // Name and help are both identical to the first registration, and it must still throw.
  EXPECT_THROW(prometheus::BuildGauge().Name("registry_test_once").Help("x").Register(defaultRegistry()),
               std::invalid_argument);
  auto text = defaultExposition();
  ASSERT_TRUE(text);
  // The leading line feed ties the match to the start of a line, so the name inside the HELP or
  // TYPE line cannot satisfy it.
  EXPECT_THAT(*text, HasSubstr("\nregistry_test_once 5\n"));
}

TEST(WriteText, EveryKindInAFormAStrictReaderAccepts) {
  prometheus::Registry registry;
  // The help text holds a backslash and a line feed, the label value a double quote as well, which
  // is escaped in label values.
  prometheus::BuildCounter().Name("c_total").Help("a \\ help\nwith two lines").Register(registry)
      .Add({{"v", "quote \" backslash \\ newline \n end"}})
      .Increment(3);
  // A value of this size must be written with all its digits, not rounded or in exponent form.
  prometheus::BuildGauge().Name("g").Help("gauge").Register(registry).Add({}).Set(1700000000123);
  prometheus::BuildGauge().Name("g_inf").Help("inf").Register(registry).Add({}).Set(INFINITY);
  auto& s = prometheus::BuildSummary().Name("s").Help("summary").Register(registry);
  // Without quantiles a summary renders only its sum and count; the series after it has one
  // quantile, and its single observation 2 is the median.
  s.Add({{"f", "x"}}, prometheus::Summary::Quantiles{}).Observe(0.25);
  s.Add({{"f", "y"}}, prometheus::Summary::Quantiles{{0.5, 0.05}}).Observe(2);
  auto& h = prometheus::BuildHistogram().Name("h").Help("histogram").Register(registry);
  // 0.5 lies above the bound 0.1 and below 1. As buckets are cumulative, the counts are 0 for 0.1
  // and 1 for 1, 30 and +Inf.
  h.Add({{"f", "x"}}, prometheus::Histogram::BucketBoundaries{0.1, 1, 30}).Observe(0.5);
  auto families = gather(registry);
  ASSERT_TRUE(families);
  const std::string text = writeText(*families);
  EXPECT_THAT(text, HasSubstr("# HELP c_total a \\\\ help\\nwith two lines\n# TYPE c_total counter\n"
                              "c_total{v=\"quote \\\" backslash \\\\ newline \\n end\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("\ng 1700000000123\n"));
  EXPECT_THAT(text, HasSubstr("\ng_inf +Inf\n"));
  EXPECT_THAT(text, HasSubstr("s_sum{f=\"x\"} 0.25\ns_count{f=\"x\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("s{f=\"y\",quantile=\"0.5\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("h_bucket{f=\"x\",le=\"0.1\"} 0\nh_bucket{f=\"x\",le=\"1\"} 1\nh_bucket{f=\"x\",le=\"30\"} 1\n"
                              "h_bucket{f=\"x\",le=\"+Inf\"} 1\nh_sum{f=\"x\"} 0.5\nh_count{f=\"x\"} 1\n"));
  auto parsed = testing::parseText(text);
  ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << text;
  // The families are c_total, g, g_inf, h and s in name order, so index 0 below is the counter.
  ASSERT_EQ(parsed->size(), 5u);
  EXPECT_EQ((*parsed)[0].help, "a \\ help\nwith two lines");
  EXPECT_EQ((*parsed)[0].samples[0].label("v"), "quote \" backslash \\ newline \n end");
}

// The reader used on the agent's answers must itself refuse what is broken.
TEST(StrictReader, RefusesBrokenTexts) {
  // Each pair is a text and a fragment its error must contain, so a text refused for a different
  // reason fails the test too.
  const std::pair<const char*, const char*> cases[] = {
      {"# TYPE a gauge\na 1", "line feed"},
      {"# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n", "appears twice"},
      {"# TYPE a gauge\na 1\n# TYPE a gauge\n", "TYPE after the samples"},
      {"# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n", "twice"},
      {"# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n", "label x twice"},
      {"# TYPE a gauge\na{x=\"\\t\"} 1\n", "bad escape"},
      {"# TYPE a gauge\na one\n", "bad value"},
      {"# TYPE a summary\na 1\n", "summary sample without quantile"},
      {"# TYPE a histogram\na_bucket 1\n", "bucket without le"},
      {"# TYPE a histogram\na_bucket{le=\"1\"} 1\na_count 1\n", "no +Inf bucket"},
      {"# TYPE a histogram\na_bucket{le=\"1\"} 2\na_bucket{le=\"+Inf\"} 1\na_count 1\n", "out of order"},
      {"# HELP a bad \\t escape\n", "bad escape in HELP"},
      {"# TYPE 1a gauge\n", "bad metric name"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = testing::parseText(text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(error));
  }
}

}  // namespace
}  // namespace tolm::metrics
