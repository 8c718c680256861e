// One upload job (UploadPoller): the local file cut into chunks, each read, compressed, encrypted
// and put on the network by a pool of chunk workers, its record queued; then the thumbnail, the
// pending records written in bulk, the parent and the account updated. The job's state is
// checkpointed as JSON in "<data location>/uploadpoller/<task id>" (directory 0700, file 0600,
// written to a temporary file, synced and renamed) after the file DAG is prepared, every 10th
// chunk, after the bulk write and when a run fails; a later run of the same task resumes from it,
// skipping every phase its step shows done. The read key, the dedup key and the file DAG's key
// never stand in the checkpoint in clear: they are sealed with the node's local key.
//
// Chunking: chunks of 18 MiB; a file of fewer than 4 whole chunks is cut into 4 (size / 4, at
// least 1 byte); the last chunk takes the remainder. Files above 50 GiB are refused.
//
// Concurrency: Launch runs on the caller's thread with a dispatcher, NumWorkers chunk workers (in
// lanes: NumWorkers chunks coded at once, more in flight) and, for at most 10 chunks, a progress
// listener; all are joined before Launch returns. Several jobs run side by side (the task queue
// runs several uploads): a chunk is worked on only while it holds one of the process's chunk slots
// (as many as processor cores, shared by every job), the jobs that start together share one peer
// selection, and their commits into one volume take turns. Runnable has its own lock, ACTIVE and
// SUCCESSFUL theirs; taskMu_ guards the task record, the metadata and the analytics record; fileMu_
// keeps the file open while chunks are read from it (side by side) and is held alone to open or
// close it; saveMu_ serialises checkpoint writes.
// Lock order: saveMu_, taskMu_, ACTIVE, SUCCESSFUL, the runnable deque's own lock; nothing holds
// ACTIVE, SUCCESSFUL or the deque's lock while taking another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/metrics/upload_event.h"
#include "src/mutable/records.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/upload_handler.h"
#include "src/tolmtypes/peers.h"
#include "src/tolmtypes/task/task.h"
#include "src/utils/deque.h"

namespace tolm::transfer {

inline constexpr int64_t DefaultChunkSize = 18 * 1024 * 1024;
inline constexpr int64_t MaxFileSize = 50LL * 1024 * 1024 * 1024;
inline constexpr int64_t LowChunkCount = 10;
inline constexpr int MaxChunkAttempts = 6;
inline constexpr int64_t SaveEvery = 10;
inline constexpr std::chrono::milliseconds DispatcherPoll{400};
// How long the chunk slots keep the buffers their chunks left for reuse once no chunk holds a slot.
inline constexpr std::chrono::seconds KeptChunkBuffersIdle{5};
inline constexpr int64_t PlaceholderExpiryDays = 45;

// The local file is no longer the one the job started on (another size, modification time or
// file under its path): the chunks read so far belong to another version. The run stops and the
// task fails retriably; its checkpoint goes, so the next run starts over on the new content.
inline const base::Error ErrFileChanged = base::Error::sentinel("file_changed_during_upload");

struct runnableJob {
  int64_t ChunkIdx = 0;
  uint8_t Status = 0;  // 0 new, 1 put back after a failure or taken back from ACTIVE
  int8_t ChunkFailureCount = 0;
  int64_t ShardsDisseminationCount = 0;
  bool operator==(const runnableJob&) const = default;
};
// For both JSON kinds (the checkpoint writes its keys in order).
template <typename Json>
void to_json(Json& j, const runnableJob& r) {
  j = Json{{"ChunkIdx", r.ChunkIdx},
           {"Status", r.Status},
           {"ChunkFailureCount", r.ChunkFailureCount},
           {"ShardsDisseminationCount", r.ShardsDisseminationCount}};
}
template <typename Json>
void from_json(const Json& j, runnableJob& r) {
  r.ChunkIdx = j.at("ChunkIdx").template get<int64_t>();
  r.Status = j.at("Status").template get<uint8_t>();
  r.ChunkFailureCount = j.at("ChunkFailureCount").template get<int8_t>();
  r.ShardsDisseminationCount = j.value("ShardsDisseminationCount", int64_t{0});
}

struct workingChunkJob {
  int64_t ChunkIdx = 0;
  int8_t ChunkFailureCount = 0;
  bool operator==(const workingChunkJob&) const = default;
};

struct resultChunkJob {
  int64_t ChunkIdx = 0;
  std::string ChunkCID;
  std::string ChunkMID;
  int64_t ChunkCidDescSize = 0;
  bool operator==(const resultChunkJob&) const = default;
};

struct thumbnailInfo {
  bool IsUploaded = false;
  std::string ThumbnailCID;
  std::string FileMid;
  std::string BlockKey;  // in memory: lowercase hex of the file DAG key
  bool operator==(const thumbnailInfo&) const = default;
};

struct ExecClock {
  std::string Label;
  std::chrono::system_clock::time_point Start{}, End{};
  std::chrono::nanoseconds Duration{0};
};

// The 14 timer labels, in order.
const std::vector<std::string>& uploadTimerLabels();

// Chunk length and count for a file of `size` bytes.
struct Chunking {
  int64_t chunkSize = 0;
  int64_t numChunks = 0;
};
Chunking chunkingFor(int64_t size);
// 3 + done x 95 / n, truncated; 98 when n is 0.
int64_t computeChunkUploadProgress(int64_t done, int64_t n);
// Whether the chunk that brings the count done to `done` of `n` writes the progress: every chunk
// up to 100 chunks, above that each n / 95-th.
bool chunkProgressDue(int64_t done, int64_t n);

class UploadPoller;
struct PollerBuild;
using ChunkJob = std::function<base::Result<resultChunkJob>(UploadPoller&, const runnableJob&)>;
using Aggregation = std::function<base::Result<void>(UploadPoller&)>;

class UploadPoller {
 public:
  explicit UploadPoller(const base::Context& ctx);
  ~UploadPoller();
  UploadPoller(const UploadPoller&) = delete;
  UploadPoller& operator=(const UploadPoller&) = delete;

