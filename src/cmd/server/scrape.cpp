/*
 * Turns the datastores' measured figures into Prometheus counter families and answers scrapes with
 * the text form of the default registry. The collector holds no state: it reads the samples afresh
 * on each gathering, so a scrape shows the figures of that moment once the collector has been
 * installed.
 */
#include "src/cmd/server/scrape.h"

#include <map>
#include <mutex>

#include "lib/base/log.h"
#include "lib/ipfs/datastore/stores.h"
#include "src/metrics/registry.h"

namespace tolm::cmd {
namespace {

std::string metricName(const std::string& figure) {
  std::string name = figure;
  for (char& c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) c = '_';
  }
  // A metric name may not begin with a digit, so "2q.get" becomes "_2q_get".
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') name.insert(0, "_");
  return name;
}

class DatastoreCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    // Figures whose names become equal are added up.
    std::map<std::string, std::pair<std::string, double>> byName;
    for (const auto& s : ipfs::ds::measuredSamples()) {
      auto& entry = byName[metricName(s.name)];
      // The help text keeps the first original spelling. If "a.b" and "a-b" both occur, they share
      // the family "a_b", with their values summed.
      if (entry.first.empty()) entry.first = s.name;
      entry.second += s.value;
    }
    std::vector<prometheus::MetricFamily> out;
    // The map is ordered by name, so the families come out sorted and without duplicates.
    for (const auto& [name, entry] : byName) {
      prometheus::MetricFamily f{name, "Datastore figure " + entry.first, prometheus::MetricType::Counter, {}};
      prometheus::ClientMetric m;
      m.counter.value = entry.second;
      f.metric.push_back(std::move(m));
      out.push_back(std::move(f));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<prometheus::Collectable> datastoreCollector() { return std::make_shared<DatastoreCollector>(); }

void installScrapeSources() {
  static std::once_flag once;
  std::call_once(once, [] {
    metrics::addDefaultCollector(datastoreCollector());
  });
}

void serveMetrics(http::ServerRequest&, http::ResponseWriter& w) {
  auto text = metrics::defaultExposition();
  // A gathering error is logged and also sent as the response body, so whoever runs the scrape can
  // see the reason.
  if (!text) {
    base::logger("agent:cmd").error(text.error());
    return w.send(500, "text/plain; charset=utf-8", text.error().text());
  }
  w.send(200, std::string(metrics::PrometheusTextContentType), *text);
}

}  // namespace tolm::cmd
