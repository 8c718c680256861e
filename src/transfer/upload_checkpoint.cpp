// The upload job's checkpoint: its JSON form key by key, the write (temporary file, synced,
// renamed), and the restore with its step and RUNNABLE repair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <google/protobuf/util/json_util.h>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/msgpack/msgpack.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/localdb/tasks.h"
#include "src/monitoring/state.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/transfer/upload_poller.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::transfer {
namespace {

using json = nlohmann::ordered_json;
using Time = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with the nanoseconds, trailing zeros of the fraction dropped.
std::string formatTime(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

base::Result<Time> parseTime(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return base::fail("bad time " + s);
  int64_t frac = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (*rest - '0');
        ++digits;
      }
      ++rest;
    }
    while (digits++ < 9) frac *= 10;
  }
  int64_t offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int h = 0, m = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &h, &m) != 2) return base::fail("bad time zone in " + s);
    offset = (h * 3600 + m * 60) * (*rest == '-' ? -1 : 1);
    rest += 6;
  } else {
    return base::fail("bad time " + s);
  }
  if (*rest) return base::fail("bad time " + s);
  const int64_t secs = int64_t(timegm(&tm)) - offset;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

base::Result<std::vector<uint8_t>> seal(std::span<const uint8_t> plain) {
  if (plain.empty()) return std::vector<uint8_t>{};
  auto key = localKey();
  if (!key) return std::unexpected(key.error());
  return crypto::EncryptData(*key, plain);
}

base::Result<std::vector<uint8_t>> open(std::span<const uint8_t> sealed) {
  if (sealed.empty()) return std::vector<uint8_t>{};
  auto key = localKey();
  if (!key) return std::unexpected(key.error());
  return crypto::DecryptCipherData(*key, sealed);
}

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

json cidDescJson(const task::StoredValue& v) {
  if (v.empty()) return nullptr;
  auto d = cidDescFrom(v);
  if (!d) return nullptr;
  return json{{"Cid", d->Cid},     {"Version", d->Version}, {"Size", d->Size},
              {"Encryption", {{"Key", crypto::base64Encode(d->Encryption.Key)}}},
              {"Type", d->Type},   {"MPTR", d->MPTR},       {"HashCID", d->HashCID}};
}

base::Result<task::StoredValue> cidDescBack(const json& j) {
  if (j.is_null()) return task::StoredValue{};
  tolmtypes::CidDesc d;
  d.Cid = j.at("Cid").get<std::string>();
  d.Version = j.at("Version").get<int64_t>();
  d.Size = j.at("Size").get<int64_t>();
  if (j.contains("Encryption") && j["Encryption"].is_object()) {
    auto k = crypto::base64Decode(j["Encryption"].value("Key", ""));
    if (!k) return std::unexpected(k.error());
    d.Encryption.Key = *k;
  }
  d.Type = j.at("Type").get<std::string>();
  d.MPTR = j.value("MPTR", "");
  d.HashCID = j.value("HashCID", "");
  return toStored(d);
}

json midDescJson(const task::StoredValue& v) {
  if (v.empty()) return nullptr;
  auto d = midDescFrom(v);
  if (!d) return nullptr;
  return json{{"Mid", d->Mid}, {"Version", d->Version}, {"Size", d->Size}, {"Type", d->Type}, {"Name", d->Name}};
}

task::StoredValue midDescBack(const json& j) {
  if (j.is_null()) return {};
  return toStored(tolmtypes::MidDesc{j.at("Mid").get<std::string>(), j.at("Version").get<int64_t>(),
                                     j.at("Size").get<int64_t>(), j.at("Type").get<std::string>(), j.value("Name", "")});
}

