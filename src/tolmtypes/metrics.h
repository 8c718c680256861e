// The metrics messages (package "agentmetrics", "tolm-agent-metrics.proto") and their three forms:
//
//  - binary: the standard protobuf encoding, deterministic (fields in ascending number, zero
//    scalars and empty texts left out, sub-messages written whenever present). This is the form
//    of DHT records and of the stored speed-test result.
//  - JSON: one object per message, keyed by the fields' proto names in field-number order; a zero
//    number, an empty text, an empty list or an absent sub-message is left out; 64-bit integers
//    are plain JSON numbers. This is the form inside storage requests and of the local API's
//    "json-original" answers.
//  - MessagePack: the same map shape (proto names, same omissions), for the storage RPC service.
//
// Readers of the JSON and MessagePack forms ignore unknown keys, take null as "absent", and fail
// with a message naming the field when a value has the wrong type or does not fit. The binary
// reader follows proto3 rules (unknown fields skipped; malformed bytes and invalid UTF-8 in a text
// fail). All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/msgpack/msgpack.h"
#include "src/tolmtypes/tolm-agent-metrics.pb.h"

namespace tolm::tolmtypes {

using agentmetrics::NodeInfo;
using agentmetrics::TolmAgentApplicationMetrics;
using agentmetrics::TolmAgentHostSystemMetrics;
using agentmetrics::TolmAgentMetrics;
using agentmetrics::TolmAgentResourceManagerMetrics;
using agentmetrics::TolmAgentSpeedTestResult;
using agentmetrics::TolmNetworkNodes;
using agentmetrics::TotalNodesStatistics;

// Binary form. Encoding fails only when a text is not valid UTF-8 (the error is ErrInvalidUtf8 of
// dag_codec.h as cause, naming the field).
base::Result<std::string> encodeMetricsMessage(const google::protobuf::Message& m);
// Parses `bytes` into `m` (cleared first). Fails "unable to parse the bytes as <type>".
base::Result<void> decodeMetricsMessage(std::span<const uint8_t> bytes, google::protobuf::Message& m);
base::Result<void> decodeMetricsMessage(std::string_view bytes, google::protobuf::Message& m);

// JSON form.
nlohmann::ordered_json metricsToJson(const google::protobuf::Message& m);
// Fills `m` (cleared first) from a JSON object.
base::Result<void> metricsFromJson(const nlohmann::json& j, google::protobuf::Message& m);
base::Result<void> metricsFromJson(const nlohmann::ordered_json& j, google::protobuf::Message& m);

// MessagePack form. Integers take their smallest form, doubles float64, texts str.
void writeMetricsMsgpack(base::msgpack::Writer& w, const google::protobuf::Message& m);
// Fills `m` (cleared first) from a decoded map.
base::Result<void> metricsFromMsgpack(const base::msgpack::Value& v, google::protobuf::Message& m);

}  // namespace tolm::tolmtypes
