/*
 * Exercises the instruments end to end: it records through the free functions, gathers the
 * registry, writes the Prometheus text and parses it back, so assertions see what a scrape would.
 * The tests use the fixture's own registry, except the one on double registration, which uses the
 * default registry in a child process. The installed record is process-wide and is therefore
 * cleared around each test. Log output is captured to check the wording and level of refusals, and
 * one test records from many threads while the installation takes place.
 */
#include "src/metrics/instruments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/metrics/process_collector.h"
#include "src/metrics/registry.h"
#include "src/metrics/testing/log_capture.h"
#include "src/metrics/testing/promtext.h"
#include "src/metrics/testing/promtool.h"
#include "src/metrics/timing.h"

namespace tolm::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The core instruments on a registry of the test's own, installed as CoreMetrics.
class InstrumentsTest : public ::testing::Test {
 protected:
  // An installed record left by another test in the process would make the checks on calls before
  // the installation fail.
  void SetUp() override { resetCoreMetricsForTesting(); }
  // The installed record points at families of registry_, which dies with the fixture, so it must
  // be withdrawn first.
  void TearDown() override { resetCoreMetricsForTesting(); }
  void install() { installCoreMetrics(RegisterPrometheusMetrics(registry_)); }
  std::vector<testing::Family> families() {
    auto gathered = gather(registry_);
    EXPECT_TRUE(gathered);
    // The round trip through text lets the tests compare the exposed form, including which
    // families are left out because they have no series.
    auto parsed = testing::parseText(writeText(*gathered));
    EXPECT_TRUE(parsed) << parsed.error().text();
    return parsed ? *parsed : std::vector<testing::Family>{};
  }
  const testing::Family* family(const std::string& name) {
    // The result points into families_, which this line replaces: a pointer from an earlier call
    // is no longer valid, and samples calls this too.
    families_ = families();
    for (const auto& f : families_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  // The samples of `name` as "label=value,...|value".
  std::vector<std::string> samples(const std::string& family, const std::string& sampleName) {
    std::vector<std::string> out;
    const testing::Family* f = this->family(family);
    if (!f) return out;
    for (const auto& s : f->samples) {
      // One family can hold samples of several names: a summary has one ending in _sum and one
      // ending in _count.
      if (s.name != sampleName) continue;
      std::string line;
      for (const auto& [n, v] : s.labels) line += n + "=" + v + ",";
      // The cast cuts the fraction, so 0.25 would read "|0"; compare whole figures only. A sample
      // of 7 with queue_name "cid_to_pin" gives "queue_name=cid_to_pin,|7".
      out.push_back(line + "|" + std::to_string(static_cast<int64_t>(s.value)));
    }
    return out;
  }

  // Throw makes a repeated family name an exception, which registerOn turns into its fatal line,
  // instead of merging the families.
  prometheus::Registry registry_{prometheus::Registry::InsertBehavior::Throw};
  std::vector<testing::Family> families_;
};

TEST_F(InstrumentsTest, TwelveDefinitionsWithTheirHelpLabelsAndKinds) {
  PrometheusMetrics m = RegisterPrometheusMetrics(registry_);
  EXPECT_EQ(m.counters.size(), 8u);
  EXPECT_EQ(m.gauges.size(), 1u);
  EXPECT_EQ(m.summaries.size(), 2u);
  EXPECT_EQ(m.histograms.size(), 1u);
  EXPECT_EQ(m.metrics.size(), 13u);  // the twelve and the empty name
  EXPECT_THAT(m.counters.at("function_call_count").labelNames(),
              ElementsAre("function", "has_succeeded_counter", "is_rpc_call"));
  EXPECT_THAT(m.counters.at("garbage_collection_count").labelNames(), ElementsAre("counter_type", "bucket", "add_or_del"));
  EXPECT_THAT(m.counters.at("uploader_count").labelNames(), ElementsAre("function", "proxy", "return"));
  EXPECT_THAT(m.summaries.at("function_summary").labelNames(), ElementsAre("function", "is_rpc_call"));
  EXPECT_EQ(m.counters.at("function_call_count").name(), "tolm_agent_core_function_call_count");

  const auto& bounds = m.histograms.at("function_histogram").bounds;
  ASSERT_EQ(bounds.size(), 5u);
  const double expected[] = {0.1, 0.4162, 1.7321, 7.2084, 30};
  // The expected figures are rounded to four decimals, an error of at most 0.00005, within the
  // tolerance.
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(bounds[i], expected[i], 1e-4) << i;

  // Nothing fed: no family has a series, so none is exposed.
  EXPECT_TRUE(families().empty());

  installCoreMetrics(std::move(m));
  CounterInc("function_call_count", {"storage.CreateUploadHandler", "true", ""});
  GaugeSet("queue_size", {"cid_to_pin"}, 3);
  // 12 and then 4 go into one series: sum 16, count 2, as checked below.
  SummaryObserve("selected_peers_data_type_summary", {"shard"}, 12);
  SummaryObserve("selected_peers_data_type_summary", {"shard"}, 4);
  CounterInc("peer_selection_call_count", {"LegacySelectPeers_SUCCESS"});
  CounterInc("streams_memory_count", {"alloc"});
  CounterInc("garbage_collection_count", {"cid_per_bucket", "3", "add"});
  // No known fragment occurs in this text, so it is counted as "other error".
  CounterInc("garbage_collection_errors_count", {"disk full"});
  CounterInc("uploader_count", {"uploader::StreamObjects", "false", "success"});
  CounterInc("queue_enqueue_count", {"cid_to_pin"});
  CounterInc("queue_dequeue_count", {"cid_to_pin"});
  { FunctionTiming timing("p2p.SelectPeers"); }

  struct Expected {
    std::string name, type, help;
  };
  const Expected all[] = {
      {"tolm_agent_core_function_call_count", "counter", "Amount of times function has been called"},
      {"tolm_agent_core_function_summary", "summary", "A summary of calls to functions"},
      {"tolm_agent_core_garbage_collection_count", "counter", "Counter related to garbage collection monitoring"},
      {"tolm_agent_core_garbage_collection_errors_count", "counter", "Counter related to garbage collection monitoring"},
      {"tolm_agent_core_peer_selection_call_count", "counter",
       "Enumerate the different function calls paths taken for peer selection"},
      {"tolm_agent_core_queue_dequeue_count", "counter",
       "The cumulated count of elements effectively received from the queue"},
      {"tolm_agent_core_queue_enqueue_count", "counter", "The cumulated count of elements sent to the queue"},
      {"tolm_agent_core_queue_size", "gauge", "The number of elements currently in the queue"},
      {"tolm_agent_core_selected_peers_data_type_summary", "summary",
       "Summary of the selected peers data type responsability during a peer selection"},
      {"tolm_agent_core_streams_memory_count", "counter",
       "Enumerate the different function calls paths taken for peer selection"},
      {"tolm_agent_core_uploader_count", "counter", "Counter related to uploaders"},
  };
  const auto got = families();
  ASSERT_EQ(got.size(), std::size(all));  // every one but the histogram, in name order
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, all[i].name);
    EXPECT_EQ(got[i].type, all[i].type) << all[i].name;
    EXPECT_EQ(got[i].help, all[i].help) << all[i].name;
  }
  // Summaries without objectives: only their sum and count.
  EXPECT_THAT(samples("tolm_agent_core_selected_peers_data_type_summary", "tolm_agent_core_selected_peers_data_type_summary_sum"),
              ElementsAre("data_type=shard,|16"));
  EXPECT_THAT(samples("tolm_agent_core_selected_peers_data_type_summary",
                      "tolm_agent_core_selected_peers_data_type_summary_count"),
              ElementsAre("data_type=shard,|2"));
  EXPECT_TRUE(samples("tolm_agent_core_selected_peers_data_type_summary", "tolm_agent_core_selected_peers_data_type_summary")
                  .empty());
  // The one observation comes from the FunctionTiming block, whose object is destroyed before the
  // gathering.
  EXPECT_THAT(samples("tolm_agent_core_function_summary", "tolm_agent_core_function_summary_count"),
              ElementsAre("function=p2p.SelectPeers,is_rpc_call=,|1"));
  EXPECT_EQ(family("tolm_agent_core_function_histogram"), nullptr);
}

