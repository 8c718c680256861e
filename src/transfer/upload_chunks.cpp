// The upload job's preparation (metadata, peers, file DAG and placeholder record, queued records,
// thumbnail), its chunk job and its aggregation.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/memory.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/monitoring/state.h"
#include "src/mutable/records.h"
#include "src/mutable/volumes.h"
#include "src/p2p/placement/placement.h"
#include "src/p2p/storage/instruments.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/dag.h"
#include "src/transfer/file_async.h"
#include "src/transfer/files.h"
#include "src/transfer/limited_connectivity.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

using mutablelayer::MutableRecord;
using p2p::storage::CounterInc;

// Number of data shards a chunk is counted with: one per data-shard peer, capped at MaxDataShards.
// With a cap of 10, 14 peers would give 10 and 6 peers would give 6. The size is cast first
// because std::min needs both sides in one type.
int dataShardCount(const tolmtypes::FinalPeersStruct& peers) {
  return std::min<int>(int(peers.DataShards.size()), MaxDataShards);
}

// The commits of this agent's uploads into one volume, one at a time: a commit holds the MID
// locks of its parent and its volume while it rewrites and writes them, and another upload's
// commit would fail to take them within its few tries. Everything before the commit (chunks,
// records in bulk) runs side by side.
class CommitTurns {
 public:
  // False when `ctx` ends first.
  bool take(const base::Context& ctx, const std::string& volume) {
    std::unique_lock lock(mu_);
    // The context is looked at only while the volume is busy, so a free volume is taken even when
    // the context has already ended.
    while (busy_.count(volume)) {
      if (ctx.done()) return false;
      // Nothing here signals cv_ when the context ends, so the wait is cut into 20 ms slices: a
      // cancelled upload leaves the queue soon instead of sleeping until the next give().
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    busy_.insert(volume);
    return true;
  }
  // Must follow each successful take() for the same volume, or later commits into that volume wait
  // until their context ends. It wakes all waiters because those of different volumes share cv_;
  // waking just one could pick a thread whose volume is still busy.
  void give(const std::string& volume) {
    std::lock_guard lock(mu_);
    busy_.erase(volume);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;  // guarded by mu_
};

// One instance for the whole process, since the uploads that must take turns belong to different
// pollers. The language makes the first construction of a local static thread-safe.
CommitTurns& commitTurns() {
  static CommitTurns turns;
  return turns;
}

}  // namespace

// ---- preparation ----

base::Result<void> UploadPoller::prepareMetaData() {
  std::string parent;
  std::vector<uint8_t> sealedReadKey;
  {
    std::lock_guard lock(taskMu_);
    // taskMu_ is taken first and the records mutex second, as everywhere in this code where both
    // are held; the opposite order could deadlock with those places.
    std::unique_lock records(FileMetadata.mutableRecordsMutex.mu);
    FileMetadata.MutableRecords.clear();
    records.unlock();
    FileMetadata.ChunkCidDescList.clear();
    FileMetadata.ShardCidDescList.clear();
    FileMetadata.FileDagCidDesc = {};
    // A MID that is already there is kept, so a task that comes back with one goes on under the
    // same identity. An update is never given a new one, because it must address the file's
    // existing record.
    if (FileMetadata.FileMid.empty() && !FileMetadata.IsUpdate) {
      FileMetadata.FileMid = mutablelayer::GenerateNewMid(ctx_);
      if (FileMetadata.HasThumbnail) thumbnail_.FileMid = FileMetadata.FileMid;
    }
    parent = FileMetadata.ParentMid;
    // Copied out so that the key work and the lookups below run without taskMu_ held.
    sealedReadKey = FileMetadata.Readkey;
  }
  auto key = localKey();
  if (!key) {
    log().Error(ctx_, "Unable to generate the key - ", key.error());
    return std::unexpected(key.error());
  }
  auto readKey = crypto::DecryptCipherData(*key, sealedReadKey);
  if (!readKey) {
    log().Error(ctx_, "Unable to decrypt the readkey - ", readKey.error());
    return std::unexpected(readKey.error());
  }
  // Has to be set before the lookups that follow, which all read with this decrypted key, as do
  // the later record reads and writes of the job.
  CipheredReadKey = std::move(*readKey);
  std::string volumeMid = parent;
  // The parent may be a volume or a folder, and nothing in the task says which. A failed volume
  // lookup is therefore not reported; the parent is tried as a folder, whose DAG names its volume.
  // The job fails here only if both lookups fail, with the folder's error.
  if (!GetVolumeDagFromMid(ctx_, parent, CipheredReadKey)) {
    auto folder = GetFolderDagFromMid(ctx_, parent, CipheredReadKey);
    if (!folder) {
      log().Error(ctx_, "Unable to get the folder dag - ", folder.error());
      return std::unexpected(folder.error());
    }
    volumeMid = folder->VolumeMid;
  }
  auto volume = mutablelayer::GetVolume(ctx_, volumeMid, CipheredReadKey);
  if (!volume) {
    log().Error(ctx_, "Unable to get the volume - ", volume.error());
    return std::unexpected(volume.error());
  }
  auto dedup = crypto::hexDecode(volume->DedupKey);
  if (!dedup) {
    log().Error(ctx_, "Unable to decode dedup key: ", dedup.error());
    return std::unexpected(dedup.error());
  }
  {
    std::lock_guard lock(taskMu_);
    FileMetadata.DedupKey = std::move(*dedup);
  }
  return syncTaskMetadata();
}

// Replaces the peers, their counts in the task and, early enough in the job, the upload handler.
// prepareFileDagDesc and useP2PConnectivityMode call it with `fresh` set when the peers they have
// are too few.
base::Result<void> UploadPoller::peerSelection(bool fresh) {
  startTimer({"PeerSelection"});
  log().Debug(ctx_, "Starting b.peerSelection()");
  // One selection at a time: workers that find too few peers at once wait for the first. The
  // uploads that start side by side share one selection.
  std::lock_guard selecting(peersMu_);
  auto selected = sharedPeerSelection(ctx_, FileSize, fresh);
  if (!selected) {
    cumulateTimer({"PeerSelection"});
    return std::unexpected(selected.error());
  }
  // A new object instead of a write into the old one, so code that still holds the earlier pointer
  // keeps an unchanged set of peers.
  peers_ = std::make_shared<tolmtypes::FinalPeersStruct>(std::move(*selected));
  {
    std::lock_guard lock(taskMu_);
    FileMetadata.NbMetadataPeers = int64_t(peers_->Metadata.size());
    FileMetadata.NbDataShardPeers = int64_t(peers_->DataShards.size());
    FileMetadata.NbParityShardPeers = int64_t(peers_->ParityShards.size());
    FileMetadata.FinalPeers = toStored(*peers_);
  }
  cumulateTimer({"PeerSelection"});
  startTimer({"UploadHandlersInstantiation"});
  const std::string current = step();
  // A handler is created only while the task is before StepChunkUpload. From that step on, a
  // selection still refreshes peers_ and the stored counts but leaves the current handler in
  // place.
  if (task::IsBeforeStep(current, task::StepChunkUpload)) {
    if (handler_) oldHandlers_.push_back(handler_);  // closed with the job
    handler_ = CreateUploadHandler(ctx_, peers_);
  } else {
    log().Debug(ctx_, "peerSelection() does not call CreateUploadHandler since task is at step ", current);
  }
  endTimer({"UploadHandlersInstantiation"});
  log().Debug(ctx_, "peerSelection() done b.FileMetadata.NbMetadataPeers=", int64_t(peers_->Metadata.size()));
  return base::ok();
}

// Queues a record in the task without writing it to the platform; fileAggregationDefault sends the
// queue later. `method` is the key of the list: chunks go under "POST", a new file's final record
// under "PUT". taskMu_ is held over both the removal and the addition, so no other holder of it
// sees the list with the old record gone and the new one not yet there.
base::Result<void> UploadPoller::addRecordToMetadata(const MutableRecord& record, const std::string& method) {
  std::lock_guard lock(taskMu_);
  if (method == "POST") {
    // A chunk's record replaces a pending one of the same MID: a chunk redone after a resume
    // leaves one record.
    std::unique_lock records(FileMetadata.mutableRecordsMutex.mu);
    auto& list = FileMetadata.MutableRecords["POST"];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const task::StoredValue& v) {
                                // An entry that cannot be converted back to a record does not
                                // match and stays in the list.
                                auto r = mutableRecordFrom(v);
                                return r && r->Mid == record.Mid;
                              }),
               list.end());
  }
  auto r = AddRecordToMetaData(record, FileMetadata, method, CipheredReadKey);
  if (!r) log().Error(ctx_, "addRecordToMetadata: ", r.error());
  return r;
}

