// The checkpoint's value codecs: times, sealed keys, and the task's metadata with its content and
// mutable descriptors, records and upload event, key by key (the chosen peers have their own
// codec, upload_checkpoint_peers.cpp).
#include "src/transfer/upload_checkpoint_codec.h"

#include <cstdio>
#include <ctime>

#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

using json = nlohmann::ordered_json;
using Time = std::chrono::system_clock::time_point;

}  // namespace

namespace detail {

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
    // Exactly "hh:mm" (the checks stop at the end of the text, which is no digit).
    auto digit = [&](int i) { return rest[i] >= '0' && rest[i] <= '9'; };
    if (!digit(1) || !digit(2) || rest[3] != ':' || !digit(4) || !digit(5)) return base::fail("bad time zone in " + s);
    const int h = (rest[1] - '0') * 10 + (rest[2] - '0'), m = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = (h * 3600 + m * 60) * (*rest == '-' ? -1 : 1);
    rest += 6;
  } else {
    return base::fail("bad time " + s);
  }
  if (*rest) return base::fail("bad time " + s);
  const int64_t secs = int64_t(timegm(&tm)) - offset;
  // Seconds the clock's nanoseconds can hold (years 1678 to 2262), or the conversion overflows.
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count() - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return base::fail("time out of range " + s);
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

}  // namespace detail

namespace {

using detail::bytesOf;
using detail::open;
using detail::seal;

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

json finalPeersField(const std::optional<task::StoredValue>& v) {
  if (!v || v->empty()) return nullptr;
  auto peers = finalPeersFrom(*v);
  if (!peers) return nullptr;
  return finalPeersJson(*peers);
}

base::Result<std::vector<uint8_t>> base64Field(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::vector<uint8_t>{};
  return crypto::base64Decode(j[key].get<std::string>());
}

}  // namespace

namespace detail {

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

}  // namespace detail

}  // namespace tolm::transfer
