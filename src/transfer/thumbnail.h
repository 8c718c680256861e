// Thumbnails and the date and size metadata of a file's record. A thumbnail is stored like one
// more chunk of its file: zlib (level 9), encrypted under the file DAG key, sharded onto peers
// ("READY") or posted whole to the helper node ("READY_LIMITED"), and found again through the
// content id of its chunk DAG, kept under "thumbnailCid" in the metadata of the file's record.
//
// A metadata change reads the record's current metadata first and sends it whole with the change
// applied, so no other key is lost, in the record's turn (record_turns.h), which the namespace's
// writes of the record take too. Neither takes a MID lock nor the previous hash. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/transfer/dag.h"

namespace tolm::transfer {

inline constexpr size_t MaxThumbnailBytes = 1048576;

inline const base::Error ErrThumbnailTooLarge = base::Error::sentinel("thumbnail size exceeds 1MB");
inline const base::Error ErrEmptyThumbnail = base::Error::sentinel("empty thumbnail");
inline const base::Error ErrNoThumbnail = base::Error::sentinel("Record not found");

// Stores the thumbnail under `fileKey` with `mptr` and `hashCid` on its blocks; returns the
// content id of its chunk DAG (or of the helper node's chunk).
base::Result<std::string> UploadThumbnail(const base::Context& ctx, std::span<const uint8_t> thumbnail,
                                          std::span<const uint8_t> fileKey, const std::string& mptr,
                                          const std::string& hashCid);

// Stores a new thumbnail for the file and names it in the record's metadata. The old thumbnail's
// blocks are left as they are.
base::Result<void> UpdateThumbnail(const base::Context& ctx, const std::string& fileMid,
                                   const mutablelayer::ReadKey& readKey, std::span<const uint8_t> thumbnail);

struct ThumbnailResponse {
  std::string Mid;
  Bytes Thumbnail;                    // empty on error
  std::optional<base::Error> Error;
};

// The thumbnails of the files, one answer per record returned by the bulk read, in its order;
// only that read fails the call.
base::Result<std::vector<ThumbnailResponse>> GetThumbnails(const base::Context& ctx,
                                                           const std::vector<std::string>& fileMids,
                                                           const mutablelayer::ReadKey& readKey);

// The record's MID and its thumbnail, decrypted under the record's block key. A record whose
// metadata names no thumbnail fails with ErrNoThumbnail.
struct FetchedThumbnail {
  std::string mid;
  Bytes thumbnail;
};
base::Result<FetchedThumbnail> fetchThumbnailFromMutableRecord(const base::Context& ctx,
                                                               const mutablelayer::MutableRecord& record);

// The encrypted thumbnail of the chunk DAG `cid`: from the helper node's chunk gateway in
// "READY_LIMITED", else rebuilt from its shards.
base::Result<Bytes> getThumbnailData(const base::Context& ctx, const std::string& cid);

// Sets the entries "size", "updateDate", "createDate" and "accessDate" of `values` in the record's
// metadata (others are dropped); with none of them nothing is sent.
base::Result<void> UpdateMetadata(const base::Context& ctx, const std::string& mid,
                                  const std::map<std::string, std::string>& values);

}  // namespace tolm::transfer