// Builds the file DAG before any chunk is uploaded. This works because the DAG lists chunks by
// MID, which can be generated up front, and not by CID, which exists only after encryption. A new
// file then gets an expiring placeholder record and a queued final one; an update keeps its
// current record and gets a sealed block key. Last, the DAG is pinned on the metadata peers and
// the task is saved.
base::Result<void> UploadPoller::prepareFileDagDesc() {
  log().Info(ctx_, "UploadPoller Core prepareFileDagDesc for ", FilePath);
  startTimer({"PrepareFileDag"});
  updateProgress(task::StepPrepareFileDag, 1);
  std::vector<tolmtypes::MidDesc> entries;
  for (int64_t i = 0; i < NumChunks; ++i) {
    const std::string mid = mutablelayer::GenerateNewMid(ctx_);
    // chunkJobWorkDefault looks its MID up here and fails the chunk if the index is missing, so
    // the map must be complete before the chunk jobs start.
    MidPerChunkIndex[i] = mid;
    // All chunks are full except the last, which takes the rest. For a FileSize of 25 and a
    // ChunkSize of 10 there are 3 chunks: 10, 10 and 25 - 10 * 2 = 5. A single chunk has the size
    // of the file.
    int64_t size = ChunkSize;
    if (NumChunks == 1) {
      size = FileSize;
    } else if (i == NumChunks - 1) {
      size = FileSize - ChunkSize * (NumChunks - 1);
    }
    entries.push_back(tolmtypes::MidDesc{mid, 1, size, std::string(tolmtypes::DagObjType::FileChunk), ""});
  }
  std::string fileMid, fileName;
  bool update = false;
  std::vector<uint8_t> dedup;
  {
    std::lock_guard lock(taskMu_);
    FileMetadata.ParentMutables.clear();
    fileMid = FileMetadata.FileMid;
    fileName = FileMetadata.FileName;
    update = FileMetadata.IsUpdate;
    dedup = FileMetadata.DedupKey;
  }
  if (update) {
    // An update keeps the name found in the file's present DAG, whatever name the task carried,
    // and writes it back to the task.
    auto old = GetFileDagFromMid(ctx_, fileMid, CipheredReadKey);
    if (old.error) return std::unexpected(*old.error);
    fileName = old.dag.Name;
    auto current = mutablelayer::GetMutableRecord(ctx_, fileMid, CipheredReadKey);
    if (!current) {
      log().Errorf(ctx_, "FileMetadataUpdate: %v error occured while fetching the mutable record for mid %s", current.error(), fileMid);
      return std::unexpected(current.error());
    }
    std::lock_guard lock(taskMu_);
    FileMetadata.FileName = fileName;
    // The record as it stands before the update. updateThumbnail later looks it up by file MID in
    // this list, and the commit receives it with the copy of the metadata.
    FileMetadata.ParentMutables.push_back(toStored(*current));
  }
  auto root = BuildRootDagCidDesc(ctx_, entries, fileName, fileMid, std::span<const uint8_t>(dedup), false);
  if (!root) return std::unexpected(root.error());
  {
    std::lock_guard lock(taskMu_);
    FileMetadata.FileDagCidDesc = toStored(root->desc);
    FileMetadata.FileCid = root->desc.Cid;
    // The thumbnail is sealed with the key of the file DAG, so uploadThumbnail can run only after
    // this line.
    thumbnail_.BlockKey = crypto::hexEncode(root->key);
  }
  if (update) {
    auto key = localKey();
    if (!key) {
      log().Error(ctx_, "Unable to generate the key - ", key.error());
      return std::unexpected(key.error());
    }
    // The DAG's key is sealed with the local key before it enters the task's metadata, which is
    // synced and saved further down.
    auto sealed = crypto::EncryptData(*key, root->key);
    if (!sealed) {
      log().Error(ctx_, "Unable to encrypt the key - ", sealed.error());
      return std::unexpected(sealed.error());
    }
    std::lock_guard lock(taskMu_);
    FileMetadata.FileBlockKey = std::move(*sealed);
  } else {
    MutableRecord placeholder;
    placeholder.Mid = fileMid;
    placeholder.Cid = root->desc.Cid;
    placeholder.BlockKey = crypto::hexEncode(root->key);
    placeholder.Size = FileSize;
    // Unix time in seconds. If PlaceholderExpiryDays were 7, the record would expire 7 * 24 * 3600
    // = 604800 seconds from now.
    placeholder.Expiry = base::systemUnixSeconds() + PlaceholderExpiryDays * 24 * 3600;
    placeholder.Type = "FILE";
    // The call gets its own copy, so `placeholder` keeps the values set above for the replacement
    // and for the final record, whatever happens to the argument.
    MutableRecord created = placeholder;
    auto c = mutablelayer::CreateMutableRecord(ctx_, created, CipheredReadKey);
    if (!c) {
      // A kill before the first checkpoint leaves our own placeholder: replace it, guarded by its hash.
      auto existing = mutablelayer::GetMutableRecord(ctx_, fileMid, CipheredReadKey);
      // Only a FILE record with an expiry counts as a leftover placeholder. A finished file's
      // record has Expiry 0 and must not be overwritten here, so in that case the original
      // creation error is returned.
      if (!existing || existing->Type != "FILE" || existing->Expiry == 0) {
        log().Error(ctx_, "UploadPoller Core cannot create the placeholder record: ", c.error());
        return std::unexpected(c.error());
      }
      mutablelayer::UpdatableMutableRecord u;
      u.Cid = placeholder.Cid;
      u.PreviousHashCid = existing->HashCid;
      u.Size = placeholder.Size;
      u.BlockKey = placeholder.BlockKey;
      u.Expiry = placeholder.Expiry;
      u.Type = "FILE";
      if (auto r = mutablelayer::UpdateMutableRecord(ctx_, fileMid, u, CipheredReadKey); !r) {
        log().Error(ctx_, "UploadPoller Core cannot replace the placeholder record: ", r.error());
        return std::unexpected(r.error());
      }
    }
    MutableRecord final = placeholder;
    // Expiry 0 is what sets the lasting record apart from the placeholder. Its PreviousHashCid is
    // the hash of the CID the placeholder was written with, so it follows on from that record.
    final.Expiry = 0;
    final.PreviousHashCid = mutablelayer::hashCidOf(root->desc.Cid);
    {
      std::lock_guard lock(taskMu_);
      // uploadThumbnail adds the thumbnail's CID to this Metadata in the queued record and fails
      // when there is none.
      final.Metadata = FileMetadata.FileDates;
    }
    if (auto r = addRecordToMetadata(final, "PUT"); !r) return r;
  }
  tolmtypes::FinalPeersStruct snapshot = peersSnapshot();
  if (monitoring::GetStorageStatus() == monitoring::READY && snapshot.Metadata.size() < MinPeers) {
    // Peers whose streams could not be opened left the upload: the file DAG would go to too few.
    log().Info(ctx_, "UploadPoller Core only ", int64_t(snapshot.Metadata.size()),
               " metadata peers left for the file DAG: selecting peers again");
    if (auto s = peerSelection(/*fresh=*/true); !s) return s;
    // peerSelection has replaced the peers, so the copy taken before it is stale and would send
    // the DAG to the old set.
    snapshot = peersSnapshot();
  }
  // The file DAG goes in the third group, as every metadata block an upload or a commit places
  // (the helper node files it under "VOLUME").
  if (auto r = AdaptiveMetaDataBlockPinningWithExistingPeers(ctx_, {}, {}, root->desc.Size, {root->desc}, {}, snapshot); !r) {
    log().Errorf(ctx_, "%s error occured while performing AdaptiveMetaDataBlockPinningWithExistingPeers", r.error().text());
    // Too few peers took the file DAG: a state of the network, not of the task, which a later
    // run may find better (the other failures here are the task's own).
    const base::Error& e = r.error();
    if (e.is(p2p::placement::ErrNotEnoughMetadataPeers) || e.is(p2p::placement::ErrOutOfPeers) ||
        e.is(p2p::placement::ErrNoPeers) || e.is(task::ErrNotEnoughPeers)) {
      return std::unexpected(task::ErrNotEnoughPeers);
    }
    return r;
  }
  {
    std::lock_guard lock(taskMu_);
    // Set only once the DAG has been pinned, then saved with the task. The results of the sync and
    // the save are dropped on purpose: the DAG is placed, and a missed checkpoint does not fail
    // the upload.
    FileMetadata.FileMidDesc =
        toStored(tolmtypes::MidDesc{fileMid, 1, FileSize, std::string(tolmtypes::DagObjType::File), fileName});
  }
  (void)syncTaskMetadata();
  (void)Save();
  log().Info(ctx_, "UploadPoller Core prepare filedag OK with hashCID: ", root->desc.HashCID);
  endTimer({"PrepareFileDag"});
  return base::ok();
}