// `sealKeys`: the block and dedup keys under the local key (hex of the sealed bytes).
base::Result<json> recordJson(const task::StoredValue& v, bool sealKeys) {
  auto r = mutableRecordFrom(v);
  if (!r) return std::unexpected(r.error());
  std::string blockKey = r->BlockKey, dedupKey = r->DedupKey;
  if (sealKeys) {
    auto b = seal(bytesOf(blockKey));
    auto d = seal(bytesOf(dedupKey));
    if (!b || !d) return base::fail("cannot seal a record's keys");
    blockKey = crypto::hexEncode(*b);
    dedupKey = crypto::hexEncode(*d);
  }
  json meta = nullptr;
  if (r->Metadata) {
    meta = json::object();
    for (const auto& [k, val] : *r->Metadata) meta[k] = val;
  }
  return json{{"Mid", r->Mid},           {"Cid", r->Cid},        {"BlockKey", blockKey},
              {"DedupKey", dedupKey},     {"HashCid", r->HashCid}, {"PreviousHashCid", r->PreviousHashCid},
              {"Size", r->Size},         {"Expiry", r->Expiry},  {"UpdatedAt", r->UpdatedAt},
              {"CreatedAt", r->CreatedAt}, {"Type", r->Type},    {"Metadata", meta}};
}

base::Result<task::StoredValue> recordBack(const json& j, bool sealedKeys) {
  mutablelayer::MutableRecord r;
  r.Mid = j.value("Mid", "");
  r.Cid = j.value("Cid", "");
  r.BlockKey = j.value("BlockKey", "");
  r.DedupKey = j.value("DedupKey", "");
  r.HashCid = j.value("HashCid", "");
  r.PreviousHashCid = j.value("PreviousHashCid", "");
  r.Size = j.value("Size", int64_t{0});
  r.Expiry = j.value("Expiry", int64_t{0});
  r.UpdatedAt = j.value("UpdatedAt", int64_t{0});
  r.CreatedAt = j.value("CreatedAt", int64_t{0});
  r.Type = j.value("Type", "");
  if (j.contains("Metadata") && j["Metadata"].is_object()) {
    r.Metadata.emplace();
    for (auto it = j["Metadata"].begin(); it != j["Metadata"].end(); ++it) (*r.Metadata)[it.key()] = it.value().get<std::string>();
  }
  if (sealedKeys) {
    for (std::string* field : {&r.BlockKey, &r.DedupKey}) {
      auto bytes = crypto::hexDecode(*field);
      if (!bytes) return std::unexpected(bytes.error());
      auto plain = open(*bytes);
      if (!plain) return std::unexpected(plain.error());
      *field = std::string(plain->begin(), plain->end());
    }
  }
  return toStored(r);
}

json eventJson(const task::StoredValue& v) {
  if (v.empty()) return nullptr;
  auto e = uploadEventFrom(v);
  if (!e) return nullptr;
  json profiling = json::object();
  for (const auto& [k, s] : e->timeProfiling()) profiling[k] = s;
  return json{{"TaskID", e->TaskID},
              {"SizeBytes", e->SizeBytes},
              {"FileExtension", e->FileExtension},
              {"ChunkStrategy", e->Strategy},
              {"NbChunks", e->NbChunks.load()},
              {"NbChunksUploaded", e->NbChunksUploaded.load()},
              {"NbDataShards", e->NbDataShards.load()},
              {"NbParityShards", e->NbParityShards.load()},
              {"NbDataShardsUploaded", e->NbDataShardsUploaded.load()},
              {"NbParityShardsUploaded", e->NbParityShardsUploaded.load()},
              {"TimeStart", e->TimeStart},
              {"TimeEnd", e->TimeEnd},
              {"Success", e->Success},
              {"FailureReason", e->FailureReason},
              {"TimeProfiling", profiling},
              {"TotalNumberOfBlocks", e->TotalNumberOfBlocks.load()},
              {"TotalNumberOfProxiedBlocks", e->TotalNumberOfProxiedBlocks.load()},
              {"ConnectivityMode", e->ConnectivityMode}};
}

