// The data-accounting check: every 12 hours it adds up the sizes of everything in the volume and
// the trash of the workspace the local application last opened, compares the sum with the
// platform's figure for the account and sends the difference. One reconciliation makes at most 4
// attempts, 60 seconds apart; nothing is sent unless every part of the sum was read. All waits go
// through base::clock().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/tolmtypes/dag.h"

namespace tolm::scheduler {

inline constexpr std::chrono::hours CheckPeriod{12};
inline constexpr int MaxAttempts = 4;
inline constexpr std::chrono::seconds AttemptPause{60};

// The workspace the local application last opened; all empty until one is opened.
struct Workspace {
  std::string volumeMid;
  std::string trashMid;
  std::string readKeyHex;
};

// The volume's record, decrypted.
struct Volume {
  std::string Mid;
  std::string Cid;
  std::string BlockKey;  // hexadecimal text
  int64_t Size = 0;
};

// What the check needs of one platform record.
struct RecordSize {
  std::string Mid;
  int64_t Size = 0;
};

// What the check calls in the mutable layer, the transfer engine, the namespace and the local
// API; the start-up installs the implementation. Implementations are thread-safe.
class DataAccountingServices {
 public:
  virtual ~DataAccountingServices() = default;
  virtual Workspace currentWorkspace() = 0;
  virtual std::string currentUserAccountId() = 0;
  // Locks all the MIDs or none; fails when any is locked already. Never waits.
  virtual base::Result<void> AddMIDLocks(const std::vector<std::string>& mids) = 0;
  virtual void RemoveMIDLocks(const std::vector<std::string>& mids) = 0;
  virtual base::Result<Volume> GetVolume(const base::Context& ctx, const std::string& mid,
                                         const std::vector<uint8_t>& readKey) = 0;
  virtual base::Result<tolmtypes::TolmVolumeDag> GetVolumeDag(const base::Context& ctx, const std::string& cid,
                                                              const std::vector<uint8_t>& blockKey) = 0;
  virtual base::Result<tolmtypes::TolmTrashDag> GetTrashDagFromMid(const base::Context& ctx, const std::string& mid,
                                                                   const std::vector<uint8_t>& readKey) = 0;
  // The records of the directory and of all its descendants; with `continueOnFailure` false a
  // failing subdirectory fails the call.
  virtual base::Result<std::vector<RecordSize>> GetDescendantsMutableRecords(const base::Context& ctx,
                                                                             const std::string& mid,
                                                                             const std::vector<uint8_t>& readKey,
                                                                             bool continueOnFailure) = 0;
  // The platform's figure (storageSize) for the current account.
  virtual base::Result<int64_t> GetDataAccountingByAccountIDWithResponse(const base::Context& ctx) = 0;
  virtual base::Result<void> IncreaseDataAccounting(const base::Context& ctx, const std::string& accountId,
                                                    int64_t size) = 0;
};

void installDataAccountingServices(std::shared_ptr<DataAccountingServices> services);

// The check's loop: the first reconciliation 12 hours after the call, then every 12 hours.
// Returns only when `ctx` is done (never, in the daemon).
void DataAccountChecker(const base::Context& ctx);
// One reconciliation with its attempts.
void updateDataAccountInfo(const base::Context& ctx);

// The sizes, each record id counted once per attempt (`counted`).
base::Result<int64_t> calculateVolumeSize(const base::Context& ctx, const tolmtypes::TolmVolumeDag& volume,
                                          const std::vector<uint8_t>& readKey, std::set<std::string>& counted);
base::Result<int64_t> calculateTrashSize(const base::Context& ctx, const tolmtypes::TolmTrashDag& trash,
                                         const std::vector<uint8_t>& readKey, std::set<std::string>& counted);
base::Result<int64_t> getDirectorySize(const base::Context& ctx, const std::string& mid,
                                       const std::vector<uint8_t>& readKey, std::set<std::string>& counted);
// Volume size plus trash size minus the platform's figure.
base::Result<int64_t> dataAccountDifference(const base::Context& ctx, const tolmtypes::TolmVolumeDag& volume,
                                            const tolmtypes::TolmTrashDag& trash,
                                            const std::vector<uint8_t>& readKey, std::set<std::string>& counted);

// Strict hexadecimal decoding: an odd length or a non-hex digit is an error.
base::Result<std::vector<uint8_t>> decodeHex(const std::string& text);

}  // namespace tolm::scheduler