  // ---- checkpointed fields ----
  std::string TaskId;
  int64_t NumWorkers = 0;
  int64_t NumChunks = 0;
  std::string FilePath;
  int64_t FileSize = 0;
  std::optional<std::chrono::system_clock::time_point> ModTime;
  // The file's change time when the job was built: unlike the modification time, no user can set
  // it back, so a rewrite that restores the modification time still shows in it. Checkpointed as
  // "ChangeTime" (absent from older checkpoints: then taken when the file is opened).
  std::optional<std::chrono::system_clock::time_point> ChangeTime;
  int64_t ChunkSize = 0;
  std::atomic<int64_t> FailureCount{0};
  utils::Deque<runnableJob> Runnable;
  std::vector<uint8_t> CipheredReadKey;  // in memory: the read key in clear
  std::map<int64_t, std::string> MidPerChunkIndex;
  bool IsLowChunkCount = false;
  // Set when the job was rebuilt from its checkpoint (not checkpointed).
  bool restored = false;

  // ACTIVE and SUCCESSFUL.
  void insertActive(int64_t worker, workingChunkJob job);
  // A chunk whose attempt failed goes back to RUNNABLE and leaves the worker's ACTIVE entry.
  void putBack(int64_t worker, runnableJob job);
  std::map<int64_t, workingChunkJob> active() const;
  void insertSuccessful(int64_t chunk, resultChunkJob result);
  std::map<int64_t, resultChunkJob> successful() const;
  size_t successfulLen() const;

  // ---- the task ----
  // A copy of the task record the job runs.
  task::TaskDesc task() const;
  // Runs `fn` on the task record and the metadata under the task lock.
  void withTask(const std::function<void(task::TaskDesc&, task::FileUploadOrUpdateMetadata&)>& fn);
  std::string step() const;
  thumbnailInfo thumbnail() const;
  void setThumbnail(thumbnailInfo t);
  metrics::FileUploadEvent& event() { return event_; }
  std::shared_ptr<UploadHandler> handler() const;
  std::shared_ptr<tolmtypes::FinalPeersStruct> peers() const;
  // A copy of the selected peers (empty before a selection), read under the handler's lock.
  tolmtypes::FinalPeersStruct peersSnapshot() const;
  const base::Context& context() const { return ctx_; }

  // ---- the job's life (the checkpoint file's path is checkpointPath(TaskId)) ----
  base::Result<void> Save();
  void Close();
  base::Result<int64_t> openFile(const std::string& path);
  void removeSaveAndClearTmpStorage();
  base::Result<std::string> checkpointJson();