// Takes the image saved locally under the task's id, compresses and seals it, sends it the way a
// chunk goes, and writes the resulting CID into the file's record. prepareFileDagDesc must have
// run, since it provides both the key and the record.
base::Result<void> UploadPoller::uploadThumbnail() {
  startTimer({"UploadThumbnail"});
  std::string fileMid;
  bool has = false, update = false;
  {
    std::lock_guard lock(taskMu_);
    has = FileMetadata.HasThumbnail;
    fileMid = FileMetadata.FileMid;
    update = FileMetadata.IsUpdate;
    if (!has) return base::ok();
    // A repeated run does not send the thumbnail again. The MID is compared too, so that a
    // thumbnail uploaded for another file MID does not count.
    if (thumbnail_.IsUploaded && thumbnail_.FileMid == fileMid) return base::ok();
    thumbnail_.FileMid = fileMid;
  }
  CounterInc("function_call_count", {"storage.uploadThumbnail", "false"});
  auto image = LocalBlockStore().GetBlockInBucket(ctx_, TmpTaskFilesBucket, TaskId);
  if (!image) {
    log().Errorf(ctx_, "%v error occured while fetching saved thumbnail data", image.error());
    return std::unexpected(image.error());
  }
  // Compression has to come before encryption, because encrypted bytes no longer compress.
  auto compressed = compression::EncodeWithLevel(*image, 9);
  if (!compressed) return std::unexpected(compressed.error());
  auto key = crypto::hexDecode(thumbnail().BlockKey);
  if (!key) return std::unexpected(key.error());
  auto sealed = crypto::EncryptData(*key, *compressed);
  if (!sealed) return std::unexpected(sealed.error());
  // Chunk indexes start at 0, so -1 cannot collide with a chunk of the file.
  auto desc = assignChunkForUpload(-1, std::move(*sealed));
  if (!desc) {
    log().Errorf(ctx_, "%v error occured while uploading the thumbnail", desc.error());
    return std::unexpected(desc.error());
  }
  // An update has no queued "PUT" record from prepareFileDagDesc, so its CID goes into the
  // existing record kept in ParentMutables. A new file's CID goes into the queued final record.
  if (update) {
    if (auto r = updateThumbnail(desc->Cid); !r) return r;
  } else {
    std::lock_guard lock(taskMu_);
    std::unique_lock records(FileMetadata.mutableRecordsMutex.mu);
    std::vector<task::StoredValue>& list = FileMetadata.MutableRecords["PUT"];
    auto found = getMutableRecordfromMutables(ctx_, list, fileMid);
    if (!found) return std::unexpected(found.error());
    if (!found->record.Metadata) {
      log().Errorf(ctx_, "Unable to find the Mutable record to update Thumbnail Cid for Mid %s and TaskID %s", fileMid, TaskId);
      return base::fail(base::sprintf("Unable to find the Mutable record to update Thumbnail Cid for Mid %s and TaskID %s",
                                      fileMid, TaskId));
    }
    (*found->record.Metadata)["thumbnailCid"] = desc->Cid;
    // `found->record` is a converted copy; the change takes effect only when it is stored back at
    // the position where it was found. The records lock stays held from lookup to store, so that
    // position remains valid.
    list[size_t(found->position)] = toStored(found->record);
  }
  {
    // Marked as uploaded only after the record carries the CID; a failure before this point makes
    // the next run start the thumbnail over.
    std::lock_guard lock(taskMu_);
    thumbnail_.ThumbnailCID = desc->Cid;
    thumbnail_.IsUploaded = true;
  }
  CounterInc("function_call_count", {"storage.uploadThumbnail", "true"});
  endTimer({"UploadThumbnail"});
  return base::ok();
}

