// The chosen peers of an upload in the task's store (MessagePack: the three peer maps, each peer's
// answer with its times in Unix nanoseconds and its metrics snapshot as protobuf bytes) and in
// the checkpoint (JSON, times as RFC 3339, the snapshot as its JSON form).
#include <google/protobuf/util/json_util.h>

#include "lib/base/msgpack/msgpack.h"
#include "src/transfer/upload_checkpoint_codec.h"
#include "src/transfer/upload_poller.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::transfer {
namespace {

using json = nlohmann::ordered_json;
using Time = std::chrono::system_clock::time_point;
using detail::bytesOf;
using detail::formatTime;
using detail::parseTime;

namespace mp = base::msgpack;

constexpr const char* kPeerMaps[] = {"Metadata", "DataShards", "ParityShards"};

std::map<std::string, tolmtypes::StorageRequestResponse>& peerMap(tolmtypes::FinalPeersStruct& p, std::string_view name) {
  if (name == "Metadata") return p.Metadata;
  if (name == "DataShards") return p.DataShards;
  return p.ParityShards;
}
const std::map<std::string, tolmtypes::StorageRequestResponse>& peerMap(const tolmtypes::FinalPeersStruct& p,
                                                                         std::string_view name) {
  return peerMap(const_cast<tolmtypes::FinalPeersStruct&>(p), name);
}

int64_t unixNanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
Time fromUnixNanos(int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns))); }

void putAnswer(mp::Writer& w, const tolmtypes::StorageRequestResponse& a) {
  w.mapHeader(12);
  w.str("MessageType"); w.str(a.MessageType);
  w.str("MessageVersion"); w.str(a.MessageVersion);
  w.str("Timestamp"); w.integer(unixNanos(a.Timestamp));
  w.str("ValidUntil"); w.integer(unixNanos(a.ValidUntil));
  w.str("ID"); w.str(a.ID);
  w.str("Size"); w.integer(a.Size);
  w.str("NodeClass"); w.str(a.NodeClass);
  w.str("ControlPlaneNodeId"); w.str(a.ControlPlaneNodeId);
  w.str("DataPlaneNodeId"); w.str(a.DataPlaneNodeId);
  w.str("TolmAgentMetrics");
  if (a.TolmAgentMetrics) {
    std::string bytes;
    (void)a.TolmAgentMetrics->SerializeToString(&bytes);
    w.bin(bytesOf(bytes));
  } else {
    w.nil();
  }
  w.str("UploadPlaneNodeId"); w.str(a.UploadPlaneNodeId);
  w.str("IpfsNodeId"); w.str(a.IpfsNodeId);
}