metrics::FileUploadEvent eventBack(const json& j) {
  metrics::FileUploadEvent e;
  if (!j.is_object()) return e;
  e.TaskID = j.value("TaskID", "");
  e.SizeBytes = j.value("SizeBytes", int64_t{0});
  e.FileExtension = j.value("FileExtension", "");
  e.Strategy = j.value("ChunkStrategy", "");
  e.NbChunks = j.value("NbChunks", int64_t{0});
  e.NbChunksUploaded = j.value("NbChunksUploaded", int64_t{0});
  e.NbDataShards = j.value("NbDataShards", int64_t{0});
  e.NbParityShards = j.value("NbParityShards", int64_t{0});
  e.NbDataShardsUploaded = j.value("NbDataShardsUploaded", int64_t{0});
  e.NbParityShardsUploaded = j.value("NbParityShardsUploaded", int64_t{0});
  e.TimeStart = j.value("TimeStart", int64_t{0});
  e.TimeEnd = j.value("TimeEnd", int64_t{0});
  e.Success = j.value("Success", false);
  e.FailureReason = j.value("FailureReason", "");
  if (j.contains("TimeProfiling") && j["TimeProfiling"].is_object()) {
    for (auto it = j["TimeProfiling"].begin(); it != j["TimeProfiling"].end(); ++it) e.addTimeProfiling(it.key(), it.value().get<double>());
  }
  e.TotalNumberOfBlocks = j.value("TotalNumberOfBlocks", int64_t{0});
  e.TotalNumberOfProxiedBlocks = j.value("TotalNumberOfProxiedBlocks", int64_t{0});
  e.ConnectivityMode = j.value("ConnectivityMode", "");
  return e;
}

// ---- the chosen peers ----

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

json finalPeersField(const std::optional<task::StoredValue>& v) {
  if (!v || v->empty()) return nullptr;
  auto peers = finalPeersFrom(*v);
  if (!peers) return nullptr;
  return finalPeersJson(*peers);
}

base::Result<json> metadataJson(const task::FileUploadOrUpdateMetadata& m) {
  json records = json::object();
  for (const auto& [method, list] : m.MutableRecords) {
    json arr = json::array();
    for (const auto& v : list) {
      auto r = recordJson(v, false);
      if (!r) return std::unexpected(r.error());
      arr.push_back(*r);
    }
    records[method] = arr;
  }
  json shards = json::object();
  for (const auto& [index, list] : m.ShardCidDescList) {
    json arr = json::array();
    for (const auto& v : list) arr.push_back(cidDescJson(v));
    shards[std::to_string(index)] = arr;
  }
  json chunkDescs = json::array();
  for (const auto& v : m.ChunkCidDescList) chunkDescs.push_back(cidDescJson(v));
  json parents = json::array();
  for (const auto& v : m.ParentMutables) {
    auto r = recordJson(v, true);
    if (!r) return std::unexpected(r.error());
    parents.push_back(*r);
  }
  auto dedup = seal(m.DedupKey);
  if (!dedup) return std::unexpected(dedup.error());
  json dates = json::object();
  for (const auto& [k, v] : m.FileDates) dates[k] = v;
  return json{{"VolumeMid", m.VolumeMid},
              {"ParentMid", m.ParentMid},
              {"FileMid", m.FileMid},
              {"MutableRecords", records},
              {"FileCid", m.FileCid},
              {"ShardCidDescList", shards},
              {"ChunkCidDescList", chunkDescs},
              {"FileDagCidDesc", cidDescJson(m.FileDagCidDesc)},
              {"ParentCidDesc", cidDescJson(m.ParentCidDesc)},
              {"ParentMutables", parents},
              {"FileMidDesc", midDescJson(m.FileMidDesc)},
              {"Readkey", crypto::base64Encode(m.Readkey)},
              {"DedupKey", crypto::base64Encode(*dedup)},
              {"UploadEvent", eventJson(m.UploadEvent)},
              {"FinalPeers", finalPeersField(m.FinalPeers)},
              {"FileSize", m.FileSize},
              {"FileName", m.FileName},
              {"FilePath", m.FilePath},
              {"FileBlockKey", crypto::base64Encode(m.FileBlockKey)},
              {"NbMetadataPeers", m.NbMetadataPeers},
              {"NbDataShardPeers", m.NbDataShardPeers},
              {"NbParityShardPeers", m.NbParityShardPeers},
              {"IsUpdate", m.IsUpdate},
              {"FileDates", dates},
              {"HasThumbnail", m.HasThumbnail}};
}

