/*
 * Stores and loads the encrypted DAG records of volumes, trash and workspaces. A write fills a
 * record, encodes it, encrypts the bytes with a key made from them and stores the block; the
 * caller gets back the key, CID and size, and needs that key to read the record again. A read runs
 * the other way: fetch, decrypt, decode. The FromMid functions put a step in front, resolving a
 * MID through the mutable layer to the CID and hex key of the block. Nothing is kept here between
 * calls.
 */
#include "src/transfer/dag.h"

#include "lib/base/format.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/crypto/keys.h"
#include "src/mutable/volumes.h"
#include "src/transfer/dag_internal.h"
#include "src/transfer/download.h"
#include "src/transfer/routing.h"

namespace tolm::transfer {
namespace detail {

base::Result<StoredFileDag> sealAndStore(const base::Context& ctx, const Bytes& plain,
                                         std::optional<std::span<const uint8_t>> dedupKey) {
  // The key is made from the plaintext, so this must come before the encryption. An absent dedup
  // key is passed on as such, and the key is then made without one.
  auto key = crypto::GenerateKeyFromDataAndDedupKey(plain, dedupKey);
  if (!key) return std::unexpected(key.error());
  auto sealed = crypto::EncryptData(*key, plain);
  if (!sealed) {
    log().Errorf(ctx, "Unable to encrypt dag from bytes: %s", sealed.error().text());
    return std::unexpected(sealed.error());
  }
  auto block = AddBlock(ctx, std::move(*sealed));
  if (!block) return std::unexpected(block.error());
  // The key leaves together with the block because the stored bytes cannot be opened without it;
  // nothing here saves it.
  return StoredFileDag{std::move(*key), std::move(*block)};
}

// Does the same as sealAndStore but reduces the block to its CID text and size, which is what a
// parent record needs to refer to it.
base::Result<StoredDag> sealAndStoreDag(const base::Context& ctx, const Bytes& plain,
                                        std::optional<std::span<const uint8_t>> dedupKey) {
  auto stored = sealAndStore(ctx, plain, dedupKey);
  if (!stored) return std::unexpected(stored.error());
  // The size is that of the block as stored, after encryption, not the length of `plain`.
  return StoredDag{std::move(stored->key), stored->block.cid().toString(),
                   static_cast<int64_t>(stored->block.data().size())};
}

// At most one of the two callbacks runs, and neither on success. They exist so that each kind of
// DAG can log in its own words; the error itself is returned unchanged, so a callback has no
// influence on the result.
base::Result<Bytes> fetchAndOpen(const base::Context& ctx, const std::string& cid, std::span<const uint8_t> key,
                                 const std::function<void(const base::Error&)>& onFetchError,
                                 const std::function<void(const base::Error&)>& onDecryptError) {
  // Holders that do not answer hold a read (a file's metadata, a listing, a namespace change) only
  // as long as they hold a download's.
  auto block = [&] {
    auto [fetchCtx, done] = base::withTimeout(ctx, shardFetchTimeout());
    auto fetched = GetBlock(fetchCtx, cid);
    // Ends the timeout as soon as the fetch returns, on failure too; decryption runs outside it.
    done();
    return fetched;
  }();
  if (!block) {
    onFetchError(block.error());
    return std::unexpected(block.error());
  }
  auto plain = crypto::DecryptCipherData(key, block->data());
  if (!plain) {
    onDecryptError(plain.error());
    return std::unexpected(plain.error());
  }
  return plain;
}

// Only logs. Callers go on to return their failed result, so the error still reaches whoever asked
// for the DAG.
void logUndecodable(const base::Context& ctx, const base::Error& error) {
  log().Errorf(ctx, "Unable to decode the dag neither as a message nor as an older record: %s", error.text());
}

// Mutable records carry the block key as hex text; this turns it into the bytes that decryption
// takes. Malformed text is logged and returned as an error, which callers check before fetching
// anything.
base::Result<Bytes> decodeBlockKey(const base::Context& ctx, const std::string& hexKey) {
  auto key = crypto::hexDecode(hexKey);
  if (!key) log().Errorf(ctx, "Unable to decode block key: %s", key.error().text());
  return key;
}

}  // namespace detail

using detail::decodeBlockKey;
using detail::encodeLogged;
using detail::fetchAndOpen;
using detail::logUndecodable;
using detail::sealAndStoreDag;

// --- volume ---

base::Result<StoredDag> AddVolumeDag(const base::Context& ctx, std::span<const uint8_t> dedupKey,
                                     const std::string& name, int64_t version, const std::string&,
                                     const std::vector<tolmtypes::MidDesc>& entries) {
  tolmtypes::TolmVolumeDag record;
  record.Name = name;
  record.Version = version;
  record.Type = std::string(tolmtypes::DagObjType::Volume);
  record.Content = entries;
  auto plain = encodeLogged(ctx, record);
  if (!plain) return std::unexpected(plain.error());
  // A volume passes its dedup key into the key generation, whereas trash and workspace pass none.
  return sealAndStoreDag(ctx, *plain, dedupKey);
}

namespace {

// Shared by GetVolumeDag and ProbeVolumeDag, so that fetch and decryption failures are logged
// alike in both; they differ only in how they treat the decrypted bytes.
base::Result<Bytes> fetchVolumeBlock(const base::Context& ctx, const std::string& cid, std::span<const uint8_t> key) {
  return fetchAndOpen(
      ctx, cid, key, [&](const base::Error& e) { log().Error(ctx, "Unable to get block for CID ", cid, " :", e.text()); },
      [&](const base::Error& e) { log().Errorf(ctx, "Unable to decrypt dag from bytes: %s", e.text()); });
}

}  // namespace

// Returns whatever decodes as a volume record without comparing its Type. A caller unsure what the
// CID refers to needs ProbeVolumeDag.
base::Result<tolmtypes::TolmVolumeDag> GetVolumeDag(const base::Context& ctx, const std::string& cid,
                                                    std::span<const uint8_t> key) {
  auto plain = fetchVolumeBlock(ctx, cid, key);
  if (!plain) return std::unexpected(plain.error());
  auto record = tolmtypes::decodeVolumeDag(*plain);
  if (!record) logUndecodable(ctx, record.error());
  return record;
}

// Lets a caller tell "this is something else" from "this could not be read": bytes that do not
// decode and a record of another Type both give ErrNotAVolume, while fetch and decryption errors
// come back as they are.
base::Result<tolmtypes::TolmVolumeDag> ProbeVolumeDag(const base::Context& ctx, const std::string& cid,
                                                      std::span<const uint8_t> key) {
  auto plain = fetchVolumeBlock(ctx, cid, key);
  if (!plain) return std::unexpected(plain.error());
  auto record = tolmtypes::decodeVolumeDag(*plain);
  if (!record) {
    // Logged at Debug, not as an error, since finding another kind of DAG is an expected answer to
    // a probe.
    log().Debugf(ctx, "The block %s is not a volume DAG: %s", cid, record.error().text());
    return std::unexpected(ErrNotAVolume);
  }
  // Decoding alone does not settle the kind, so the Type written by AddVolumeDag decides.
  if (record->Type != tolmtypes::DagObjType::Volume) return std::unexpected(ErrNotAVolume);
  return record;
}

base::Result<tolmtypes::TolmVolumeDag> GetVolumeDagFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey) {
  auto record = GetRecordFromMid(ctx, mid, readKey);
  if (!record) return std::unexpected(record.error());
  auto key = decodeBlockKey(ctx, record->BlockKey);
  if (!key) return std::unexpected(key.error());
  // Goes through the probe, so a MID that leads to another kind of DAG gives ErrNotAVolume.
  return ProbeVolumeDag(ctx, record->Cid, *key);
}

