/*
 * Turns a metrics snapshot into Prometheus gauges and answers a metrics request in one of three
 * forms. The registry is built from the kFamilies table and from the fields of the
 * resource-manager message, with values and labels read by field name through protobuf reflection.
 * answerNodeMetrics builds a fresh registry for the text and "json" forms, gathers it and reports
 * a failed gathering as a 500 answer; "json-original" skips the registry and dumps the snapshot
 * itself. No metrics are kept between calls.
 */
#include "src/metrics/exposition/exposition.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <cmath>

#include "lib/base/log.h"

namespace tolm::metrics {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

base::Logger& log() { return base::logger("agent:metrics"); }

// The message of the snapshot that a family is read from; it also decides the name prefix and the
// labels. ResourceManager has no row in kFamilies, since its families come from the message's own
// descriptor.
enum class Part { Snapshot, Host, SpeedTest, Application, ResourceManager };

// The prefixes nest as the messages do: the speed test lies inside the host part, so its "latency"
// family gets the host prefix, then the speed test's own piece, then the suffix. Changing a prefix
// renames all series of that part for whoever queries them.
constexpr std::string_view kSnapshotPrefix = "tolm_agent_metrics_";
constexpr std::string_view kHostPrefix = "tolm_agent_metrics_tolm_agent_host_system_metrics_";
constexpr std::string_view kSpeedTestPrefix =
    "tolm_agent_metrics_tolm_agent_host_system_metrics_tolm_agent_speed_test_result_";
constexpr std::string_view kApplicationPrefix = "tolm_agent_metrics_tolm_agent_application_metrics_";
constexpr std::string_view kResourceManagerPrefix =
    "tolm_agent_metrics_tolm_agent_application_metrics_tolm_agent_resource_manager_metrics_";

// One family of a labelled part (or the snapshot's own time stamp): the name's suffix, the field
// of the part it is set from, the help text.
struct FamilySpec {
  Part part;
  // Usually the same as `field`, but kept apart from it: the family ending in
  // "available_usage_data_location_directory_space" is set from the field
  // "usage_data_location_directory_space".
  std::string_view suffix;
  // Must name a numeric field of the part's message. The compiler cannot check this; a wrong name
  // throws when a registry is built from a snapshot that has the part.
  std::string_view field;
  std::string_view help;
};

// A row registers its family even when the snapshot lacks the part; the family then has no series.
// Prefix and suffix together must be unique, because the registry is created to throw on a
// repeated name.
constexpr FamilySpec kFamilies[] = {
    {Part::Snapshot, "timestamp", "timestamp",
     "Unix timestamp in millisecond of the internal TolmAgentMetrics instanciated struct"},

    {Part::Host, "timestamp", "timestamp",
     "Unix timestamp in millisecond of the internal TolmAgentMetrics.TolmAgenthostSystemMetrics instanciated struct"},
    {Part::Host, "cpu_total", "cpu_total", "Total number of CPUs"},
    {Part::Host, "cpu_average_frequency", "cpu_average_frequency", "Average frequency of the PUs on the host system (in Mhz)"},
    {Part::Host, "cpu_average_cache_size", "cpu_average_cache_size",
     "Average cache size of the CPUs for the host system (in kibibyte)"},
    {Part::Host, "cpu_load_1", "cpu_load_1", "CPU load in the last minute"},
    {Part::Host, "cpu_load_5", "cpu_load_5", "CPU load in the last 5 minutes"},
    {Part::Host, "cpu_load_15", "cpu_load_15", "CPU load in the last 15 minutes"},
    {Part::Host, "uptime", "uptime", "Host system uptime"},
    {Part::Host, "memory_total", "memory_total", "Total memory (bytes)"},
    {Part::Host, "memory_used", "memory_used", "Used memory (bytes)"},
    {Part::Host, "memory_available", "memory_available", "Available memory (bytes)"},
    {Part::Host, "memory_usage", "memory_usage", "Memory usage (%)"},

    {Part::SpeedTest, "timestamp", "timestamp",
     "Unix timestamp in millisecond of the internal "
     "TolmAgentMetrics.TolmAgentHostSystemMetrics.TolmAgentSpeedTestResult instanciated struct"},
    {Part::SpeedTest, "server_distance_from_client", "server_distance_from_client", "Distance between client and server"},
    {Part::SpeedTest, "latency", "latency", "Latency in ms with the server which was used for the speed test"},
    {Part::SpeedTest, "max_latency", "max_latency", "Max latency in ms with the server which was used for the speed test"},
    {Part::SpeedTest, "min_latency", "min_latency", "Min latency in ms with the server which was used for the speed test"},
    {Part::SpeedTest, "jitter", "jitter", "Jitter in ms with the server which was used for the speed test"},
    {Part::SpeedTest, "download_speed", "download_speed", "Measured download speed"},
    {Part::SpeedTest, "upload_speed", "upload_speed", "Measured upload speed"},

    {Part::Application, "timestamp", "timestamp",
     "Unix timestamp in millisecond of the internal TolmAgentMetrics.TolmAgentapplicationMetrics instanciated struct"},
    {Part::Application, "claimed_contributed_space", "claimed_contributed_space", "Claimed contributed space in bytes"},
    {Part::Application, "claimed_effective_contributed_space", "claimed_effective_contributed_space",
     "Claimed effective contributed space in bytes"},
    {Part::Application, "claimed_available_contributed_space", "claimed_available_contributed_space",
     "Claimed available contributed space in bytes"},
    {Part::Application, "claimed_usage_contributed_space", "claimed_usage_contributed_space",
     "Claimed usage contributed space in %"},
    {Part::Application, "total_data_location_directory_space", "total_data_location_directory_space",
     "Data location directory total space"},
    {Part::Application, "used_data_location_directory_space", "used_data_location_directory_space",
     "Data location directory used space"},
    {Part::Application, "available_data_location_directory_space", "available_data_location_directory_space",
     "Data location directory available space"},
    {Part::Application, "available_usage_data_location_directory_space", "usage_data_location_directory_space",
     "Data location directory space usage in %"},
    {Part::Application, "uptime", "uptime", "Tolm-agent uptime"},
    {Part::Application, "control_plane_node_total_reachable_advertised_addrs",
     "control_plane_node_total_reachable_advertised_addrs",
     "Tolm-agent control plane node total number of reachable advertised addresses"},
    {Part::Application, "data_plane_node_total_reachable_advertised_addrs",
     "data_plane_node_total_reachable_advertised_addrs",
     "Tolm-agent data plane node total number of reachable advertised addresses"},
};

// The label names of each labelled part, in their order; each is the same-named field of the part
// (cpu_flags: its entries joined by ",").
constexpr std::string_view kHostLabels[] = {"hostname", "machine_id", "cpu_arch", "cpu_flags", "operating_system"};
// These have to be text fields, latitudes and longitudes included, since textOf reads them with
// the string getters.
constexpr std::string_view kSpeedTestLabels[] = {
    "client_ip",        "client_isp",     "client_latitude", "client_longitude", "server_url",     "server_latitude",
    "server_longitude", "server_city",    "server_country",  "server_sponsor",   "server_id",      "server_host_port"};
constexpr std::string_view kApplicationLabels[] = {
    "version",
    "class",
    "contributing_account_id",
    "tolm_platform_root_api",
    "control_plane_node_id",
    "control_plane_node_network_reachability",
    "control_plane_node_nat_device_type",
    "control_plane_node_nat_transport_protocol",
    "control_plane_node_configured_dht_mode",
    "control_plane_node_operating_dht_mode",
    "data_plane_node_id",
    "data_plane_node_network_reachability",
    "data_plane_node_nat_device_type",
    "data_plane_node_nat_transport_protocol",
    "data_plane_node_configured_dht_mode",
    "data_plane_node_operating_dht_mode",
};

// Looks a field up by name and throws std::logic_error when the message has none, so that a
// misspelled table entry does not end in a null pointer. The descriptor belongs to the message
// type and not to `m`, so the reference stays valid after `m` is gone.
const FieldDescriptor& fieldOf(const Message& m, std::string_view name) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(std::string(name));
  if (!f) throw std::logic_error("no field " + std::string(name) + " in " + m.GetDescriptor()->name());
  return *f;
}

