// The upload job restored from its checkpoint: the JSON read back key by key (sealed keys opened),
// the stored task and the file checked (a file of another size drops the checkpoint), then the
// step repaired against what was done and every chunk not done put back in RUNNABLE exactly once.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/base/clock.h"
#include "src/crypto/encoding.h"
#include "src/localdb/tasks.h"
#include "src/monitoring/state.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/transfer/upload_checkpoint_codec.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

using json = nlohmann::ordered_json;
using detail::metadataBack;
using detail::open;
using detail::parseTime;

// The member `key` of an object, or an empty object when `j` is no object or lacks it (a
// checkpoint cut short or written by an older version).
const json& memberOf(const json& j, const char* key) {
  static const json empty = json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it == j.end() ? empty : *it;
}

}  // namespace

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
      const json& jobs = memberOf(memberOf(j, "Active"), "ChunkJobs");
      for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        active_[std::stoll(it.key())] =
            workingChunkJob{it.value().at("ChunkIdx").get<int64_t>(), it.value().at("ChunkFailureCount").get<int8_t>()};
      }
    }
    {
      std::lock_guard lock(successfulMu_);
      successful_.clear();
      const json& results = memberOf(memberOf(j, "Successfull"), "ChunkResults");
      for (auto it = results.begin(); it != results.end(); ++it) {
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
    const json& mids = memberOf(j, "MidPerChunkIndex");
    for (auto it = mids.begin(); it != mids.end(); ++it) {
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
