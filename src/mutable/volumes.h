// Volume and workspace records. A volume is a mutable record of type "VOLUME" read through the
// platform's volume request; a workspace has requests of its own and carries no previous hash.
// Content id, block key and dedup key are held encrypted with the user's read key. Stateless;
// safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/api/tolmplatformv1/api.h"
#include "src/mutable/records.h"

namespace tolm::mutablelayer {

struct Volume {
  std::string Mid;
  std::string Cid;
  std::string DedupKey;
  std::string BlockKey;
  int64_t Size = 0;
  bool operator==(const Volume&) const = default;
};

struct Workspace {
  std::string Mid;
  std::string Cid;
  std::string BlockKey;
  bool operator==(const Workspace&) const = default;
};

base::Result<Volume> GetVolume(const base::Context& ctx, const std::string& mid, const ReadKey& readKey);
base::Result<Volume> getDecryptedVolumeRecordFrom(const tolmplatformv1::Volume& record, const ReadKey& readKey);
base::Result<Volume> CreateVolume(const base::Context& ctx, const Volume& volume, const ReadKey& readKey);
// A hash conflict comes back as ErrHashCidConflict (its text is the one of any other failure,
// "Unable to create new Volume with mid ..."), so callers can tell it and retry.
base::Result<Volume> UpdateVolume(const base::Context& ctx, const std::string& previousHashCid, const ReadKey& readKey,
                                  const std::string& mid, const std::string& cid, const std::string& dedupKey,
                                  const std::string& blockKey, int64_t size);

base::Result<Workspace> GetWorkspace(const base::Context& ctx, const std::string& mid, const ReadKey& readKey);
base::Result<tolmplatformv1::Workspace> createWorkspaceAssigningEncryptedFields(const Workspace& workspace,
                                                                                const ReadKey& readKey);
// The cause when a workspace record of that MID exists already (status 409).
inline const base::Error ErrWorkspaceExists = base::Error::sentinel("workspace already exists");
base::Result<Workspace> CreateWorkspace(const base::Context& ctx, const Workspace& workspace, const ReadKey& readKey);
base::Result<Workspace> UpdateWorkspace(const base::Context& ctx, const Workspace& workspace, const ReadKey& readKey);

}  // namespace tolm::mutablelayer