// The update's counterpart to the queued-record branch in uploadThumbnail, which calls it with
// taskMu_ released because the lock is taken here. A record without Metadata is stored back
// unchanged.
base::Result<void> UploadPoller::updateThumbnail(const std::string& thumbnailCid) {
  std::lock_guard lock(taskMu_);
  auto found = getMutableRecordfromMutables(ctx_, FileMetadata.ParentMutables, FileMetadata.FileMid);
  if (!found) return std::unexpected(found.error());
  if (found->record.Metadata) (*found->record.Metadata)["thumbnailCid"] = thumbnailCid;
  FileMetadata.ParentMutables[size_t(found->position)] = toStored(found->record);
  return base::ok();
}

// ---- chunks ----

base::Result<resultChunkJob> chunkJobWorkDefault(UploadPoller& b, const runnableJob& r) {
  // One chunk from file to queued record: read, compress and encrypt, upload by the route that the
  // storage status allows, then queue a "CHUNK" record that ties the chunk's prepared MID to its
  // new CID and key. Several of these run side by side, so shared task data is reached through
  // withTask or the poller's own locking methods.
  const base::Context& ctx = b.context();
  if (ctx.done()) {
    log().Errorf(ctx, "context error probably cancelled task %s", *ctx.err());
    return std::unexpected(*ctx.err());
  }
  // The argument is a byte offset: with a ChunkSize of 1000, chunk 3 starts at 3000.
  auto plain = b.retrieveChunkContent(r.ChunkIdx * b.ChunkSize);
  if (!plain) {
    log().Error(ctx, "retrieveChunkContent chunk #", r.ChunkIdx, ": ", plain.error());
    return std::unexpected(plain.error());
  }
  std::vector<uint8_t> blockKey;
  b.withTask([&](task::TaskDesc&, task::FileUploadOrUpdateMetadata& m) { blockKey = m.FileBlockKey; });
  std::vector<Bytes> chunks;
  chunks.push_back(std::move(*plain));  // (a braced list would copy the chunk)
  std::vector<Bytes> keys;
  std::optional<std::span<const uint8_t>> dedup;
  // prepareFileDagDesc fills FileBlockKey only for an update. When it is empty, `dedup` stays
  // unset instead of pointing at an empty key.
  if (!blockKey.empty()) dedup = std::span<const uint8_t>(blockKey);
  if (auto e = CompressAndEncryptChunks(chunks, dedup, keys); !e) {
    log().Error(ctx, "CompressAndEncryptChunks chunk #", r.ChunkIdx, ": ", e.error());
    return std::unexpected(e.error());
  }
  // The encrypted bytes are moved away here, so chunks[0] must not be read again. The key needed
  // for the record is still in keys[0].
  auto desc = b.assignChunkForUpload(r.ChunkIdx, std::move(chunks[0]));
  if (!desc) return std::unexpected(desc.error());
  if (b.peers()) {
    // Shards are cut only on the READY route; in limited mode the chunk is handed over whole, so
    // only the chunk counter moves.
    if (b.event().ConnectivityMode == monitoring::READY) {
      const int k = dataShardCount(b.peersSnapshot());
      b.event().NbDataShardsUploaded.fetch_add(k);
      b.event().NbParityShardsUploaded.fetch_add(k);
    }
    b.event().NbChunksUploaded.fetch_add(1);
  }
  log().Debug(ctx, "Chunk #", r.ChunkIdx, " CID received Storage status:", monitoring::GetStorageStatus());
  auto mid = b.MidPerChunkIndex.find(r.ChunkIdx);
  // find() is used because operator[] would insert an empty MID into a map that the other chunk
  // jobs read at the same time.
  if (mid == b.MidPerChunkIndex.end()) {
    const std::string text = "cannot find mid for chunk idx " + std::to_string(r.ChunkIdx);
    log().Error(ctx, text);
    return base::fail(text);
  }
  MutableRecord record;
  record.Mid = mid->second;
  record.Cid = desc->Cid;
  record.BlockKey = crypto::hexEncode(keys[0]);
  record.Size = desc->Size;
  record.Type = "CHUNK";
  if (auto a = b.addRecordToMetadata(record, "POST"); !a) return std::unexpected(a.error());
  log().Debug(ctx, "chunkJobWorkDefault [OK] chunk #", r.ChunkIdx);
  return resultChunkJob{r.ChunkIdx, desc->Cid, mid->second, desc->Size};
}