// A numeric field as a double (integers by value).
double numberOf(const Message& m, std::string_view name) {
  const FieldDescriptor& f = fieldOf(m, name);
  const auto* r = m.GetReflection();
  // Reflection getters are tied to the field's type, and calling the wrong one is an error, hence
  // one case for each numeric type. A double holds integers exactly only up to 2^53, so
  // 9007199254740993 becomes 9007199254740992.
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return static_cast<double>(r->GetInt32(m, &f));
    case FieldDescriptor::CPPTYPE_INT64: return static_cast<double>(r->GetInt64(m, &f));
    case FieldDescriptor::CPPTYPE_UINT32: return static_cast<double>(r->GetUInt32(m, &f));
    case FieldDescriptor::CPPTYPE_UINT64: return static_cast<double>(r->GetUInt64(m, &f));
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, &f);
    case FieldDescriptor::CPPTYPE_FLOAT: return static_cast<double>(r->GetFloat(m, &f));
    // Bool, enum, string and message fields end up here.
    default: throw std::logic_error("field " + std::string(name) + " is no number");
  }
}

// A text field, or a list of texts joined by ",".
std::string textOf(const Message& m, std::string_view name) {
  const FieldDescriptor& f = fieldOf(m, name);
  const auto* r = m.GetReflection();
  if (!f.is_repeated()) return r->GetString(m, &f);
  std::string joined;
  for (int i = 0; i < r->FieldSize(m, &f); ++i) {
    // The separator goes before every entry but the first: "a", "b" gives "a,b", and an empty list
    // gives "".
    if (i > 0) joined += ',';
    joined += r->GetRepeatedString(m, &f, i);
  }
  return joined;
}

