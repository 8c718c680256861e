/*
 * Stores and loads the record that lists a file's chunks. Writing encodes the record, then seals
 * and stores it; reading by CID fetches, opens and decodes it with the key. Reading by MID first
 * gets the mutable record, whose CID and block key feed that same read.
 */
#include "lib/base/format.h"
#include "src/transfer/dag.h"
#include "src/transfer/dag_internal.h"

namespace tolm::transfer {

base::Result<StoredFileDag> AddFileDag(const base::Context& ctx, std::optional<std::span<const uint8_t>> dedupKey,
                                       const std::string& name, int64_t version, const std::string&,
                                       const std::vector<tolmtypes::MidDesc>& chunks) {
  tolmtypes::TolmFileDag record;
  record.Name = name;
  record.Version = version;
  // The unnamed string parameter is ignored, so the type is File whatever the caller passes.
  record.Type = std::string(tolmtypes::DagObjType::File);
  record.Chunks = chunks;
  auto plain = detail::encodeLogged(ctx, record);
  if (!plain) return std::unexpected(plain.error());
  return detail::sealAndStore(ctx, *plain, dedupKey);
}

base::Result<tolmtypes::TolmFileDag> GetFileDag(const base::Context& ctx, const std::string& cid,
                                                std::span<const uint8_t> key) {
  auto plain = detail::fetchAndOpen(
      ctx, cid, key, [&](const base::Error&) { log().Errorf(ctx, "Unable to get block for CID %s", cid); },
      [&](const base::Error& e) { log().Errorf(ctx, "Unable to decrypt dag from bytes: %s", e.text()); });
  if (!plain) return std::unexpected(plain.error());
  auto record = tolmtypes::decodeFileDag(*plain);
  // A decoding failure is only logged here; the return below still hands its error to the caller.
  if (!record) detail::logUndecodable(ctx, record.error());
  return record;
}

// Failures land in the error field, so a caller must check it before using dag. Once the mutable
// record is fetched, record stays filled even if the key or dag step fails.
FileDagFromMid GetFileDagFromMid(const base::Context& ctx, const std::string& mid,
                                 const mutablelayer::ReadKey& readKey) {
  FileDagFromMid out;
  auto record = mutablelayer::GetMutableRecord(ctx, mid, readKey);
  if (!record) {
    out.error = record.error();
    return out;
  }
  // This empties the local result, so later steps read out.record.
  out.record = std::move(*record);
  auto key = detail::decodeBlockKey(ctx, out.record.BlockKey);
  if (!key) {
    out.error = key.error();
    return out;
  }
  auto dag = GetFileDag(ctx, out.record.Cid, *key);
  if (!dag) {
    out.error = dag.error();
    return out;
  }
  out.dag = std::move(*dag);
  return out;
}

}  // namespace tolm::transfer