// Picks the route for one encrypted block, a chunk or the thumbnail. The status is read once, so
// the mode noted in event_ and the route taken agree even if the status changes meanwhile. Any
// status other than READY_LIMITED or READY fails the block.
base::Result<tolmtypes::CidDesc> UploadPoller::assignChunkForUpload(int64_t chunk, std::vector<uint8_t> encrypted) {
  const std::string status = monitoring::GetStorageStatus();
  if (status == monitoring::READY_LIMITED) {
    log().Debug(ctx_, "start useLimitedConnectivityMode chunk #", chunk);
    {
      std::lock_guard lock(taskMu_);
      event_.ConnectivityMode = std::string(monitoring::READY_LIMITED);
    }
    auto d = useLimitedConnectivityMode(std::move(encrypted), chunk);
    if (!d) {
      log().Error(ctx_, "useLimitedConnectivityMode chunk FAIL #", chunk, " err:", d.error().text());
      return d;
    }
    log().Debug(ctx_, "useLimitedConnectivityMode [OK] chunk #", chunk);
    return d;
  }
  if (status == monitoring::READY) {
    log().Debug(ctx_, "start useP2PConnectivityMode chunk #", chunk);
    {
      std::lock_guard lock(taskMu_);
      event_.ConnectivityMode = std::string(monitoring::READY);
    }
    auto d = useP2PConnectivityMode(chunk, std::move(encrypted));
    if (!d) {
      log().Error(ctx_, "useP2PConnectivityMode chunk FAIL #", chunk, " err:", d.error().text());
      return d;
    }
    log().Debug(ctx_, "useP2PConnectivityMode [OK] chunk #", chunk);
    return d;
  }
  log().Error(ctx_, "Bad connectivity mode for chunkJobWorkDefault ", status);
  return base::fail("wrong connectiviy mode");
}