// The level of the first log line holding `text` ("" when none does).
std::string levelOf(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  // Begins after the last newline before the match, or at 0 on the first line of the log.
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const size_t tab = log.find('\t', start);
  // The level is the text between the first two tabs of the line. Without a first tab, tab + 1
  // wraps to 0, which does no harm because npos is tested before the substring is taken.
  const size_t end = log.find('\t', tab + 1);
  return tab == std::string::npos || end == std::string::npos ? "" : log.substr(tab + 1, end - tab - 1);
}

TEST_F(InstrumentsTest, BeforeInstallationEveryOperationOnlyLogs) {
  testing::LogCapture log;
  CounterInc("function_call_count", {"f", "true"});
  GaugeSet("queue_size", {"cid_to_pin"}, 1);
  SummaryObserve("function_summary", {"f", ""}, 1);
  EXPECT_FALSE(NewTimerFunctionSummary("p2p.SelectPeers"));
  ClockAndTimer t = NewClockStartAndNewTimerFunctionSummary("ipfs.putBlock");
  EXPECT_EQ(t.clock.Label, "ipfs.putBlock");  // the clock is made all the same
  EXPECT_FALSE(t.timer);
  // Each count is 1 although the two timer calls miss the same summary: their line begins with
  // other words.
  EXPECT_EQ(log.count("metric not available no counter found with name function_call_count"), 1);
  EXPECT_EQ(log.count("metric not available no gauge found with name queue_size"), 1);
  EXPECT_EQ(log.count("metric not available no summary found with name function_summary"), 1);
  // Before the installation these are a start's ordering, not errors.
  for (const char* line : {"no counter found with name function_call_count", "no gauge found with name queue_size",
                           "no summary found with name function_summary\n"}) {
    // levelOf reads the first match. SummaryObserve ran before the timers, whose lines end with
    // the same words but are errors, so moving it after them would break this check.
    EXPECT_EQ(levelOf(log.text(), line), "DEBUG") << line;
  }
  EXPECT_EQ(log.count("NewTimerFunctionSummary functionName:p2p.SelectPeers err:no summary found with name "
                      "function_summary"),
            1);
  EXPECT_EQ(log.count("NewTimerFunctionSummary functionName:ipfs.putBlock err:"), 1);
  PrometheusMetrics none;
  EXPECT_EQ(none.GetCounterValue("streams_memory_count", {"alloc"}), 0);

  // The same calls after the installation record.
  install();
  CounterInc("function_call_count", {"f", "true"});
  GaugeSet("queue_size", {"cid_to_pin"}, 7);
  // Reading pads nothing: the third, empty value that CounterInc added has to be given here.
  EXPECT_EQ(CoreMetrics()->GetCounterValue("function_call_count", {"f", "true", ""}), 1);
  EXPECT_THAT(samples("tolm_agent_core_queue_size", "tolm_agent_core_queue_size"), ElementsAre("queue_name=cid_to_pin,|7"));
  EXPECT_EQ(log.count("metric not available"), 3);
}

