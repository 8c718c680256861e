/*
 * Turns resource manager trace events into series of the default registry. An event's name is
 * first reduced to a scope, which drops the scopes not exposed, and its type then selects the
 * family to update. Gauges are set to the totals the event carries rather than adjusted by a
 * difference, so they do not drift if an event is missed; only the counter of refusals adds up.
 */
#include "src/metrics/resource_manager.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "src/metrics/registry.h"

namespace tolm::metrics {
namespace {

class StatsReporter final : public ::p2p::rcmgr::TraceReporter {
 public:
  // Registering throws when the default registry already holds one of these names, so a process
  // can construct this class only once.
  StatsReporter()
      : conns_(prometheus::BuildGauge()
                   .Name("libp2p_rcmgr_connections")
                   .Help("Number of Connections")
                   .Register(defaultRegistry())),
        streams_(prometheus::BuildGauge().Name("libp2p_rcmgr_streams").Help("Number of Streams").Register(defaultRegistry())),
        memory_(prometheus::BuildGauge()
                    .Name("libp2p_rcmgr_memory")
                    .Help("Amount of memory reserved as reported to the Resource Manager")
                    .Register(defaultRegistry())),
        fds_(prometheus::BuildGauge().Name("libp2p_rcmgr_fds").Help("Number of file descriptors reserved as reported to the Resource Manager").Register(defaultRegistry())),
        blocked_(prometheus::BuildCounter()
                     .Name("libp2p_rcmgr_blocked_resources")
                     .Help("Number of blocked resources")
                     .Register(defaultRegistry())) {}

  void consumeEvent(const ::p2p::rcmgr::TraceEvt& evt) override {
    std::string scope, protocol;
    if (!classify(evt.name, scope, protocol)) return;
    const std::string& t = evt.type;
    if (t == "add_conn" || t == "remove_conn") {
      // These two families have no protocol label. Without this check the protocols would
      // overwrite each other in the single series with scope "protocol".
      if (protocol.empty()) {
        conns_.Add({{"dir", "inbound"}, {"scope", scope}}).Set(double(evt.connsIn));
        conns_.Add({{"dir", "outbound"}, {"scope", scope}}).Set(double(evt.connsOut));
        fds_.Add({{"scope", scope}}).Set(double(evt.fd));
      }
    } else if (t == "add_stream" || t == "remove_stream") {
      streams_.Add({{"dir", "inbound"}, {"scope", scope}, {"protocol", protocol}}).Set(double(evt.streamsIn));
      streams_.Add({{"dir", "outbound"}, {"scope", scope}, {"protocol", protocol}}).Set(double(evt.streamsOut));
    } else if (t == "reserve_memory" || t == "release_memory") {
      memory_.Add({{"scope", scope}, {"protocol", protocol}}).Set(double(evt.memory));
    } else if (t == "block_add_conn") {
      // A refused connection carries its direction in the delta: a positive deltaIn means inbound,
      // anything else counts as outbound.
      blocked_.Add({{"dir", evt.deltaIn > 0 ? "inbound" : "outbound"}, {"scope", scope}, {"resource", "connection"}}).Increment();
    } else if (t == "block_add_stream") {
      blocked_.Add({{"dir", evt.deltaIn > 0 ? "inbound" : "outbound"}, {"scope", scope}, {"resource", "stream"}}).Increment();
    } else if (t == "block_reserve_memory") {
      // Memory has no direction; the empty label keeps the same label names across the family.
      blocked_.Add({{"dir", ""}, {"scope", scope}, {"resource", "memory"}}).Increment();
    }
  }

 private:
  // The scope label of a scope name; peer, connection, stream and span scopes are not exposed
  // (one series per peer or connection would grow without bound).
  static bool classify(const std::string& name, std::string& scope, std::string& protocol) {
    if (name == "system" || name == "transient") {
      scope = name;
      return true;
    }
    // Must precede the prefix tests: a name such as "protocol:x.peer:y" starts with "protocol:"
    // but belongs to one peer.
    if (name.find(".peer:") != std::string::npos || name.find(".span-") != std::string::npos) return false;
    if (name.starts_with("protocol:")) {
      scope = "protocol";
      // 9 is the length of "protocol:", so "protocol:/x/1" gives "/x/1".
      protocol = name.substr(9);
      return true;
    }
    // protocol stays empty here, so service events pass the check in the connection branch.
    if (name.starts_with("service:")) {
      scope = "service";
      return true;
    }
    return false;
  }

  prometheus::Family<prometheus::Gauge>& conns_;
  prometheus::Family<prometheus::Gauge>& streams_;
  prometheus::Family<prometheus::Gauge>& memory_;
  prometheus::Family<prometheus::Gauge>& fds_;
  prometheus::Family<prometheus::Counter>& blocked_;
};

}  // namespace

std::shared_ptr<::p2p::rcmgr::TraceReporter> ResourceManagerStatsReporter() {
  // The pointer is never deleted, so the reporter stays valid even while other static objects are
  // destroyed at exit.
  static auto* reporter = new std::shared_ptr<StatsReporter>(std::make_shared<StatsReporter>());  // registered once
  return *reporter;
}

}  // namespace tolm::metrics