// Collects the label pairs of one part. A label with an empty value is kept, so the set of label
// names does not vary from one snapshot to the next. Labels is a map sorted by name, so the order
// of `names` does not carry over.
prometheus::Labels labelsOf(const Message& part, std::span<const std::string_view> names) {
  prometheus::Labels labels;
  for (auto name : names) labels.emplace(std::string(name), textOf(part, name));
  return labels;
}

// "control_plane_system_stats_..." -> "Control Plane resource manager system stats ...".
std::string resourceManagerHelp(const std::string& field) {
  std::string rest;
  std::string help;
  if (field.starts_with("control_plane_")) {
    help = "Control Plane resource manager ";
    // 14 is the length of "control_plane_", and 11 below that of "data_plane_"; each number has to
    // change along with its prefix.
    rest = field.substr(14);
  } else if (field.starts_with("data_plane_")) {
    help = "Data Plane resource manager ";
    rest = field.substr(11);
  } else {
    // Any field with neither prefix gets this time stamp text, so a new field of another kind
    // needs a branch of its own.
    return "Unix timestamp in millisecond of the internal "
           "TolmAgentMetrics.TolmAgentapplicationMetrics.TolmAgentResourceManagerMetrics instanciated struct";
  }
  for (char& c : rest) {
    if (c == '_') c = ' ';
  }
  return help + rest;
}

std::string prefixOf(Part part) {
  switch (part) {
    case Part::Snapshot: return std::string(kSnapshotPrefix);
    case Part::Host: return std::string(kHostPrefix);
    case Part::SpeedTest: return std::string(kSpeedTestPrefix);
    case Part::Application: return std::string(kApplicationPrefix);
    case Part::ResourceManager: return std::string(kResourceManagerPrefix);
  }
  // Not reached for the enumerators above. With no default in the switch, compilers can warn when
  // a new Part lacks a case.
  return "";
}

// JSON has no notation for NaN or infinity, so such values are written as null.
nlohmann::ordered_json numberJson(double v) {
  if (std::isfinite(v)) return v;
  return nullptr;
}

}  // namespace