base::Result<std::string> readText(mp::Reader& r) {
  auto s = r.readStr();
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

base::Result<tolmtypes::StorageRequestResponse> readAnswer(mp::Reader& r) {
  tolmtypes::StorageRequestResponse a;
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = readText(r);
    if (!key) return std::unexpected(key.error());
    if (r.readNilIf()) continue;
    const std::string& k = *key;
    std::string* text = k == "MessageType"          ? &a.MessageType
                        : k == "MessageVersion"     ? &a.MessageVersion
                        : k == "ID"                 ? &a.ID
                        : k == "NodeClass"          ? &a.NodeClass
                        : k == "ControlPlaneNodeId" ? &a.ControlPlaneNodeId
                        : k == "DataPlaneNodeId"    ? &a.DataPlaneNodeId
                        : k == "UploadPlaneNodeId"  ? &a.UploadPlaneNodeId
                        : k == "IpfsNodeId"         ? &a.IpfsNodeId
                                                    : nullptr;
    if (text) {
      auto v = readText(r);
      if (!v) return std::unexpected(v.error());
      *text = std::move(*v);
    } else if (k == "Timestamp" || k == "ValidUntil" || k == "Size") {
      auto v = r.readInt();
      if (!v) return std::unexpected(v.error());
      if (k == "Size") {
        a.Size = *v;
      } else {
        (k == "Timestamp" ? a.Timestamp : a.ValidUntil) = fromUnixNanos(*v);
      }
    } else if (k == "TolmAgentMetrics") {
      auto b = r.readBin();
      if (!b) return std::unexpected(b.error());
      auto m = std::make_shared<agentmetrics::TolmAgentMetrics>();
      if (b->size() > size_t(INT32_MAX) || !m->ParseFromArray(b->data(), int(b->size()))) {
        return base::fail("a peer's metrics snapshot cannot be read");
      }
      a.TolmAgentMetrics = std::move(m);
    } else if (auto skipped = r.skip(); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  return a;
}

json answerJson(const tolmtypes::StorageRequestResponse& a) {
  json metrics = nullptr;
  if (a.TolmAgentMetrics) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string text;
    if (google::protobuf::util::MessageToJsonString(*a.TolmAgentMetrics, &text, options).ok()) {
      metrics = json::parse(text, nullptr, false);
      if (metrics.is_discarded()) metrics = nullptr;
    }
  }
  return json{{"MessageType", a.MessageType},
              {"MessageVersion", a.MessageVersion},
              {"Timestamp", formatTime(a.Timestamp)},
              {"ValidUntil", formatTime(a.ValidUntil)},
              {"ID", a.ID},
              {"Size", a.Size},
              {"NodeClass", a.NodeClass},
              {"ControlPlaneNodeId", a.ControlPlaneNodeId},
              {"DataPlaneNodeId", a.DataPlaneNodeId},
              {"TolmAgentMetrics", metrics},
              {"UploadPlaneNodeId", a.UploadPlaneNodeId},
              {"IpfsNodeId", a.IpfsNodeId}};
}

base::Result<tolmtypes::StorageRequestResponse> answerBack(const json& j) {
  if (!j.is_object()) return base::fail("a peer's answer in the checkpoint is not an object");
  tolmtypes::StorageRequestResponse a;
  a.MessageType = j.value("MessageType", "");
  a.MessageVersion = j.value("MessageVersion", "");
  for (auto [key, field] : {std::pair{"Timestamp", &a.Timestamp}, std::pair{"ValidUntil", &a.ValidUntil}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    auto t = parseTime(j[key].get<std::string>());
    if (!t) return std::unexpected(t.error());
    *field = *t;
  }
  a.ID = j.value("ID", "");
  a.Size = j.value("Size", int64_t{0});
  a.NodeClass = j.value("NodeClass", "");
  a.ControlPlaneNodeId = j.value("ControlPlaneNodeId", "");
  a.DataPlaneNodeId = j.value("DataPlaneNodeId", "");
  if (j.contains("TolmAgentMetrics") && j["TolmAgentMetrics"].is_object()) {
    auto m = std::make_shared<agentmetrics::TolmAgentMetrics>();
    if (!google::protobuf::util::JsonStringToMessage(j["TolmAgentMetrics"].dump(), m.get()).ok()) {
      return base::fail("a peer's metrics snapshot in the checkpoint cannot be read");
    }
    a.TolmAgentMetrics = std::move(m);
  }
  a.UploadPlaneNodeId = j.value("UploadPlaneNodeId", "");
  a.IpfsNodeId = j.value("IpfsNodeId", "");
  return a;
}

}  // namespace

task::StoredValue toStored(const tolmtypes::FinalPeersStruct& peers) {
  mp::Writer w;
  w.mapHeader(3);
  for (const char* name : kPeerMaps) {
    const auto& m = peerMap(peers, name);
    w.str(name);
    w.mapHeader(static_cast<uint32_t>(m.size()));
    for (const auto& [id, answer] : m) {
      w.str(id);
      putAnswer(w, answer);
    }
  }
  return task::StoredValue{w.take()};
}

base::Result<tolmtypes::FinalPeersStruct> finalPeersFrom(const task::StoredValue& value) {
  tolmtypes::FinalPeersStruct peers;
  if (value.empty()) return peers;
  mp::Reader r(value.bytes);
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto name = readText(r);
    if (!name) return std::unexpected(name.error());
    if (r.readNilIf()) continue;
    if (*name != "Metadata" && *name != "DataShards" && *name != "ParityShards") {
      if (auto skipped = r.skip(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    auto& m = peerMap(peers, *name);
    auto entries = r.readMapHeader();
    if (!entries) return std::unexpected(entries.error());
    for (uint32_t e = 0; e < *entries; ++e) {
      auto id = readText(r);
      if (!id) return std::unexpected(id.error());
      auto answer = readAnswer(r);
      if (!answer) return std::unexpected(answer.error());
      m[*id] = std::move(*answer);
    }
  }
  if (!r.atEnd()) return base::fail("trailing bytes after the chosen peers");
  return peers;
}

nlohmann::ordered_json finalPeersJson(const tolmtypes::FinalPeersStruct& peers) {
  json out = json::object();
  for (const char* name : kPeerMaps) {
    json m = json::object();
    for (const auto& [id, answer] : peerMap(peers, name)) m[id] = answerJson(answer);
    out[name] = m;
  }
  return out;
}

base::Result<tolmtypes::FinalPeersStruct> finalPeersFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return base::fail("the chosen peers in the checkpoint are not an object");
  tolmtypes::FinalPeersStruct peers;
  for (const char* name : kPeerMaps) {
    if (!j.contains(name) || j[name].is_null()) continue;
    if (!j[name].is_object()) return base::fail(std::string("the peers ") + name + " in the checkpoint are not an object");
    auto& m = peerMap(peers, name);
    for (auto it = j[name].begin(); it != j[name].end(); ++it) {
      auto answer = answerBack(it.value());
      if (!answer) return std::unexpected(answer.error());
      m[it.key()] = std::move(*answer);
    }
  }
  return peers;
}

}  // namespace tolm::transfer
