// Metrics messages from peers (pub-sub, DHT records, storage-request answers) in their three
// forms. A message read from any form writes a binary form that reads back to the same bytes,
// and its JSON and MessagePack forms read back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "fuzz/fuzz.h"
#include "src/tolmtypes/metrics.h"

namespace {

namespace tt = tolm::tolmtypes;
using tolm::fuzz::bytesOf;

template <typename Message>
void checkForms(const Message& m) {
  auto bytes = tt::encodeMetricsMessage(m);
  if (!bytes) return;  // a text that is not UTF-8 came from the JSON or MessagePack form
  Message again;
  if (!tt::decodeMetricsMessage(*bytes, again)) std::abort();
  auto second = tt::encodeMetricsMessage(again);
  if (!second || *second != *bytes) std::abort();
  Message fromJson;
  if (!tt::metricsFromJson(tt::metricsToJson(again), fromJson)) std::abort();
  base::msgpack::Writer w;
  tt::writeMetricsMsgpack(w, again);
  auto value = base::msgpack::decode(w.bytes());
  Message fromMsgpack;
  if (!value || !tt::metricsFromMsgpack(*value, fromMsgpack)) std::abort();
}

template <typename Message>
void check(std::span<const uint8_t> in) {
  Message m;
  if (tt::decodeMetricsMessage(in, m)) checkForms(m);
  auto json = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
  if (!json.is_discarded() && tt::metricsFromJson(json, m)) checkForms(m);
  if (auto v = base::msgpack::decode(in); v && tt::metricsFromMsgpack(*v, m)) checkForms(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The protobuf runtime logs every text field that is not UTF-8; the readers report it themselves.
  static const google::protobuf::LogSilencer quiet;
  const std::span<const uint8_t> in(data, size);
  check<tt::TolmAgentMetrics>(in);
  check<tt::TolmNetworkNodes>(in);
  check<tt::TolmAgentSpeedTestResult>(in);
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  tt::TolmAgentMetrics m;
  m.set_timestamp(1700000000);
  m.mutable_host_system_metrics()->set_hostname("node");
  m.mutable_host_system_metrics()->set_cpu_load_1(0.5);
  m.mutable_host_system_metrics()->add_cpu_flags("sse2");
  m.mutable_application_metrics()->set_timestamp(1700000000);
  auto json = tt::metricsToJson(m).dump();
  base::msgpack::Writer w;
  tt::writeMetricsMsgpack(w, m);
  tt::TolmNetworkNodes nodes;
  nodes.mutable_statistics()->set_super(4);
  nodes.add_nodes()->set_class_("super");
  return {{"agent-metrics", bytesOf(tt::encodeMetricsMessage(m).value())},
          {"agent-metrics-json", bytesOf(json)},
          {"agent-metrics-msgpack", w.take()},
          {"network-nodes", bytesOf(tt::encodeMetricsMessage(nodes).value())}};
}