// Builds a new registry that the caller owns. Absent parts leave their families without series, so
// a missing measurement is not shown as zero. Throws std::logic_error when a table names a field
// that a present part does not have or that is not a number.
std::unique_ptr<prometheus::Registry> BuildTolmAgentMetricsPrometheusRegistry(const tolmtypes::TolmAgentMetrics& snapshot) {
  // Throw makes a second family of the same name an error here, where merging could hide a
  // duplicate row in the table.
  auto registry = std::make_unique<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  // Protobuf getters return a default instance for an absent message, so the references below are
  // valid either way but may show only zeros and empty texts. These flags decide whether the
  // values are used. A nested part counts as present only when the part around it is.
  const bool hasHost = snapshot.has_host_system_metrics();
  const bool hasSpeedTest = hasHost && snapshot.host_system_metrics().has_latest_speed_test_result();
  const bool hasApplication = snapshot.has_application_metrics();
  const bool hasResourceManager = hasApplication && snapshot.application_metrics().has_resource_manager_metrics();
  const auto& host = snapshot.host_system_metrics();
  const auto& speedTest = host.latest_speed_test_result();
  const auto& application = snapshot.application_metrics();
  const auto& resourceManager = application.resource_manager_metrics();

  // The label values of each part, computed once.
  const prometheus::Labels hostLabels = hasHost ? labelsOf(host, kHostLabels) : prometheus::Labels{};
  const prometheus::Labels speedTestLabels = hasSpeedTest ? labelsOf(speedTest, kSpeedTestLabels) : prometheus::Labels{};
  const prometheus::Labels applicationLabels =
      hasApplication ? labelsOf(application, kApplicationLabels) : prometheus::Labels{};

  for (const FamilySpec& spec : kFamilies) {
    auto& family = prometheus::BuildGauge()
                       .Name(prefixOf(spec.part) + std::string(spec.suffix))
                       .Help(std::string(spec.help))
                       .Register(*registry);
    switch (spec.part) {
      // The snapshot's own time stamp has no labels and no condition, so a registry has at least
      // this one series.
      case Part::Snapshot: family.Add({}).Set(numberOf(snapshot, spec.field)); break;
      case Part::Host:
        if (hasHost) family.Add(hostLabels).Set(numberOf(host, spec.field));
        break;
      case Part::SpeedTest:
        if (hasSpeedTest) family.Add(speedTestLabels).Set(numberOf(speedTest, spec.field));
        break;
      case Part::Application:
        if (hasApplication) family.Add(applicationLabels).Set(numberOf(application, spec.field));
        break;
      // No table row uses this part; the case only completes the switch.
      case Part::ResourceManager: break;
    }
  }
  // The 49 resource-manager figures, in field order.
  const auto* descriptor = tolmtypes::TolmAgentResourceManagerMetrics::descriptor();
  // Walking the descriptor gives a new field of the message its family without any change here.
  // The field must be numeric, or numberOf throws once a snapshot carries the part.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const std::string name = descriptor->field(i)->name();
    auto& family = prometheus::BuildGauge()
                       .Name(std::string(kResourceManagerPrefix) + name)
                       .Help(resourceManagerHelp(name))
                       .Register(*registry);
    // These series carry no labels, unlike those of the host, speed-test and application parts.
    if (hasResourceManager) family.Add({}).Set(numberOf(resourceManager, name));
  }
  return registry;
}

// Gathers the families and writes them as text. A gathering error is logged here as well as
// returned, so callers need not log it again.
base::Result<std::string> GatherPrometheusMetricsAsString(const prometheus::Collectable& registry) {
  auto families = gather(registry);
  if (!families) {
    log().error(families.error().text());
    return std::unexpected(families.error());
  }
  return writeText(*families);
}

// Returns the gathered families as structures, not as JSON text; metricFamiliesToJson does the
// conversion. An error is logged and passed on in the same result.
base::Result<std::vector<prometheus::MetricFamily>> GatherPrometheusMetricsAsJson(const prometheus::Collectable& registry) {
  auto families = gather(registry);
  if (!families) log().error(families.error().text());
  return families;
}

