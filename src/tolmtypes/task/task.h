// The upload task: what the local application asked for, where the upload stands and how it
// ended. A TaskDesc is a value; every reader and writer works on its own copy. Only
// `MutableRecords` inside the working state is shared between the workers of one run, under
// the working state's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace tolm::task {

// The enumerations are texts: a stored task keeps whatever text it was written with.
using TaskTypeEnum = std::string;
using TaskStatusEnum = std::string;
using FailReasonEnum = std::string;
using TaskStepEnum = std::string;

inline constexpr std::string_view TaskTypeFileUpload = "FILE_UPLOAD";
inline constexpr std::string_view TaskTypeFileUpdate = "FILE_UPDATE";

inline constexpr std::string_view TaskStatusPending = "PENDING";
inline constexpr std::string_view TaskStatusInProgress = "IN_PROGRESS";
inline constexpr std::string_view TaskStatusSuccessful = "SUCCESSFUL";
inline constexpr std::string_view TaskStatusFailed = "FAILED";
inline constexpr std::string_view TaskStatusCanceled = "CANCELED";
inline constexpr std::string_view TaskStatusDeleted = "DELETED";

inline constexpr std::string_view FailReasonRetriable = "RETRIABLE";
inline constexpr std::string_view FailReasonNotRetriable = "NOT_RETRIABLE";
inline constexpr std::string_view FailReasonTooManyRetries = "TOO_MANY_RETRIES";
inline constexpr std::string_view FailReasonUserCancel = "USER_CANCEL";
inline constexpr std::string_view FailReasonNone = "";

inline constexpr std::string_view StepStartUploadPoller = "START_UPLOADPOLLER";
inline constexpr std::string_view StepPrepareFileDag = "PREPARE_FILE_DAG";
inline constexpr std::string_view StepChunking = "CHUNKING";
inline constexpr std::string_view StepChunkUpload = "CHUNK_UPLOAD";
inline constexpr std::string_view StepMutableRecord = "MUTABLE_RECORD";
inline constexpr std::string_view StepAsyncMutableUp = "ASYNC_MUTABLE_UP";
inline constexpr std::string_view StepSuccessful = "SUCCESSFUL";

// Error codes written into `ErrorMessage`.
inline constexpr std::string_view CodeNotEnoughPeers = "not_enough_peers";
inline constexpr std::string_view CodeFileSizeTooLarge = "file_size_too_large";
inline constexpr std::string_view CodeNotEnoughSpace = "not_enough_space";
inline constexpr std::string_view CodeUploadPollerInstantiation = "uploadpoller_instantiation";
inline constexpr std::string_view CodePrepareFileDagFailure = "prepare_file_dag_failure";
inline constexpr std::string_view CodeCreateMutableRecordsFailure = "create_mutable_records_failure";
inline constexpr std::string_view CodeAgentContextCancellation = "agent_context_cancellation";
inline constexpr std::string_view CodeUserContextCancellation = "user_context_cancellation";
inline constexpr std::string_view CodePrepareTaskFailure = "prepare_task_failure";
inline constexpr std::string_view CodeTooManyRetries = "too_many_retries";

// The process-wide error values, each an error whose text is its code.
inline const base::Error ErrNotEnoughPeers = base::Error::sentinel("not_enough_peers");
inline const base::Error ErrCreateMutableRecordsFailure = base::Error::sentinel("create_mutable_records_failure");
inline const base::Error ErrFileSizeTooLarge = base::Error::sentinel("file_size_too_large");
inline const base::Error ErrNotEnoughSpace = base::Error::sentinel("not_enough_space");
inline const base::Error ErrFileError = base::Error::sentinel("file_error");
inline const base::Error ErrTooManyRetries = base::Error::sentinel("too_many_retries");

// True when `other` lies at or after `step` in the upload order. Either step unknown: prints a
// warning line on the standard output and answers true.
bool IsBeforeStep(std::string_view step, std::string_view other);
// The progress percent of `step`; any step without one prints a warning line and gives 0.
int64_t TaskStepToProgress(std::string_view step);

// A value of a type owned by another part of the agent (a block descriptor, a record entry, a
// platform record, the chosen peers, the analytics record), kept whole: `bytes` is one encoded
// MessagePack value, self-describing, written and read by the type's owner. Empty = absent.
struct StoredValue {
  std::vector<uint8_t> bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const StoredValue&) const = default;
};