TEST_F(InstrumentsTest, LabelValuesFollowTheDeclaredNames) {
  install();
  testing::LogCapture log;
  // The call counter always takes three values: padded with "" or cut.
  CounterInc("function_call_count", {"storage.newUploadWorker", "false"});
  // Cut to three values, this call lands in the series of the call above, which therefore reaches
  // 2.
  CounterInc("function_call_count", {"storage.newUploadWorker", "false", "", "extra"});
  CounterInc("function_call_count", {});
  EXPECT_THAT(samples("tolm_agent_core_function_call_count", "tolm_agent_core_function_call_count"),
              ElementsAre("function=,has_succeeded_counter=,is_rpc_call=,|1",
                          "function=storage.newUploadWorker,has_succeeded_counter=false,is_rpc_call=,|2"));
  // Other instruments take exactly their number of values.
  CounterInc("uploader_count", {"uploader::StreamObjects", "true"});
  SummaryObserve("function_summary", {"f"}, 1);
  GaugeSet("queue_size", {"cid_to_pin", "x"}, 1);
  EXPECT_EQ(family("tolm_agent_core_uploader_count"), nullptr);
  EXPECT_EQ(family("tolm_agent_core_function_summary"), nullptr);
  EXPECT_EQ(family("tolm_agent_core_queue_size"), nullptr);
  EXPECT_EQ(log.count("tolm_agent_core_uploader_count: 2 label values for the 3 label names"), 1);
  // One line for each mismatch: 2 values for 3 names, 1 for 2 and 2 for 1.
  EXPECT_EQ(log.count("label values for the"), 3);
  // A name that is not among the twelve.
  CounterInc("no_such_counter", {"x"});
  GaugeSet("function_call_count", {"x"}, 1);  // a counter, not a gauge
  EXPECT_EQ(log.count("metric not available no counter found with name no_such_counter"), 1);
  EXPECT_EQ(log.count("metric not available no gauge found with name function_call_count"), 1);
  // Once installed, an unknown name is an error.
  EXPECT_EQ(levelOf(log.text(), "no counter found with name no_such_counter"), "ERROR");
}