  // ---- the run ----
  base::Result<void> Launch(const ChunkJob& job, const Aggregation& aggregation);
  void updateProgress(std::string_view step, int64_t progress);
  base::Result<void> syncTaskMetadata();

  // ---- preparation (file DAG, peers, records, thumbnail) ----
  base::Result<void> prepareMetaData();
  // Selects the upload's peers (and, before the chunk phase, makes its upload handler): a
  // selection shared with the uploads that start beside it unless `fresh`.
  base::Result<void> peerSelection(bool fresh = false);
  base::Result<void> prepareFileDagDesc();
  base::Result<void> addRecordToMetadata(const mutablelayer::MutableRecord& record, const std::string& method);
  base::Result<void> uploadThumbnail();
  // An update's thumbnail: its content id goes into the metadata of the file's current record
  // (kept in ParentMutables, written at the end of the upload).
  base::Result<void> updateThumbnail(const std::string& thumbnailCid);

  // ---- chunks ----
  // For a chunk job whose chunk has left memory (its shards are in their files): the worker's
  // chunk slot goes to the next chunk of any upload while this one's shards travel. Does nothing
  // on a thread that holds no slot (or has given it back).
  static void giveChunkSlotBack();
  base::Result<tolmtypes::CidDesc> assignChunkForUpload(int64_t chunk, std::vector<uint8_t> encrypted);
  // The chunk at `offset`, read whole; fails with ErrFileChanged when the file is found changed
  // after the read.
  base::Result<std::vector<uint8_t>> retrieveChunkContent(int64_t offset);
  // Whether the file under FilePath is still the one opened, with the size and modification time
  // the job started with: ErrFileChanged (logged with what changed) or ErrFileError when it is gone.
  // Succeeds while no file is open (a job that reads none).
  base::Result<void> checkFileUnchanged();
  // The error that stopped the run before its chunks were all placed (ErrFileChanged,
  // ErrLocalDiskFull, or the last error of a chunk that failed every attempt), if any.
  std::optional<base::Error> stoppedBy() const;
  // After a failed chunk: the task names the wait and is stored; true when its peers have been too
  // few for longer than peerShortageBound() (the run is to stop). endWait() after a placed chunk.
  bool waitAfterFailure(const base::Error& e);
  void endWait();

  // ---- timers ----
  void startTimer(std::initializer_list<std::string_view> labels);
  void cumulateTimer(std::initializer_list<std::string_view> labels);
  void endTimer(std::initializer_list<std::string_view> labels);
  void updateTimerInMetaData(std::initializer_list<std::string_view> labels);
  std::map<std::string, ExecClock> timers() const;

  // Builds the initial job: chunks in RUNNABLE, workers, the analytics record, peers when READY.
  base::Result<void> constructInitialUploadPoller(int64_t size, int64_t chunkSize, int64_t workers);
  // Binds the job to `task` (a new execution record, "START_UPLOADPOLLER", a fresh analytics
  // record, a copy of the metadata) and prepares the metadata.
  base::Result<void> withTaskDesc(task::TaskDesc task);
  // Restores the checkpointed fields from its JSON; keys sealed under the local key are opened.
  base::Result<void> loadCheckpoint(const nlohmann::json& j);
  // Repairs the step and RUNNABLE after a restore and shows the restored progress.
  void repairAfterRestore();

 private:
  friend PollerBuild RestoreUploadPoller(const base::Context&, const std::string&);

  base::Result<void> runChunkPhase(const ChunkJob& job);
  void processJob(int64_t worker, const ChunkJob& job);
  // Hands RUNNABLE chunks to the workers until all are SUCCESSFUL, the job's context ends or
  // `phase` (the chunk phase) does.
  void dispatcher(const base::Context& phase);
  bool fileGone();
  base::Result<tolmtypes::CidDesc> useP2PConnectivityMode(int64_t chunk, std::vector<uint8_t> encrypted);
  base::Result<tolmtypes::CidDesc> useLimitedConnectivityMode(std::vector<uint8_t> encrypted, int64_t chunk);
  void makeProgressQueue(double start);
  void closeProgressQueue();

  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex saveMu_;
  mutable std::recursive_mutex taskMu_;
  task::TaskDesc task_;      // guarded by taskMu_
  thumbnailInfo thumbnail_;  // guarded by taskMu_