// --- trash ---

base::Result<StoredDag> AddTrashDag(const base::Context& ctx, int64_t version, const std::string&,
                                    const std::vector<tolmtypes::TrashMidDesc>& entries) {
  tolmtypes::TolmTrashDag record;
  record.Version = version;
  record.Type = std::string(tolmtypes::DagObjType::Trash);
  record.Content = entries;
  auto plain = encodeLogged(ctx, record);
  if (!plain) return std::unexpected(plain.error());
  return sealAndStoreDag(ctx, *plain, std::nullopt);
}

base::Result<tolmtypes::TolmTrashDag> GetTrashDag(const base::Context& ctx, const std::string& cid,
                                                  std::span<const uint8_t> key) {
  // These callbacks log the CID without the cause; the cause is still in the error returned below.
  auto plain = fetchAndOpen(
      ctx, cid, key, [&](const base::Error&) { log().Error(ctx, "Unable to get block for CID ", cid); },
      [&](const base::Error&) { log().Error(ctx, "Unable to decrypt DAG for CID ", cid); });
  if (!plain) return std::unexpected(plain.error());
  auto record = tolmtypes::decodeTrashDag(*plain);
  if (!record) logUndecodable(ctx, record.error());
  return record;
}

base::Result<tolmtypes::TolmTrashDag> GetTrashDagFromMid(const base::Context& ctx, const std::string& mid,
                                                         const mutablelayer::ReadKey& readKey) {
  auto record = GetRecordFromMid(ctx, mid, readKey);
  if (!record) return std::unexpected(record.error());
  auto key = decodeBlockKey(ctx, record->BlockKey);
  if (!key) return std::unexpected(key.error());
  auto dag = GetTrashDag(ctx, record->Cid, *key);
  // A failed result holds no record, so it must be returned before the Type is read.
  if (!dag) return dag;
  // The kind is checked here and not in GetTrashDag, so only the lookup by MID can give
  // ErrNotATrash.
  if (dag->Type != tolmtypes::DagObjType::Trash) return std::unexpected(ErrNotATrash);
  return dag;
}