base::Result<std::vector<uint8_t>> base64Field(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::vector<uint8_t>{};
  return crypto::base64Decode(j[key].get<std::string>());
}

base::Result<task::FileUploadOrUpdateMetadata> metadataBack(const json& j) {
  task::FileUploadOrUpdateMetadata m;
  m.VolumeMid = j.value("VolumeMid", "");
  m.ParentMid = j.value("ParentMid", "");
  m.FileMid = j.value("FileMid", "");
  if (j.contains("MutableRecords") && j["MutableRecords"].is_object()) {
    for (auto it = j["MutableRecords"].begin(); it != j["MutableRecords"].end(); ++it) {
      auto& list = m.MutableRecords[it.key()];
      for (const auto& r : it.value()) {
        auto v = recordBack(r, false);
        if (!v) return std::unexpected(v.error());
        list.push_back(*v);
      }
    }
  }
  m.FileCid = j.value("FileCid", "");
  if (j.contains("ShardCidDescList") && j["ShardCidDescList"].is_object()) {
    for (auto it = j["ShardCidDescList"].begin(); it != j["ShardCidDescList"].end(); ++it) {
      auto& list = m.ShardCidDescList[std::stoll(it.key())];
      for (const auto& d : it.value()) {
        auto v = cidDescBack(d);
        if (!v) return std::unexpected(v.error());
        list.push_back(*v);
      }
    }
  }
  if (j.contains("ChunkCidDescList") && j["ChunkCidDescList"].is_array()) {
    for (const auto& d : j["ChunkCidDescList"]) {
      auto v = cidDescBack(d);
      if (!v) return std::unexpected(v.error());
      m.ChunkCidDescList.push_back(*v);
    }
  }
  for (const char* key : {"FileDagCidDesc", "ParentCidDesc"}) {
    auto v = cidDescBack(j.contains(key) ? j[key] : json(nullptr));
    if (!v) return std::unexpected(v.error());
    (std::string_view(key) == "FileDagCidDesc" ? m.FileDagCidDesc : m.ParentCidDesc) = *v;
  }
  if (j.contains("ParentMutables") && j["ParentMutables"].is_array()) {
    for (const auto& r : j["ParentMutables"]) {
      auto v = recordBack(r, true);
      if (!v) return std::unexpected(v.error());
      m.ParentMutables.push_back(*v);
    }
  }
  m.FileMidDesc = midDescBack(j.contains("FileMidDesc") ? j["FileMidDesc"] : json(nullptr));
  auto readkey = base64Field(j, "Readkey");
  auto dedup = base64Field(j, "DedupKey");
  auto blockKey = base64Field(j, "FileBlockKey");
  if (!readkey || !dedup || !blockKey) return base::fail("a key of the checkpoint is not Base64");
  m.Readkey = *readkey;
  auto openedDedup = open(*dedup);
  if (!openedDedup) return std::unexpected(openedDedup.error());
  m.DedupKey = *openedDedup;
  m.FileBlockKey = *blockKey;
  if (j.contains("UploadEvent") && j["UploadEvent"].is_object()) m.UploadEvent = toStored(eventBack(j["UploadEvent"]));
  if (j.contains("FinalPeers") && !j["FinalPeers"].is_null()) {
    auto peers = finalPeersFromJson(j["FinalPeers"]);
    if (!peers) return std::unexpected(peers.error());
    m.FinalPeers = toStored(*peers);
  }
  m.FileSize = j.value("FileSize", int64_t{0});
  m.FileName = j.value("FileName", "");
  m.FilePath = j.value("FilePath", "");
  m.NbMetadataPeers = j.value("NbMetadataPeers", int64_t{0});
  m.NbDataShardPeers = j.value("NbDataShardPeers", int64_t{0});
  m.NbParityShardPeers = j.value("NbParityShardPeers", int64_t{0});
  m.IsUpdate = j.value("IsUpdate", false);
  if (j.contains("FileDates") && j["FileDates"].is_object()) {
    for (auto it = j["FileDates"].begin(); it != j["FileDates"].end(); ++it) m.FileDates[it.key()] = it.value().get<std::string>();
  }
  m.HasThumbnail = j.value("HasThumbnail", false);
  return m;
}