 public:
  task::FileUploadOrUpdateMetadata FileMetadata;  // guarded by taskMu_ (its records also by their own lock)

 private:
  metrics::FileUploadEvent event_;  // counters atomic; the rest under taskMu_

  mutable std::mutex activeMu_;
  std::map<int64_t, workingChunkJob> active_;  // guarded by activeMu_
  mutable std::mutex successfulMu_;
  std::map<int64_t, resultChunkJob> successful_;  // guarded by successfulMu_

  mutable std::mutex timersMu_;
  std::map<std::string, ExecClock> timers_;  // guarded by timersMu_

  std::shared_mutex fileMu_;
  int fd_ = -1;  // guarded by fileMu_
  dev_t fileDev_ = 0;  // guarded by fileMu_; the open file's identity
  ino_t fileIno_ = 0;  // guarded by fileMu_

  std::optional<base::Error> stoppedBy_;  // guarded by taskMu_
  // Since when the chunks have found too few peers with none placed, and whether the task's
  // ErrorMessage names a wait after a failed chunk; both guarded by taskMu_.
  std::optional<std::chrono::steady_clock::time_point> shortSince_;
  bool showsWait_ = false;

  mutable std::mutex peersMu_;                                 // one selection at a time
  std::shared_ptr<tolmtypes::FinalPeersStruct> peers_;          // guarded by peersMu_
  std::shared_ptr<UploadHandler> handler_;                      // guarded by peersMu_
  std::vector<std::shared_ptr<UploadHandler>> oldHandlers_;     // guarded by peersMu_; closed with the job

  std::unique_ptr<BlockingQueue<runnableJob>> handOver_;
  std::unique_ptr<BlockingQueue<resultChunkJob>> results_;
  std::shared_ptr<LowChunkProgressHandler> progressHolder_;
  std::shared_ptr<ProgressQueue> progressQueue_;
  std::atomic<bool> resultsEnded_{false};
  bool closed_ = false;
};

// "<data location>/uploadpoller/<task id>".
std::string checkpointPath(const std::string& taskId);
// What a task that `e` failed shows as its error: the text of the first error of its chain of
// causes ("not_enough_peers" for a peer shortage wrapped on its way up).
std::string failureCode(const base::Error& e);
// How long a run goes on while its chunks find too few peers and none is placed: one selection for
// each attempt a chunk has, each waiting out the storage requests' cut-off (PeerSelectionTimeout
// and a fifth more; 14.4 s by default).
std::chrono::milliseconds peerShortageBound();
// The sets of buffers the chunk slots keep for the next chunks (none once idle), and how many
// times idle slots have freed theirs. For tests.
std::pair<size_t, uint64_t> keptChunkBuffers();
// The change time (st_ctim) of a file's status.
std::chrono::system_clock::time_point changeTimeOf(const struct stat& st);

// The chosen peers as the metadata's `FinalPeers` keeps them (one MessagePack map of the three
// peer maps, each answer by its field names, its metrics snapshot as the message's bytes), and
// as the checkpoint writes them (JSON under the same names, times in RFC 3339, the snapshot as
// the message's JSON under its field names, an absent snapshot as null).
task::StoredValue toStored(const tolmtypes::FinalPeersStruct& peers);
base::Result<tolmtypes::FinalPeersStruct> finalPeersFrom(const task::StoredValue& value);
nlohmann::ordered_json finalPeersJson(const tolmtypes::FinalPeersStruct& peers);
base::Result<tolmtypes::FinalPeersStruct> finalPeersFromJson(const nlohmann::ordered_json& j);

// A job and the error of its build or restore; the job is there also on error (the caller
// closes it).
struct PollerBuild {
  std::unique_ptr<UploadPoller> job;
  std::optional<base::Error> error;
};

// A new job for `task`.
PollerBuild NewUploadPoller(const base::Context& ctx, task::TaskDesc task);
// The job of the task's checkpoint; any error means a new job is built instead.
PollerBuild RestoreUploadPoller(const base::Context& ctx, const std::string& taskId);

// The default chunk job and aggregation.
base::Result<resultChunkJob> chunkJobWorkDefault(UploadPoller& job, const runnableJob& r);
base::Result<void> fileAggregationDefault(UploadPoller& job);

}  // namespace tolm::transfer