// --- workspace ---

base::Result<StoredDag> AddWorkspaceDag(const base::Context& ctx, const std::string&, int64_t version,
                                        const std::vector<tolmtypes::MidDesc>& volumes, const std::string& trashMid,
                                        int64_t trashVersion, int64_t trashSize, const std::string& trashKind,
                                        const std::string& trashName) {
  tolmtypes::TolmWorkspaceDag record;
  record.Type = std::string(tolmtypes::DagObjType::Workspace);
  record.Version = version;
  record.Volumes = volumes;
  // The trash is embedded as a descriptor, not as its content. The values are passed by position,
  // and version and size are both int64_t, so swapping them would still compile.
  record.Trash = tolmtypes::MidDesc{trashMid, trashVersion, trashSize, trashKind, trashName};
  auto plain = encodeLogged(ctx, record);
  if (!plain) return std::unexpected(plain.error());
  return sealAndStoreDag(ctx, *plain, std::nullopt);
}

base::Result<tolmtypes::TolmWorkspaceDag> GetWorkspaceDag(const base::Context& ctx, const std::string& cid,
                                                          std::span<const uint8_t> key) {
  auto plain = fetchAndOpen(
      ctx, cid, key, [&](const base::Error&) { log().Errorf(ctx, "Unable to get block for CID %s", cid); },
      [&](const base::Error&) { log().Errorf(ctx, "Unable to decrypt DAG for CID %s", cid); });
  if (!plain) return std::unexpected(plain.error());
  auto record = tolmtypes::decodeWorkspaceDag(*plain);
  if (!record) logUndecodable(ctx, record.error());
  return record;
}

base::Result<tolmtypes::TolmWorkspaceDag> GetWorkspaceDagFromMid(const base::Context& ctx, const std::string& mid,
                                                                 const mutablelayer::ReadKey& readKey) {
  // Workspaces are resolved with their own mutable-layer call and not through GetRecordFromMid,
  // but the steps after it are the same: take the CID and hex key, then fetch and open the block.
  auto workspace = mutablelayer::GetWorkspace(ctx, mid, readKey);
  if (!workspace) {
    log().Error(ctx, "unable to retrieve mutable for MID ", mid, ", GetWorkspace error ", workspace.error().text());
    // The cause appears only in the log line above; the caller gets a new error that names just
    // the MID, so it cannot be matched against the mutable layer's errors.
    return base::fail(base::sprintf("unable to retrieve mutable for MID %s", mid));
  }
  log().Infof(ctx, "Resolving mid %s ---> %s", mid, workspace->Cid);
  auto key = crypto::hexDecode(workspace->BlockKey);
  if (!key) {
    log().Error(ctx, "Unable to decode block key: ", key.error().text());
    return std::unexpected(key.error());
  }
  return GetWorkspaceDag(ctx, workspace->Cid, *key);
}

// --- records ---

base::Result<mutablelayer::MutableRecord> GetRecordFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey) {
  // First step of the volume and trash lookups: the record found gives both the CID to fetch and
  // the hex key to open it with. As with workspaces, a failure is logged with its cause and
  // replaced by an error naming the MID.
  auto record = mutablelayer::GetMutableRecord(ctx, mid, readKey);
  if (!record) {
    log().Errorf(ctx, "unable to retrieve mutable for MID %s, GetMutableRecord error %s", mid, record.error().text());
    return base::fail(base::sprintf("unable to retrieve mutable for MID %s", mid));
  }
  log().Infof(ctx, "Resolving mid %s ---> %s", mid, record->Cid);
  return record;
}

}  // namespace tolm::transfer