TEST_F(InstrumentsTest, CounterValuesAndTheZeroSeriesTheyLeave) {
  install();
  testing::LogCapture log;
  CounterInc("streams_memory_count", {"alloc"});
  CounterInc("streams_memory_count", {"alloc"});
  const PrometheusMetrics* core = CoreMetrics();
  EXPECT_EQ(core->GetCounterValue("streams_memory_count", {"alloc"}), 2);
  // Asking for an unseen label value creates its series, hence the "dealloc" line with 0 in the
  // next check.
  EXPECT_EQ(core->GetCounterValue("streams_memory_count", {"dealloc"}), 0);
  EXPECT_THAT(samples("tolm_agent_core_streams_memory_count", "tolm_agent_core_streams_memory_count"),
              ElementsAre("memory=alloc,|2", "memory=dealloc,|0"));
  // Only counters are searched, so a gauge's name counts as unknown and no series is made.
  EXPECT_EQ(core->GetCounterValue("queue_size", {"cid_to_pin"}), 0);  // a gauge
  EXPECT_EQ(log.count("no counter found with name queue_size"), 1);
}

// Error texts name blocks, files and peers: every failing shard of a full disk would add a series
// to the scrape and to every event. The two error-labelled counters take their values from a
// fixed set, and the full text goes to the log.
TEST_F(InstrumentsTest, ErrorLabelsTakeTheirKindAndTheTextGoesToTheLog) {
  install();
  testing::LogCapture log;
  struct Case {
    std::string text;
    std::string uploaderReturn;
    std::string gcMessage;
  };
  // Each text is checked for both counters: an uploader outcome such as "success" is kept by one
  // and becomes "other error" for the other, which looks for causes only.
  const Case cases[] = {
      {"success", "success", "other error"},
      {"fail cannot write stream", "fail cannot write stream", "other error"},
      {"write /data/tmpStorage/bafkreia1: No space left on device", "no space left on device", "no space left on device"},
      {"write /data/tmpStorage/bafkreia2: No space left on device", "no space left on device", "no space left on device"},
      {"open /data/tmpStorage/bafkreia3: permission denied", "permission denied", "permission denied"},
      {"database or disk is full", "no space left on device", "no space left on device"},
      {"peer 12D3KooWabc: context deadline exceeded", "deadline exceeded", "deadline exceeded"},
      {"the reference store is not open", "reference store not open", "reference store not open"},
      {"shard bafkreia4 refused by 12D3KooWxyz", "other error", "other error"},
      {"shard bafkreia5 refused by 12D3KooWxyz", "other error", "other error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploaderOutcome(c.text), c.uploaderReturn) << c.text;
    EXPECT_EQ(errorKind(c.text), c.gcMessage) << c.text;
    CounterInc("uploader_count", {"uploader::StreamObjects", "false", c.text});
    CounterInc("garbage_collection_errors_count", {c.text});
  }
  // The ten texts collapse into seven series; the two full-disk writes and the full database share
  // one with 3.
  EXPECT_THAT(samples("tolm_agent_core_uploader_count", "tolm_agent_core_uploader_count"),
              ElementsAre("function=uploader::StreamObjects,proxy=false,return=deadline exceeded,|1",
                          "function=uploader::StreamObjects,proxy=false,return=fail cannot write stream,|1",
                          "function=uploader::StreamObjects,proxy=false,return=no space left on device,|3",
                          "function=uploader::StreamObjects,proxy=false,return=other error,|2",
                          "function=uploader::StreamObjects,proxy=false,return=permission denied,|1",
                          "function=uploader::StreamObjects,proxy=false,return=reference store not open,|1",
                          "function=uploader::StreamObjects,proxy=false,return=success,|1"));
  // Four texts end as "other error" here: the two uploader outcomes and the two refused shards.
  EXPECT_THAT(samples("tolm_agent_core_garbage_collection_errors_count", "tolm_agent_core_garbage_collection_errors_count"),
              ElementsAre("message=deadline exceeded,|1", "message=no space left on device,|3",
                          "message=other error,|4", "message=permission denied,|1",
                          "message=reference store not open,|1"));
  // The texts themselves are in the log, not in the scrape.
  EXPECT_EQ(log.count("write /data/tmpStorage/bafkreia1: No space left on device"), 2);
  EXPECT_EQ(log.count("shard bafkreia5 refused by 12D3KooWxyz"), 2);
  EXPECT_EQ(log.count("tolm_agent_core_uploader_count return=\"other error\": shard bafkreia4"), 1);
  // Ten texts less the two fixed outcomes make 8 log lines.
  EXPECT_EQ(log.count("tolm_agent_core_uploader_count return="), 8);  // the fixed outcomes are not logged
}

// What a node exposes and sends (the core instruments fed with awkward texts, the process
// figures) as Prometheus's own checker reads it: names the network keeps may draw its naming
// findings, the text never an error.
TEST_F(InstrumentsTest, PromtoolAcceptsTheFedInstrumentsAndTheProcessFigures) {
  if (!testing::findPromtool()) GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
  install();
  CounterInc("function_call_count", {"storage.CreateUploadHandler", "true"});
  // Quote, backslash and newline would need escaping in the text format, but the label gets only
  // the kind; the raw text goes to the log.
  CounterInc("uploader_count", {"uploader::StreamObjects", "false", "write \"/a\\b\"\n: No space left on device"});
  // 0xff is no valid UTF-8 on its own; the search for fragments must get past it and give "other
  // error".
  CounterInc("garbage_collection_errors_count", {"bad \xff byte"});
  GaugeSet("queue_size", {"cid_to_pin"}, 3);
  SummaryObserve("function_summary", {"p2p.SelectPeers", ""}, 0.25);
  auto process = processCollector();
  // process must stay alive until gather returns, since the array holds a plain pointer to its
  // collector.
  const prometheus::Collectable* sources[] = {&registry_, process.get()};
  auto gathered = gather(sources);
  ASSERT_TRUE(gathered) << gathered.error().text();
  const std::string text = writeText(*gathered);
  auto check = testing::promtoolCheckMetrics(text);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->accepted()) << "exit code " << check->exitCode << "\n" << check->output << "\n" << text;
  EXPECT_THAT(check->output, ::testing::Not(HasSubstr("error while linting")));
}