// Hands the whole encrypted chunk over without cutting shards, then builds the descriptor from the
// returned CID and size so that callers see the same type as on the peer route.
base::Result<tolmtypes::CidDesc> UploadPoller::useLimitedConnectivityMode(std::vector<uint8_t> encrypted, int64_t chunk) {
  std::string fileMid, hash;
  {
    std::lock_guard lock(taskMu_);
    fileMid = FileMetadata.FileMid;
    // `hash` stays empty if the stored file DAG descriptor cannot be converted.
    if (auto d = cidDescFrom(FileMetadata.FileDagCidDesc)) hash = d->HashCID;
  }
  auto placed = LimitedConnectivityAddChunk(ctx_, encrypted, fileMid, hash, chunk);
  if (!placed) {
    log().Errorf(ctx_, "Error occured while adding chunk in Limited Connectivity. Failed with Error: %s", placed.error());
    return std::unexpected(placed.error());
  }
  tolmtypes::CidDesc d;
  d.Cid = placed->cid;
  d.Version = 1;
  d.Size = placed->size;
  d.Type = std::string(tolmtypes::BlockType::EncDataDag);
  d.MPTR = fileMid;
  d.HashCID = mutablelayer::hashCidOf(placed->cid);
  return d;
}

// Cuts one encrypted chunk into shards, builds the chunk's DAG, hands both to the upload handler
// and waits until the shards are placed. Returns the descriptor of the chunk DAG, whose CID goes
// into the chunk's record.
base::Result<tolmtypes::CidDesc> UploadPoller::useP2PConnectivityMode(int64_t chunk, std::vector<uint8_t> encrypted) {
  // Asks for the handler on every call, because the selection below may replace it. Data peers and
  // metadata peers must each reach MinPeers.
  auto enough = [&] {
    auto h = handler();
    return peers() && h && h->numberDataPeers() >= MinPeers && h->numberMetadataPeers() >= MinPeers;
  };
  if (!enough()) {
    if (auto s = peerSelection(/*fresh=*/true); !s) return std::unexpected(s.error());
    // Checked again because a selection can succeed and the handler still end up with too few
    // peers of one kind.
    if (!enough()) return std::unexpected(task::ErrNotEnoughPeers);
  }
  // Fetched after the possible selection and used for the whole chunk, so shards are cut for, and
  // assigned to, the peers of one handler even if another worker selects anew.
  auto h = handler();
  std::string fileMid, hash;
  {
    std::lock_guard lock(taskMu_);
    fileMid = FileMetadata.FileMid;
    if (auto d = cidDescFrom(FileMetadata.FileDagCidDesc)) hash = d->HashCID;
  }
  contentnode::IpfsService().IncrementBlockStoreIoOperationCount();
  // The destructor lowers the count on every way out, including the many early returns below.
  struct Lower {
    ~Lower() { contentnode::IpfsService().DecrementBlockStoreIoOperationCount(); }
  } lower;
  const tolmtypes::FinalPeersStruct snapshot = h->peersSnapshot();
  std::vector<Bytes> chunks;
  chunks.push_back(std::move(encrypted));  // (a braced list would copy the chunk)
  // The attempt's shard and chunk DAG files go when it ends: placed, their bytes are on the peers;
  // failed, the chunk is cut again (into other shards, a new file's key being new at every
  // attempt), and its blocks would only fill the disk.
  OutgoingBlocksGuard files(ctx_);
  ShardTable shards;
  auto g = GenerateAndAddAllShardsToLocalBlockStore(ctx_, fileMid, chunks, snapshot, false, &event_, shards);
  // Done before the result is checked, so that shards written ahead of a failure are also handed
  // to the guard and removed.
  for (const auto& [_, list] : shards) {
    std::vector<std::string> cids;
    for (const auto& d : list) cids.push_back(d.Cid);
    files.hold(std::move(cids));
  }
  // One chunk went in, so exactly one entry must come out; dags[0] and the assignment below rely
  // on it.
  if (!g || shards.size() != 1) {
    CounterInc("uploader_count", {"chunkJobWorkDefault::GenerateAndAddAllShardsToLocalBlockStore", "false",
                                  g ? std::string("no shards") : g.error().text()});
    // A full disk keeps its error as the cause, so callers can still recognise ErrLocalDiskFull.
    // Other failures are reduced to a fixed text, with the detail going to the counter.
    if (!g && g.error().is(ErrLocalDiskFull)) {
      log().Errorf(ctx_, "UploadPoller Core the disk of %s is full: %s", tmpBlockStorageDir(), g.error().text());
      return std::unexpected(base::Error::withCause("GenerateAndAddAllShardsToLocalBlockStore failed", g.error()));
    }
    return base::fail("GenerateAndAddAllShardsToLocalBlockStore failed");
  }
  // Cutting shards takes time and the status may have changed since assignChunkForUpload read it,
  // so it is checked again before more work is done.
  if (monitoring::GetStorageStatus() != monitoring::READY) return base::fail("storage status not READY");
  std::vector<tolmtypes::CidDesc> dags;
  auto built = BuildChunkCidDescList(ctx_, fileMid, chunks, shards, false, dags);
  for (const auto& d : dags) {
    // A descriptor without a CID names no block, so there is nothing for the guard to remove.
    if (!d.Cid.empty()) files.hold({d.Cid});
  }
  if (!built) {
    CounterInc("uploader_count", {"chunkJobWorkDefault::BuildChunkCidDescList", "false", built.error().text()});
    if (built.error().is(ErrLocalDiskFull)) {
      log().Errorf(ctx_, "UploadPoller Core the disk of %s is full: %s", tmpBlockStorageDir(), built.error().text());
      return std::unexpected(base::Error::withCause("BuildChunkCidDescList failed", built.error()));
    }
    return base::fail("BuildChunkCidDescList failed");
  }
  if (dags.size() != 1) return base::fail("chunkCidDescList has size != 1");
  // The shards are in their files: the chunk's buffer serves the next chunk, and its slot another
  // chunk, while this one's shards travel.
  base::reuseLater(std::move(chunks[0]));
  giveChunkSlotBack();
  // The chunk DAG and each of its shards carry the hash of the file DAG, which ties them to the
  // file. It must be set before assignShards receives them.
  dags[0].HashCID = hash;
  for (auto& [_, list] : shards) {
    for (auto& d : list) d.HashCID = hash;
  }
  auto a = h->assignShards(chunk, shards, dags);
  if (!a) {
    CounterInc("uploader_count", {"chunkJobWorkDefault::assignShards", "false", a.error().text()});
    log().Error(ctx_, "b.uploadHandler.assignShards ", a.error().text());
    return std::unexpected(a.error());
  }
  h->increaseNumberOfBlocks(a->jobs);
  log().Debug(ctx_, "waitForShardsToUpload numberOfUploadJobs=", int64_t(a->jobs));
  // The function must not return before this wait ends: returning destroys `files`, and with it
  // the local shard files that are still being sent.
  auto w = h->waitForShardsToUpload(chunk, a->jobs, a->pending, a->feedback, progressQueue_.get(), progressHolder_.get());
  if (!w) {
    CounterInc("uploader_count", {"chunkJobWorkDefault::waitForShardsToUpload", "false", w.error().text()});
    return std::unexpected(w.error());
  }
  return dags[0];
}