struct TaskExecutions {
  int64_t Started = 0;
  int64_t Stopped = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  bool operator==(const TaskExecutions&) const = default;
};

struct TaskTimeStamps {
  int64_t Submitted = 0;
  std::vector<TaskExecutions> Executions;
  bool operator==(const TaskTimeStamps&) const = default;
};

// A copyable holder of a lock: a copy gets a fresh, unlocked mutex.
struct CopyableSharedMutex {
  CopyableSharedMutex() = default;
  CopyableSharedMutex(const CopyableSharedMutex&) {}
  CopyableSharedMutex& operator=(const CopyableSharedMutex&) { return *this; }
  bool operator==(const CopyableSharedMutex&) const { return true; }
  mutable std::shared_mutex mu;
};

// The working state of one upload or update.
struct FileUploadOrUpdateMetadata {
  std::string VolumeMid;
  std::string ParentMid;
  std::string FileMid;
  CopyableSharedMutex mutableRecordsMutex;  // guards MutableRecords; not stored
  std::map<std::string, std::vector<StoredValue>> MutableRecords;  // batch method -> records
  std::string FileCid;
  std::map<int64_t, std::vector<StoredValue>> ShardCidDescList;  // chunk index -> shards
  std::vector<StoredValue> ChunkCidDescList;
  StoredValue FileDagCidDesc;
  StoredValue ParentCidDesc;
  std::vector<StoredValue> ParentMutables;
  StoredValue FileMidDesc;
  std::vector<uint8_t> Readkey;  // already encrypted with the node's local key
  std::vector<uint8_t> DedupKey;
  StoredValue UploadEvent;
  std::optional<StoredValue> FinalPeers;
  int64_t FileSize = 0;
  std::string FileName;
  std::string FilePath;
  std::vector<uint8_t> FileBlockKey;
  int64_t NbMetadataPeers = 0;
  int64_t NbDataShardPeers = 0;
  int64_t NbParityShardPeers = 0;
  bool IsUpdate = false;
  std::map<std::string, std::string> FileDates;
  bool HasThumbnail = false;

  // Take and release mutableRecordsMutex for writing.
  void LockMutableRecordsMutex() const { mutableRecordsMutex.mu.lock(); }
  void UnlockMutableRecordsMutex() const { mutableRecordsMutex.mu.unlock(); }
  bool operator==(const FileUploadOrUpdateMetadata&) const = default;
};

// The earlier form of the working state; only ever read from tasks stored by earlier versions.
struct FileUploadMetadata {
  std::string VolumeMid;
  std::string ParentMid;
  std::string FileMid;
  std::map<std::string, std::vector<StoredValue>> MutableRecords;
  std::string FileCid;
  std::map<int64_t, std::vector<StoredValue>> ShardCidDescList;
  std::vector<StoredValue> ChunkCidDescList;
  StoredValue FileDagCidDesc;
  StoredValue ParentCidDesc;
  std::vector<uint8_t> Readkey;
  StoredValue UploadEvent;
  int64_t FileSize = 0;
  std::string FileName;
  int64_t NbMetadataPeers = 0;
  int64_t NbDataShardPeers = 0;
  int64_t NbParityShardPeers = 0;
  bool operator==(const FileUploadMetadata&) const = default;
};

using TaskMetadata = std::variant<std::monostate, FileUploadOrUpdateMetadata, FileUploadMetadata>;

struct TaskDesc {
  std::string TaskId;
  TaskTypeEnum Type;
  TaskStepEnum Step;
  TaskStatusEnum Status;
  TaskTimeStamps TimeStamps;
  int64_t Progress = 0;
  FailReasonEnum FailReason;
  TaskMetadata Metadata;
  std::string Payload;
  std::string UserJWT;  // in memory only: never stored
  int64_t NbTentatives = 0;
  std::string ErrorMessage;

  // The working state when it is of the current form, else nullptr.
  FileUploadOrUpdateMetadata* uploadMetadata() { return std::get_if<FileUploadOrUpdateMetadata>(&Metadata); }
  const FileUploadOrUpdateMetadata* uploadMetadata() const {
    return std::get_if<FileUploadOrUpdateMetadata>(&Metadata);
  }
  bool operator==(const TaskDesc&) const = default;
};

}  // namespace tolm::task
