// The core instruments of the metrics subsystem as the storage side of the control plane feeds
// them: counters ("uploader_count", "function_call_count", "peer_selection_call_count", ...),
// summaries ("selected_peers_data_type_summary"), gauges ("queue_size") and counter reads.
//
// The metrics subsystem installs the instruments once it has registered them. Before that, and
// for a name it does not know, a call changes nothing and logs (at debug level) "metric not
// available " followed by the reason. Thread-safe: the installed set is replaced as a whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolm::p2p::storage {

using Labels = std::vector<std::string>;

struct CoreInstruments {
  // Each fails (with the reason) for a name or label count it does not know.
  std::function<base::Result<void>(std::string_view name, const Labels& labels)> counterInc;
  std::function<base::Result<void>(std::string_view name, const Labels& labels, double value)> summaryObserve;
  std::function<base::Result<void>(std::string_view name, const Labels& labels, double value)> gaugeSet;
  std::function<base::Result<double>(std::string_view name, const Labels& labels)> counterValue;
};
// Installs `instruments` (an empty set: none again).
void installCoreInstruments(CoreInstruments instruments);

void CounterInc(std::string_view name, const Labels& labels);
void SummaryObserve(std::string_view name, const Labels& labels, double value);
void GaugeSet(std::string_view name, const Labels& labels, double value);
// The counter's value; 0 when it is unknown.
double GetCounterValue(std::string_view name, const Labels& labels);

// Counts one call of `function` in "function_call_count": (function, succeeded, isRpcCall).
inline void countCall(std::string_view function, bool succeeded, bool fromRpc) {
  CounterInc("function_call_count", {std::string(function), succeeded ? "true" : "false", fromRpc ? "true" : "false"});
}

}  // namespace tolm::p2p::storage