// Converts families to a JSON array in the order given. The ordered JSON type keeps keys as they
// are inserted, so a family reads name, help, type, metric.
nlohmann::ordered_json metricFamiliesToJson(const std::vector<prometheus::MetricFamily>& families) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& f : families) {
    nlohmann::ordered_json family;
    family["name"] = f.name;
    family["help"] = f.help;
    // The type is written as the number of the library's enumerator, not as its name.
    family["type"] = static_cast<int>(f.type);
    auto metrics = nlohmann::ordered_json::array();
    for (const auto& m : f.metric) {
      nlohmann::ordered_json metric = nlohmann::ordered_json::object();
      // A series without labels gets no "label" key at all, rather than an empty array.
      if (!m.label.empty()) {
        auto labels = nlohmann::ordered_json::array();
        // A braced list of pairs that start with a string becomes a JSON object, so each label is
        // an object with the keys "name" and "value".
        for (const auto& l : m.label) labels.push_back({{"name", l.name}, {"value", l.value}});
        metric["label"] = std::move(labels);
      }
      switch (f.type) {
        case prometheus::MetricType::Gauge: metric["gauge"] = {{"value", numberJson(m.gauge.value)}}; break;
        case prometheus::MetricType::Counter: metric["counter"] = {{"value", numberJson(m.counter.value)}}; break;
        case prometheus::MetricType::Summary: {
          nlohmann::ordered_json s;
          s["sample_count"] = m.summary.sample_count;
          s["sample_sum"] = numberJson(m.summary.sample_sum);
          auto quantiles = nlohmann::ordered_json::array();
          for (const auto& q : m.summary.quantile) {
            quantiles.push_back({{"quantile", numberJson(q.quantile)}, {"value", numberJson(q.value)}});
          }
          // "quantile" is left out when there are none, whereas a histogram's "bucket" is written
          // even when empty.
          if (!quantiles.empty()) s["quantile"] = std::move(quantiles);
          metric["summary"] = std::move(s);
          break;
        }
        case prometheus::MetricType::Histogram: {
          nlohmann::ordered_json h;
          h["sample_count"] = m.histogram.sample_count;
          h["sample_sum"] = numberJson(m.histogram.sample_sum);
          auto buckets = nlohmann::ordered_json::array();
          // Counts are cumulative: the values 0.5, 3 and 9 with bounds 1 and 5 give 1 and 2. The
          // infinite bucket would hold 3, the same as sample_count, and its bound has no JSON
          // number.
          for (const auto& b : m.histogram.bucket) {
            if (std::isinf(b.upper_bound)) continue;  // implied by sample_count
            buckets.push_back({{"cumulative_count", b.cumulative_count}, {"upper_bound", b.upper_bound}});
          }
          h["bucket"] = std::move(buckets);
          metric["histogram"] = std::move(h);
          break;
        }
        // Takes the untyped metrics and any type not handled above.
        default: metric["untyped"] = {{"value", numberJson(m.untyped.value)}}; break;
      }
      metrics.push_back(std::move(metric));
    }
    family["metric"] = std::move(metrics);
    out.push_back(std::move(family));
  }
  return out;
}

std::string snapshotJsonOriginal(const tolmtypes::TolmAgentMetrics& snapshot) {
  return tolmtypes::metricsToJson(snapshot).dump();
}

// Chooses the answer by `format`: "json-original" is the snapshot as JSON, "json" the gathered
// families as JSON, and any other value, including an empty one, the Prometheus text. A failed
// snapshot or gathering gives status 500 with the error in plain text, whatever format was asked
// for.
MetricsAnswer answerNodeMetrics(const base::Result<tolmtypes::TolmAgentMetrics>& snapshot, std::string_view format) {
  if (!snapshot) {
    return {500, std::string(PlainTextContentType), "Error when getting metrics: " + snapshot.error().text()};
  }
  // Answered before the registry is built, because this form needs only the snapshot.
  if (format == "json-original") return {200, std::string(JsonContentType), snapshotJsonOriginal(*snapshot)};
  const auto registry = BuildTolmAgentMetricsPrometheusRegistry(*snapshot);
  if (format == "json") {
    auto families = GatherPrometheusMetricsAsJson(*registry);
    if (!families) {
      return {500, std::string(PlainTextContentType),
              "Error when gathering metrics using registry: " + families.error().text()};
    }
    return {200, std::string(JsonContentType), metricFamiliesToJson(*families).dump()};
  }
  auto text = GatherPrometheusMetricsAsString(*registry);
  if (!text) {
    return {500, std::string(PlainTextContentType), "Error when gathering metrics using registry: " + text.error().text()};
  }
  // The text is moved out of the result, which saves copying the whole page.
  return {200, std::string(PrometheusTextContentType), std::move(*text)};
}

}  // namespace tolm::metrics
