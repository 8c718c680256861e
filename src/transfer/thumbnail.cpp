#include "src/transfer/thumbnail.h"

#include <memory>

#include "lib/base/format.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/helper/api.h"
#include "src/monitoring/state.h"
#include "src/mutable/record_turns.h"
#include "src/mutable/state.h"
#include "src/transfer/dag.h"
#include "src/transfer/download.h"
#include "src/transfer/limited_connectivity.h"
#include "src/transfer/namespace_services.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_proxy_chunk.h"

namespace tolm::transfer {
namespace {

constexpr int kThumbnailAttempts = 5;
const std::vector<std::string> kEditableMetadata = {"size", "updateDate", "createDate", "accessDate"};

// As one chunk through its own upload handler, no analytics event.
base::Result<std::string> storeThumbnailOnPeers(const base::Context& ctx, const std::string& mptr,
                                                const std::string& hashCid, std::span<const uint8_t> encrypted) {
  auto placed = CreateDataChunkWithProxy(ctx, mptr, hashCid, encrypted);
  if (!placed) return std::unexpected(placed.error());
  return placed->cid;
}

// The record's metadata as stored now; reading it needs no read key.
base::Result<mutablelayer::MutableRecordMetadata> currentMetadata(const base::Context& ctx, const std::string& mid) {
  auto r = mutablelayer::PlatformClient()->GetMutableRecordWithResponse(ctx, mid, {});
  if (!r) return std::unexpected(r.error());
  if (r->StatusCode() != 200 || !r->JSON200) {
    return base::fail(base::sprintf("unable to get Mutable record for mid %s, received HTTP status code: %d", mid,
                                    r->StatusCode()));
  }
  return r->JSON200->Metadata.value_or(mutablelayer::MutableRecordMetadata{});
}

// Reads the metadata, applies `change` and writes it whole, in the record's turn: no other
// metadata writer of this agent, nor a structural change writing the record back with the
// metadata it read, lands in between.
base::Result<void> mergeMetadata(const base::Context& ctx, const std::string& mid,
                                 const mutablelayer::MutableRecordMetadata& change) {
  auto turn = mutablelayer::takeRecordTurn(ctx, {mid});
  if (!turn) return std::unexpected(turn.error());
  auto metadata = currentMetadata(ctx, mid);
  if (!metadata) {
    log().Errorf(ctx, "%s", metadata.error().text());
    return std::unexpected(metadata.error());
  }
  for (const auto& [key, value] : change) (*metadata)[key] = value;
  if (auto written = mutablelayer::UpdateMutableRecordMetadata(ctx, mid, *metadata); !written) {
    log().Errorf(ctx, "%s", written.error().text());
    return std::unexpected(written.error());
  }
  return base::ok();
}

}  // namespace

base::Result<std::string> UploadThumbnail(const base::Context& ctx, std::span<const uint8_t> thumbnail,
                                          std::span<const uint8_t> fileKey, const std::string& mptr,
                                          const std::string& hashCid) {
  if (thumbnail.size() > MaxThumbnailBytes) return std::unexpected(ErrThumbnailTooLarge);
  auto compressed = compression::EncodeWithLevel(thumbnail, 9);
  if (!compressed) return std::unexpected(compressed.error());
  auto encrypted = crypto::EncryptData(fileKey, *compressed);
  if (!encrypted) return std::unexpected(encrypted.error());
  const std::string status = monitoring::GetStorageStatus();
  if (status == monitoring::READY) return storeThumbnailOnPeers(ctx, mptr, hashCid, *encrypted);
  if (status == monitoring::READY_LIMITED) {
    auto placed = LimitedConnectivityAddChunk(ctx, *encrypted, mptr, hashCid, 0);
    if (!placed) return std::unexpected(placed.error());
    return placed->cid;
  }
  return base::fail(base::sprintf("unknown storage status: %s", status));
}

base::Result<void> UpdateThumbnail(const base::Context& ctx, const std::string& fileMid,
                                   const mutablelayer::ReadKey& readKey, std::span<const uint8_t> thumbnail) {
  if (thumbnail.empty()) return std::unexpected(ErrEmptyThumbnail);
  // The thumbnail is named the way a structural change is written, so that it meets a change of
  // another device to the same file (a rename re-keys the file and stores the thumbnail it finds
  // again) in the platform's previous-hash check, whichever lands first. The file's DAG is sealed
  // again under a fresh key, so that naming moves the record's hash; the thumbnail is stored under
  // that key; then, under the workspace lock and the records' turns, the file's record (new DAG and
  // thumbnail, the rest as it stands) and the workspace's trash (written back as read: a crossing
  // trash refuses the write) go in one all-or-nothing request conditional on the hashes read.
  // A refusal starts over from the record as it is then.
  std::shared_ptr<NamespaceInterface> ns = Namespace();
  const std::string trashMid = ns ? ns->WorkspaceTrash(readKey) : std::string();
  for (int attempt = 0; attempt < kThumbnailAttempts; ++attempt) {
    FileDagFromMid file = GetFileDagFromMid(ctx, fileMid, readKey);
    if (file.error) return std::unexpected(*file.error);
    auto resealed = AddFileDag(ctx, std::nullopt, file.dag.Name, file.dag.Version, file.dag.Type, file.dag.Chunks);
    if (!resealed) return std::unexpected(resealed.error());
    const std::string dagCid = resealed->block.cid().toString();
    auto cid = UploadThumbnail(ctx, thumbnail, resealed->key, fileMid, mutablelayer::hashCidOf(dagCid));
    if (!cid) return std::unexpected(cid.error());
    tolmtypes::CidDesc dagDesc;
    dagDesc.Cid = dagCid;
    dagDesc.Version = 1;
    dagDesc.Size = static_cast<int64_t>(resealed->block.data().size());
    dagDesc.Type = std::string(tolmtypes::BlockType::EncDataDag);
    dagDesc.MPTR = fileMid;
    dagDesc.HashCID = mutablelayer::hashCidOf(dagCid);
    if (auto placed = AdaptiveMetaDataBlockPinning(ctx, {}, {}, dagDesc.Size, {dagDesc}, {}); !placed) {
      log().Errorf(ctx, "Unable to update the records on remote peers: %s", placed.error().text());
      return std::unexpected(placed.error());
    }

    std::shared_ptr<void> workspace;
    if (ns) {
      auto held = ns->LockWorkspace(ctx, readKey);
      if (!held) return std::unexpected(held.error());
      workspace = std::move(*held);
    }
    std::vector<std::string> mids{fileMid};
    if (!trashMid.empty()) mids.push_back(trashMid);
    auto turn = mutablelayer::takeRecordTurn(ctx, mids);
    if (!turn) return std::unexpected(turn.error());
    auto now = mutablelayer::GetBulkMutableRecords(ctx, mids, readKey);
    if (!now) return std::unexpected(now.error());
    std::vector<mutablelayer::MutableRecord> writes;
    for (const auto& r : *now) {
      mutablelayer::MutableRecord w = r;
      w.PreviousHashCid = r.HashCid;
      if (r.Mid == fileMid) {
        if (r.HashCid != file.record.HashCid) break;  // changed since the DAG was read: start over
        w.Cid = dagCid;
        w.BlockKey = crypto::hexEncode(resealed->key);
        if (w.Type.empty()) w.Type = "FILE";
        w.Metadata = r.Metadata.value_or(mutablelayer::MutableRecordMetadata{});
        (*w.Metadata)["thumbnailCid"] = *cid;
        writes.insert(writes.begin(), std::move(w));
      } else {
        writes.push_back(std::move(w));
      }
    }
    if (writes.size() != mids.size() || writes.front().Mid != fileMid) continue;
    auto written = mutablelayer::UpdateBulkMutableRecords(ctx, writes, readKey);
    if (written) return base::ok();
    if (written.error().is(mutablelayer::ErrHashCidConflict)) {
      log().Info(ctx, "The file's record changed while its thumbnail was stored: storing it again");
      continue;
    }
    log().Errorf(ctx, "%s", written.error().text());
    return std::unexpected(written.error());
  }
  return std::unexpected(mutablelayer::ErrHashCidConflict);
}

base::Result<std::vector<ThumbnailResponse>> GetThumbnails(const base::Context& ctx,
                                                           const std::vector<std::string>& fileMids,
                                                           const mutablelayer::ReadKey& readKey) {
  auto records = mutablelayer::GetBulkMutableRecords(ctx, fileMids, readKey);
  if (!records) return std::unexpected(records.error());
  // However many files, the call ends within the time of one chunk's read (its DAG, then its
  // shards): the thumbnails not fetched by then fail with the deadline.
  auto [readCtx, done] = base::withTimeout(ctx, 2 * shardFetchTimeout());
  std::vector<ThumbnailResponse> answers;
  for (const auto& record : *records) {
    auto fetched = fetchThumbnailFromMutableRecord(readCtx, record);
    if (!fetched) {
      answers.push_back({record.Mid, {}, fetched.error()});
    } else {
      answers.push_back({fetched->mid, std::move(fetched->thumbnail), std::nullopt});
    }
  }
  done();
  return answers;
}

base::Result<FetchedThumbnail> fetchThumbnailFromMutableRecord(const base::Context& ctx,
                                                               const mutablelayer::MutableRecord& record) {
  auto key = crypto::hexDecode(record.BlockKey);
  if (!key) {
    log().Errorf(ctx, "Unable to decode block key: %s", key.error().text());
    return std::unexpected(key.error());
  }
  if (!record.Metadata || !record.Metadata->count("thumbnailCid")) return std::unexpected(ErrNoThumbnail);
  auto encrypted = getThumbnailData(ctx, record.Metadata->at("thumbnailCid"));
  if (!encrypted) {
    log().Error(ctx, encrypted.error().text());
    return std::unexpected(encrypted.error());
  }
  auto compressed = crypto::DecryptCipherData(*key, *encrypted);
  if (!compressed) {
    log().Errorf(ctx, "Unable to decrypt chunk from bytes: %s", compressed.error().text());
    return std::unexpected(compressed.error());
  }
  auto plain = compression::Decode(*compressed);
  if (!plain) return std::unexpected(plain.error());
  return FetchedThumbnail{record.Mid, std::move(*plain)};
}

base::Result<Bytes> getThumbnailData(const base::Context& ctx, const std::string& cid) {
  if (monitoring::GetStorageStatus() == monitoring::READY_LIMITED) {
    log().Debug(ctx, "Retrieving chunk data using a helper node");
    auto [chunkCtx, done] = base::withTimeout(ctx, ChunkFetchTimeout);
    auto answer = mutablelayer::HelperClient()->GetP2pStorageChunkChunkCidWithResponse(chunkCtx, cid, {});
    done();
    if (!answer) {
      log().Errorf(ctx, "Unable to get chunk by cid: %s", cid);
      return std::unexpected(answer.error());
    }
    if (answer->StatusCode() != 200) {
      const std::string text =
          base::sprintf("Unable to get chunk by cid: %s with statusCode %d", cid, answer->StatusCode());
      log().Error(ctx, text);
      return base::fail(text);
    }
    return Bytes(answer->Body.begin(), answer->Body.end());
  }
  auto dag = GetChunkDag(ctx, cid);  // bounded as a download's block reads are
  if (!dag) {
    log().Error(ctx, dag.error().text());
    return std::unexpected(dag.error());
  }
  log().Infof(ctx, "Getting shards for chunk cid:%s", cid);
  metrics::FileDownloadedEvent dropped;
  auto shards = GetChunkData(ctx, &dropped, dag->Type, dag->Version, dag->EccParam.Data, dag->EccParam.Parity,
                             dag->Shards, dag->Size);
  if (!shards) return std::unexpected(shards.error());
  return joinDataShards(*shards, dag->EccParam.Data, dag->Size);
}

base::Result<void> UpdateMetadata(const base::Context& ctx, const std::string& mid,
                                  const std::map<std::string, std::string>& values) {
  mutablelayer::MutableRecordMetadata kept;
  for (const auto& key : kEditableMetadata) {
    if (auto it = values.find(key); it != values.end()) kept[key] = it->second;
  }
  if (kept.empty()) return base::ok();
  return mergeMetadata(ctx, mid, kept);
}

}  // namespace tolm::transfer
