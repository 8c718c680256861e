// The data-accounting check: every 12 hours it adds up the sizes of everything in the volume and
// the trash of the workspace the local application last opened, compares the sum with the
// platform's figure for the account and sends the difference. One reconciliation makes at most 4
// attempts, 60 seconds apart; nothing is sent unless every part of the sum was read. All waits go
// through base::clock().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// What the check calls in the subsystems above this one. The composition root fills in what
// exists at start-up: the mutable layer (the volume record, the platform's figure and the
// increase), the transfer engine (the two DAG readers), the namespace (the MID lock table and the
// descendants' records) and the local API (the workspace last opened). Installed functions must
// be thread-safe. Without `currentWorkspace` no workspace is open, so the check is not ready; any
// other missing function fails the attempt that needs it.
struct DataAccountingServices {
  std::function<Workspace()> currentWorkspace;
  // The account that owns the workspace of the read key, empty when it is not known: the figure
  // compared and the difference sent are that account's, never the last profile's read.
  std::function<std::string(const std::vector<uint8_t>& readKey)> workspaceAccountId;
  // Locks all the MIDs or none; fails when any is locked already. Never waits.
  std::function<base::Result<void>(const std::vector<std::string>& mids)> AddMIDLocks;
  std::function<void(const std::vector<std::string>& mids)> RemoveMIDLocks;
  std::function<base::Result<Volume>(const base::Context& ctx, const std::string& mid,
                                     const std::vector<uint8_t>& readKey)>
      GetVolume;
  std::function<base::Result<tolmtypes::TolmVolumeDag>(const base::Context& ctx, const std::string& cid,
                                                       const std::vector<uint8_t>& blockKey)>
      GetVolumeDag;
  std::function<base::Result<tolmtypes::TolmTrashDag>(const base::Context& ctx, const std::string& mid,
                                                      const std::vector<uint8_t>& readKey)>
      GetTrashDagFromMid;
  // The records of the directory and of all its descendants; with `continueOnFailure` false a
  // failing subdirectory fails the call.
  std::function<base::Result<std::vector<RecordSize>>(const base::Context& ctx, const std::string& mid,
                                                      const std::vector<uint8_t>& readKey, bool continueOnFailure)>
      GetDescendantsMutableRecords;
  // The platform's figure (storageSize) for the account.
  std::function<base::Result<int64_t>(const base::Context& ctx, const std::string& accountId)>
      GetDataAccountingByAccountIDWithResponse;
  std::function<base::Result<void>(const base::Context& ctx, const std::string& accountId, int64_t size)>
      IncreaseDataAccounting;
};

// Replaces the installed services (an empty record uninstalls them all).
void installDataAccountingServices(DataAccountingServices services);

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
// Volume size plus trash size minus the platform's figure for the account.
base::Result<int64_t> dataAccountDifference(const base::Context& ctx, const tolmtypes::TolmVolumeDag& volume,
                                            const tolmtypes::TolmTrashDag& trash,
                                            const std::vector<uint8_t>& readKey, std::set<std::string>& counted,
                                            const std::string& accountId);

// Strict hexadecimal decoding: an odd length or a non-hex digit is an error.
base::Result<std::vector<uint8_t>> decodeHex(const std::string& text);

}  // namespace tolm::scheduler