TEST_F(InstrumentsTest, RefusedDefinitionsAreSkippedWithTheirLine) {
  testing::LogCapture log;
  PrometheusMetrics m;
  // Refused because a new record starts with the empty name taken.
  m.addMetric({MetricType::Counter, "", "empty name", {}, {}});
  m.addMetric({MetricType::Counter, "twice", "first", {"a"}, {}});
  // Another kind does not help: names are unique across counters, gauges, summaries and
  // histograms.
  m.addMetric({MetricType::Gauge, "twice", "second", {"a"}, {}});
  // MetricType has uint8_t as its fixed underlying type, so holding 7 is well defined; addMetric
  // refuses it before it can index past the four lists.
  m.addMetric({static_cast<MetricType>(7), "odd", "unknown type", {}, {}});
  m.registerOn(registry_);
  EXPECT_EQ(m.counters.size(), 1u);
  EXPECT_TRUE(m.gauges.empty());
  // The empty name and the second "twice"; the next line counts the latter alone.
  EXPECT_EQ(log.count(" already exist in prometheus metric"), 2);
  EXPECT_EQ(log.count("twice already exist in prometheus metric"), 1);
  EXPECT_EQ(log.count("unknown metric type 7"), 1);
}

TEST_F(InstrumentsTest, ASecondRegistrationEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child rather than continuing from a
  // bare fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both registrations run in the child, so the default registry of this process gets no families
  // from them. "function_call_count" is the first definition created, hence the first name
  // refused.
  EXPECT_EXIT(
      {
        installCoreMetrics(RegisterPrometheusMetrics());
        RegisterPrometheusMetrics();
      },
      ::testing::ExitedWithCode(1), "Family name already exists: tolm_agent_core_function_call_count");
}

TEST_F(InstrumentsTest, ManyThreadsRecordWhileTheInstallationHappens) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::atomic<bool> go{false};
  std::atomic<int> afterInstall{0};
  std::atomic<bool> installed{false};
  // Declared after the atomics, so the threads are joined before the variables they refer to go
  // away, even on an early exit.
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        // Read before the call: only a call that certainly starts after the installation is
        // counted, which makes afterInstall a lower bound.
        const bool before = installed.load();
        CounterInc("uploader_count", {"f", "false", "success"});
        if (before) ++afterInstall;
      }
    });
  }
  {
    testing::LogCapture quiet;  // the calls before the installation log
    go = true;
    install();
    installed = true;
    // Destroying the jthreads joins them, so the capture outlives their last log line and the
    // total is final when it is read.
    threads.clear();
  }
  // Every call made once the installation was visible counted; none counted twice.
  const double value = CoreMetrics()->GetCounterValue("uploader_count", {"f", "false", "success"});
  // A call may begin before installed is set and still find the record; it is in value but not in
  // afterInstall, so equality cannot be expected.
  EXPECT_GE(value, afterInstall.load());
  EXPECT_LE(value, kThreads * kCalls);
}

}  // namespace
}  // namespace tolm::metrics