// ---- aggregation ----

base::Result<void> fileAggregationDefault(UploadPoller& b) {
  // Finishes the upload in two stages: the queued records are written in bulk, then the commit
  // updates the file's place in the mutable layer. The step saved between them lets a resumed job
  // skip the first stage.
  const base::Context& ctx = b.context();
  log().Info(ctx, "UploadPoller: chunks uploaded starting fileAggregationDefault");
  b.startTimer({"FileAggregation", "CreateOrUpdateBulkMutableRecords"});
  if (ctx.done()) {
    log().Errorf(ctx, "context error probably cancelled task %s", *ctx.err());
    return std::unexpected(*ctx.err());
  }
  if (task::IsBeforeStep(b.step(), task::StepMutableRecord)) {
    std::map<std::string, std::vector<MutableRecord>> byMethod;
    // The records are copied under the locks and written after their release, so the network calls
    // do not block other users of the task.
    b.withTask([&](task::TaskDesc&, task::FileUploadOrUpdateMetadata& m) {
      std::shared_lock records(m.mutableRecordsMutex.mu);
      for (const auto& [method, list] : m.MutableRecords) {
        for (const auto& v : list) {
          if (auto r = mutableRecordFrom(v)) byMethod[method].push_back(*r);
        }
      }
    });
    // The check costs one lookup per record, so it is made only for a restored job; a fresh run
    // has written none of its queue yet.
    if (b.restored) {
      // A run stopped during the bulk write: what the platform already holds as queued (same hash
      // and expiry) is not written twice.
      for (auto& [method, list] : byMethod) {
        std::erase_if(list, [&](const MutableRecord& r) {
          auto have = mutablelayer::GetMutableRecord(ctx, r.Mid, b.CipheredReadKey);
          // The expiry is compared as well because a new file's placeholder and its final record
          // share a CID: the placeholder has a future expiry, the queued record 0. The hash alone
          // could not tell them apart, and the final record might be left out.
          return have && have->HashCid == r.HashCid && have->Expiry == r.Expiry;
        });
      }
      // Emptied methods are removed so that byMethod.empty() below means that nothing is left to
      // write, and the bulk call is skipped.
      std::erase_if(byMethod, [](const auto& entry) { return entry.second.empty(); });
    }
    if (auto r = byMethod.empty() ? base::ok() : mutablelayer::CreateOrUpdateBulkMutableRecords(ctx, byMethod, {}); !r) {
      log().Errorf(ctx, "UploadPoller Core Unable to updates/inserts the records in the mutable layer: %s", r.error());
      // The platform's text is kept as the message, while the cause lets callers recognise the
      // kind of failure.
      return std::unexpected(base::Error::withCause(r.error().text(), task::ErrCreateMutableRecordsFailure));
    }
    log().Info(ctx, "UploadPoller Core: CreateOrUpdateBulkMutableRecords [OK]");
    // The step moves on only after the bulk write has succeeded. A stop before the save brings the
    // next run back into this branch, where the check for restored jobs drops what was already
    // written.
    b.updateProgress(task::StepAsyncMutableUp, 99);
    (void)b.Save();
  } else {
    log().Debug(ctx, "UploadPoller Core Restore will ommit CreateOrUpdateBulkMutableRecords because it has been done already");
  }
  b.endTimer({"CreateOrUpdateBulkMutableRecords"});
  b.startTimer({"AsyncFileUploadUpdateMutable"});
  if (b.step() != task::StepAsyncMutableUp) {
    log().Error(ctx, "UploadPoller Core Error task step which should be StepAsyncMutableUp but is ", b.step(),
                ". This should not happen please investigate.");
  }
  task::FileUploadOrUpdateMetadata copy;
  // The commit works on a copy, so neither the task lock nor the records lock is held while it
  // waits for its turn and talks to the platform.
  b.withTask([&](task::TaskDesc&, task::FileUploadOrUpdateMetadata& m) {
    std::shared_lock records(m.mutableRecordsMutex.mu);
    copy = m;
  });
  const tolmtypes::FinalPeersStruct snapshot = b.peersSnapshot();
  if (!commitTurns().take(ctx, copy.VolumeMid)) {
    log().Errorf(ctx, "context error probably cancelled task %s", *ctx.err());
    return std::unexpected(*ctx.err());
  }
  auto committed = AsyncFileUploadUpdateMutable(ctx, snapshot, monitoring::GetStorageStatus(), copy);
  // The turn is given back before the result is examined, so a failed commit frees the volume as
  // well.
  commitTurns().give(copy.VolumeMid);
  if (auto& r = committed; !r) {
    log().Errorf(ctx, "UploadPoller Core error occured updating the Mutable Layer: %s", r.error());
    return r;
  }
  // The handler's totals are final only now that all chunks are done; they are put into the event
  // and synced with the task.
  if (auto h = b.handler()) {
    b.event().TotalNumberOfBlocks.store(h->totalNumberOfBlocks());
    b.event().TotalNumberOfProxiedBlocks.store(h->totalNumberOfProxiedBlocks());
    (void)b.syncTaskMetadata();
  }
  log().Info(ctx, "UploadPoller Core: Upload success fileAggregationDefault [OK]");
  b.endTimer({"AsyncFileUploadUpdateMutable", "FileAggregation"});
  return base::ok();
}

}  // namespace tolm::transfer
