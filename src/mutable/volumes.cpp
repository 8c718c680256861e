/*
 * Reads and writes volume and workspace records on the platform, encrypting and decrypting their
 * secret fields on this side. Volume writes go through the general mutable record functions with
 * type "VOLUME", while volume reads and all workspace requests call the platform client directly.
 * Successful writes return the values the caller passed in, not a copy read back. Transport errors
 * from direct calls are passed on as they are, and unexpected statuses become a text naming the
 * mid.
 */
#include "src/mutable/volumes.h"

#include "src/mutable/state.h"

namespace tolm::mutablelayer {
namespace v1 = tolmplatformv1;

namespace {
// Gives the platform's own error text, or an empty one when the answer carried no decoded error
// body.
template <typename R>
std::string messageOf(const std::optional<R>& error) {
  return error ? error->Message : std::string();
}
}  // namespace

base::Result<Volume> GetVolume(const base::Context& ctx, const std::string& mid, const ReadKey& readKey) {
  // The client is fetched for each call, so a token adopted meanwhile applies to the next one; the
  // shared pointer keeps this client alive until the call returns.
  auto r = PlatformClient()->GetVolumeWithResponse(ctx, mid, {});
  if (!r) {
    log().Error(ctx, "Platform: ", r.error().text());
    return std::unexpected(r.error());
  }
  // A 200 whose body was not decoded has no record to decrypt and falls through to the failure
  // below.
  if (r->StatusCode() == 200 && r->JSON200) return getDecryptedVolumeRecordFrom(*r->JSON200, readKey);
  return base::fail("Could not retrieve the Volume for mid  " + mid);
}

// Stops at the first field that does not decrypt, so a caller never gets a partly filled volume.
// The mid and size are not encrypted and are copied directly.
base::Result<Volume> getDecryptedVolumeRecordFrom(const v1::Volume& record, const ReadKey& readKey) {
  auto blockKey = decryptField(readKey, record.EncryptedBlockKey);
  if (!blockKey) return std::unexpected(blockKey.error());
  auto cid = decryptField(readKey, record.EncryptedCid);
  if (!cid) return std::unexpected(cid.error());
  auto dedup = decryptField(readKey, record.EncryptedDedupKey);
  if (!dedup) return std::unexpected(dedup.error());
  // The values are positional: dedup key before block key, unlike the order of decryption above.
  // All four are strings, so a swap would still compile.
  return Volume{record.MutableId, *cid, *dedup, *blockKey, record.Size};
}

base::Result<Volume> CreateVolume(const base::Context& ctx, const Volume& volume, const ReadKey& readKey) {
  MutableRecord record;
  record.Mid = volume.Mid;
  record.Cid = volume.Cid;
  record.BlockKey = volume.BlockKey;
  record.DedupKey = volume.DedupKey;
  record.Size = volume.Size;
  record.Type = "VOLUME";
  // The underlying error is not passed on; callers see only the text with the mid.
  if (auto created = CreateMutableRecord(ctx, record, readKey); !created) {
    return base::fail("Unable to create new Volume with mid " + volume.Mid);
  }
  return volume;
}

base::Result<Volume> UpdateVolume(const base::Context& ctx, const std::string& previousHashCid, const ReadKey& readKey,
                                  const std::string& mid, const std::string& cid, const std::string& dedupKey,
                                  const std::string& blockKey, int64_t size) {
  Volume volume{mid, cid, dedupKey, blockKey, size};
  UpdatableMutableRecord change;
  change.Cid = cid;
  // The hash the caller last saw goes with the change; a mismatch is reported as
  // ErrHashCidConflict.
  change.PreviousHashCid = previousHashCid;
  change.Size = size;
  change.BlockKey = blockKey;
  change.DedupKey = dedupKey;
  change.Type = "VOLUME";
  auto updated = UpdateMutableRecord(ctx, mid, change, readKey);
  if (!updated) {
    const std::string text = "Unable to create new Volume with mid " + mid;
    // Only the conflict keeps its cause, so callers must test for it with is(); the text is the
    // same either way.
    if (updated.error().is(ErrHashCidConflict)) return std::unexpected(base::Error::withCause(text, ErrHashCidConflict));
    return base::fail(text);
  }
  return volume;
}

base::Result<Workspace> GetWorkspace(const base::Context& ctx, const std::string& mid, const ReadKey& readKey) {
  auto r = PlatformClient()->GetWorkspaceWithResponse(ctx, mid, {});
  if (!r) {
    log().Error(ctx, "Platform: ", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->StatusCode() != 200 || !r->JSON200) return base::fail("Could not retrieve the Workspace for mid  " + mid);
  auto blockKey = decryptField(readKey, r->JSON200->EncryptedBlockKey);
  if (!blockKey) return std::unexpected(blockKey.error());
  auto cid = decryptField(readKey, r->JSON200->EncryptedCid);
  if (!cid) return std::unexpected(cid.error());
  return Workspace{r->JSON200->MutableId, *cid, *blockKey};
}

base::Result<v1::Workspace> createWorkspaceAssigningEncryptedFields(const Workspace& workspace, const ReadKey& readKey) {
  auto cid = encryptField(readKey, workspace.Cid);
  if (!cid) return std::unexpected(cid.error());
  auto blockKey = encryptField(readKey, workspace.BlockKey);
  if (!blockKey) return std::unexpected(blockKey.error());
  // The order here is block key, content id, mid, which differs from the local Workspace struct.
  return v1::Workspace{*blockKey, *cid, workspace.Mid};
}

base::Result<Workspace> CreateWorkspace(const base::Context& ctx, const Workspace& workspace, const ReadKey& readKey) {
  auto body = createWorkspaceAssigningEncryptedFields(workspace, readKey);
  if (!body) return std::unexpected(body.error());
  auto r = PlatformClient()->CreateWorkspaceWithResponse(ctx, {}, *body);
  if (!r) {
    log().Error(ctx, "Platform: ", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->StatusCode() == 201) return workspace;
  // An existing record is told apart by its cause, ErrWorkspaceExists, since its text equals that
  // of the general failure below.
  if (r->StatusCode() == 409) {
    return base::fail(base::Error::withCause("Unable to create new record with mid " + workspace.Mid, ErrWorkspaceExists));
  }
  if (r->StatusCode() == 400) return base::fail(messageOf(r->JSON400));
  return base::fail("Unable to create new record with mid " + workspace.Mid);
}

// Replaces the encrypted content id and block key of an existing workspace. No previous hash is
// sent, so concurrent updates are not detected here.
base::Result<Workspace> UpdateWorkspace(const base::Context& ctx, const Workspace& workspace, const ReadKey& readKey) {
  auto enc = createWorkspaceAssigningEncryptedFields(workspace, readKey);
  if (!enc) return std::unexpected(enc.error());
  v1::UpdateMutableRecord body;
  body.EncryptedBlockKey = enc->EncryptedBlockKey;
  body.EncryptedCid = enc->EncryptedCid;
  // A workspace has no size, but the update body shared with other records has the field.
  body.Size = 0;
  auto r = PlatformClient()->UpdateWorkspaceWithResponse(ctx, workspace.Mid, {}, body);
  if (!r) return std::unexpected(r.error());
  if (r->StatusCode() == 200) return workspace;
  if (r->StatusCode() == 404) return base::fail(messageOf(r->JSON404));
  return base::fail("Unable to update workspace to mid " + workspace.Mid);
}

}  // namespace tolm::mutablelayer