// Writes `text` to `path` whole: a temporary file beside it, synced, renamed over it.
base::Result<void> writeWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("open " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::fail("write " + tmp + ": " + err);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::fail("sync " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return base::fail("rename " + tmp + ": " + err);
  }
  return base::ok();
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

base::Result<std::string> UploadPoller::checkpointJson() {
  json j;
  std::lock_guard lock(taskMu_);
  (void)syncTaskMetadata();
  std::map<int64_t, workingChunkJob> act = active();
  std::map<int64_t, resultChunkJob> succ = successful();
  j["TaskId"] = TaskId;
  j["NumWorkers"] = NumWorkers;
  j["NumChunks"] = NumChunks;
  j["FilePath"] = FilePath;
  j["FileSize"] = FileSize;
  j["ModTime"] = ModTime ? formatTime(*ModTime) : formatTime(Time{});
  if (ChangeTime) j["ChangeTime"] = formatTime(*ChangeTime);
  j["ChunkSize"] = ChunkSize;
  j["FailureCount"] = FailureCount.load();
  j["Runnable"] = Runnable.toJson();
  json jobs = json::object();
  for (const auto& [w, a] : act) jobs[std::to_string(w)] = json{{"ChunkIdx", a.ChunkIdx}, {"ChunkFailureCount", a.ChunkFailureCount}};
  j["Active"] = json{{"ChunkJobs", jobs}};
  json results = json::object();
  for (const auto& [i, r] : succ) {
    results[std::to_string(i)] =
        json{{"ChunkIdx", r.ChunkIdx}, {"ChunkCID", r.ChunkCID}, {"ChunkMID", r.ChunkMID}, {"ChunkCidDescSize", r.ChunkCidDescSize}};
  }
  j["Successfull"] = json{{"ChunkResults", results}};
  auto sealedReadKey = seal(CipheredReadKey);
  if (!sealedReadKey) return std::unexpected(sealedReadKey.error());
  j["CipheredReadKey"] = crypto::base64Encode(*sealedReadKey);
  std::shared_lock records(FileMetadata.mutableRecordsMutex.mu);
  auto meta = metadataJson(FileMetadata);
  records.unlock();
  if (!meta) return std::unexpected(meta.error());
  j["FileMetadata"] = *meta;
  json mids = json::object();
  for (const auto& [i, mid] : MidPerChunkIndex) mids[std::to_string(i)] = mid;
  j["MidPerChunkIndex"] = mids;
  json times = json::object();
  for (const auto& [label, c] : timers()) {
    times[label] = json{{"Label", c.Label}, {"Start", formatTime(c.Start)}, {"End", formatTime(c.End)},
                        {"Duration", int64_t(c.Duration.count())}};
  }
  j["UploadTime"] = times;
  j["IsLowChunkCount"] = IsLowChunkCount;
  std::string thumbKey;
  if (!thumbnail_.BlockKey.empty()) {
    auto raw = crypto::hexDecode(thumbnail_.BlockKey);
    if (!raw) return std::unexpected(raw.error());
    auto sealed = seal(*raw);
    if (!sealed) return std::unexpected(sealed.error());
    thumbKey = crypto::hexEncode(*sealed);
  }
  j["ThumbnailInfo"] = json{{"IsUploaded", thumbnail_.IsUploaded},
                            {"ThumbnailCID", thumbnail_.ThumbnailCID},
                            {"FileMid", thumbnail_.FileMid},
                            {"BlockKey", thumbKey}};
  return j.dump();
}

base::Result<void> UploadPoller::Save() {
  std::lock_guard saving(saveMu_);
  startTimer({"SavingCheckpoints"});
  const std::string dir = dataLocation() + "/uploadpoller";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("create " + dir + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  auto text = checkpointJson();
  if (!text) return std::unexpected(text.error());
  const std::string path = checkpointPath(TaskId);
  if (auto w = writeWhole(path, *text); !w) return w;
  log().Debug(ctx_, "UploadPoller Core Saving checkpoint file [ok]... ", path);
  cumulateTimer({"SavingCheckpoints"});
  return base::ok();
}

base::Result<void> UploadPoller::loadCheckpoint(const nlohmann::json& in) {
  try {
    const json j = json::parse(in.dump());
    TaskId = j.at("TaskId").get<std::string>();
    NumWorkers = j.at("NumWorkers").get<int64_t>();
    NumChunks = j.at("NumChunks").get<int64_t>();
    FilePath = j.at("FilePath").get<std::string>();
    FileSize = j.at("FileSize").get<int64_t>();
    auto mt = parseTime(j.at("ModTime").get<std::string>());
    if (!mt) return std::unexpected(mt.error());
    ModTime = *mt;
    ChangeTime.reset();
    if (auto c = j.find("ChangeTime"); c != j.end() && c->is_string()) {
      auto ct = parseTime(c->get<std::string>());
      if (!ct) return std::unexpected(ct.error());
      ChangeTime = *ct;
    }
    ChunkSize = j.at("ChunkSize").get<int64_t>();
    FailureCount = j.value("FailureCount", int64_t{0});
    if (NumChunks < 0 || FileSize < 0 || ChunkSize < 0 || NumWorkers < 0) return base::fail("negative counts in the checkpoint");
    if (auto r = Runnable.fromJson(nlohmann::json::parse(j.at("Runnable").dump())); !r) return r;
    {
      std::lock_guard lock(activeMu_);
      active_.clear();
      for (auto it = j["Active"]["ChunkJobs"].begin(); it != j["Active"]["ChunkJobs"].end(); ++it) {
        active_[std::stoll(it.key())] =
            workingChunkJob{it.value().at("ChunkIdx").get<int64_t>(), it.value().at("ChunkFailureCount").get<int8_t>()};
      }
    }
    {
      std::lock_guard lock(successfulMu_);
      successful_.clear();
      for (auto it = j["Successfull"]["ChunkResults"].begin(); it != j["Successfull"]["ChunkResults"].end(); ++it) {
        const auto& v = it.value();
        const int64_t idx = std::stoll(it.key());
        if (idx < 0 || idx >= NumChunks) return base::fail("a chunk index of the checkpoint is out of range");
        successful_[idx] = resultChunkJob{v.at("ChunkIdx").get<int64_t>(), v.at("ChunkCID").get<std::string>(),
                                          v.at("ChunkMID").get<std::string>(), v.at("ChunkCidDescSize").get<int64_t>()};
      }
    }
    auto sealed = crypto::base64Decode(j.at("CipheredReadKey").get<std::string>());
    if (!sealed) return std::unexpected(sealed.error());
    auto readKey = open(*sealed);
    if (!readKey) return std::unexpected(readKey.error());
    CipheredReadKey = *readKey;
    auto meta = metadataBack(j.at("FileMetadata"));
    if (!meta) return std::unexpected(meta.error());
    {
      std::lock_guard lock(taskMu_);
      FileMetadata = std::move(*meta);
      if (auto e = uploadEventFrom(FileMetadata.UploadEvent)) event_ = *e;
    }
    MidPerChunkIndex.clear();
    for (auto it = j["MidPerChunkIndex"].begin(); it != j["MidPerChunkIndex"].end(); ++it) {
      MidPerChunkIndex[std::stoll(it.key())] = it.value().get<std::string>();
    }
    IsLowChunkCount = j.value("IsLowChunkCount", false);
    thumbnailInfo t;
    const auto& ti = j.at("ThumbnailInfo");
    t.IsUploaded = ti.value("IsUploaded", false);
    t.ThumbnailCID = ti.value("ThumbnailCID", "");
    t.FileMid = ti.value("FileMid", "");
    const std::string key = ti.value("BlockKey", "");
    if (!key.empty()) {
      auto raw = crypto::hexDecode(key);
      if (!raw) return std::unexpected(raw.error());
      auto plain = open(*raw);
      if (!plain) return std::unexpected(plain.error());
      t.BlockKey = crypto::hexEncode(*plain);
    }
    setThumbnail(t);
    return base::ok();
  } catch (const std::exception& e) {
    return base::fail(std::string("unreadable checkpoint: ") + e.what());
  }
}

void UploadPoller::repairAfterRestore() {
  const int64_t d = int64_t(successfulLen());
  const auto act = active();
  const int64_t a = int64_t(act.size());
  const thumbnailInfo thumb = thumbnail();
  bool hasThumb = false;
  std::string fileMid;
  {
    std::lock_guard lock(taskMu_);
    hasThumb = FileMetadata.HasThumbnail;
    fileMid = FileMetadata.FileMid;
  }
  const bool thumbPending = hasThumb && !(thumb.IsUploaded && thumb.FileMid == fileMid);
  std::string current = step();
  auto setStep = [&](std::string_view s) {
    std::lock_guard lock(taskMu_);
    task_.Step = std::string(s);
    current = task_.Step;
  };
  if (d != NumChunks || thumbPending) {
    if (!(d == 0 && a == 0)) {
      if (current == task::StepChunkUpload) {
        log().Info(ctx_, d > 0 ? "UploadPoller Core Resuming. Some chunks have already been uploaded"
                               : "UploadPoller Core Resuming. No chunk have been uploaded yet but processJob started in previous run.",
                   " ", FilePath);
      } else {
        log().Error(ctx_, "Uploadpoler save checkpoint has a bad step status ", current, " forcing it to ", task::StepChunkUpload);
        setStep(task::StepChunkUpload);
      }
    }
  } else if (task::IsBeforeStep(current, task::StepChunkUpload)) {
    log().Error(ctx_, "UploadPoller Core Save checkpoint has a bad step status ", current, " forcing it to ", task::StepMutableRecord);
    setStep(task::StepMutableRecord);
  } else {
    log().Info(ctx_, "UploadPoller Core Restore. All chunks have already been uploaded ", FilePath);
  }
  if (current == task::StepChunkUpload) {
    log().Info(ctx_, "UploadPoller Core Restore b.Successfull.Len() > 0 hence we check any chunks from ACTIVE we might still process");
    const auto done = successful();
    // A chunk that failed is back in RUNNABLE while the worker that tried it may still list it
    // (and two workers may list the same chunk, one after the other's failure): it goes back once.
    std::set<int64_t> queued;
    for (int i = 0; i < Runnable.Len(); ++i) queued.insert(Runnable.At(i).ChunkIdx);
    for (const auto& [w, job] : act) {
      if (done.count(job.ChunkIdx) || !queued.insert(job.ChunkIdx).second) continue;
      log().Debug(ctx_, "UploadPoller Core: restoring unfinished active chunk idx ", job.ChunkIdx, " reput in RUNNABLE");
      Runnable.PushBack(runnableJob{job.ChunkIdx, 1, job.ChunkFailureCount, 0});
    }
    // Every chunk not done must be in RUNNABLE exactly once.
    std::set<int64_t> seen;
    bool coherent = int64_t(Runnable.Len()) + d == NumChunks;
    for (int i = 0; coherent && i < Runnable.Len(); ++i) {
      const int64_t idx = Runnable.At(i).ChunkIdx;
      if (idx < 0 || idx >= NumChunks || done.count(idx) || !seen.insert(idx).second) coherent = false;
    }
    if (!coherent) {
      log().Error(ctx_, "UploadPoller Core incoherency detected amount of items in RUNNABLE (", int64_t(Runnable.Len()),
                  ") and SUCCESSFUL (", d, ")");
      Runnable.Clear();
      for (int64_t i = 0; i < NumChunks; ++i) {
        if (!done.count(i)) Runnable.PushBack(runnableJob{i, 0, 0, 0});
      }
      log().Info(ctx_, "UploadPoller Core incoherency should be fixed with RUNNABLE (", int64_t(Runnable.Len()), ") and SUCCESSFUL (", d, ")");
    }
  }
  int64_t progress = task::TaskStepToProgress(current);
  if (task::IsBeforeStep(current, task::StepChunkUpload) && IsLowChunkCount) {
    progress = computeChunkUploadProgress(d, NumChunks);
    if (d < NumChunks) makeProgressQueue(double(progress));
  }
  updateProgress(current, progress);
}

PollerBuild RestoreUploadPoller(const base::Context& ctx, const std::string& taskId) {
  PollerBuild out;
  const std::string path = checkpointPath(taskId);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    log().Info(ctx, "UploadPoller Core NewUploadPoller will be called. Not restoring save checkpoint file unavailable.");
    out.error = base::Error("open " + path + ": no such file or directory");
    return out;
  }
  log().Info(ctx, "UploadPoller Core Restore checkpoint save found ", path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
  out.job = std::make_unique<UploadPoller>(ctx);
  UploadPoller& b = *out.job;
  if (parsed.is_discarded() || !parsed.is_object()) {
    log().Error(ctx, "UploadPoller Core unreadable checkpoint ", path);
    out.error = base::Error("unreadable checkpoint " + path);
    return out;
  }
  if (auto r = b.loadCheckpoint(parsed); !r) {
    log().Error(ctx, "UploadPoller Core cannot restore the checkpoint: ", r.error());
    out.error = r.error();
    return out;
  }
  b.restored = true;
  b.startTimer({"OverallUploadPoller", "RestoreCheckpoint"});
  b.event().TimeStart = base::systemUnixSeconds();
  b.event().TimeEnd = 0;
  b.event().FailureReason.clear();
  if (b.TaskId != taskId) {
    out.error = base::Error("taskId from UploadPoller checkpoint does not correspond: " + taskId);
    return out;
  }
  auto stored = localdb::GetTask(taskId);
  if (!stored || stored->TaskId.empty()) {
    out.error = stored ? base::Error("no stored task " + taskId) : stored.error();
    return out;
  }
  b.withTask([&](task::TaskDesc& t, task::FileUploadOrUpdateMetadata&) { t = *stored; });
  if (auto size = b.openFile(b.FilePath); !size) {
    out.error = size.error();
    return out;
  } else if (*size != b.FileSize) {
    log().Infof(ctx, "UploadPoller Core dropping the checkpoint of task %s: %s has %d bytes, the checkpoint %d", taskId,
                b.FilePath, *size, b.FileSize);
    std::error_code ec;
    std::filesystem::remove(checkpointPath(taskId), ec);
    out.error = ErrFileChanged;
    return out;
  }
  if (b.ChunkSize == 0) {
    log().Error(ctx, "UploadPoller Core b.ChunkSize is 0 this should not happen");
    b.ChunkSize = DefaultChunkSize;
  }
  b.repairAfterRestore();
  if (monitoring::GetStorageStatus() == monitoring::READY) {
    if (auto r = b.peerSelection(); !r) out.error = r.error();
    return out;
  }
  log().Info(ctx, "UploadPoller Core Restore After checking runnable | Step:", b.step(), " NumChunks: ", b.NumChunks,
             " RUNNABLE: ", int64_t(b.Runnable.Len()), " SUCCESSFUL: ", int64_t(b.successfulLen()));
  b.endTimer({"RestoreCheckpoint"});
  return out;
}

}  // namespace tolm::transfer
