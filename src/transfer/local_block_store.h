// The temporary block store: block files under the data location, in buckets (directories) named
// "/tmpStorage/" (blocks waiting to be placed on peers or on the helper node, named by the text of
// their content id) and "/tmpTaskFiles/" (thumbnails stashed by upload preparation, named by the
// task id). A file's path is the data location read at the time of the call, the bucket and the
// name; files are written with mode 0600 (a stashed thumbnail is the user's own content, and the
// data location may lie outside the home), replacing one of the same name.
//
// Names must be one path component (not empty, no "/", not "." or ".."); any other name is
// refused. Writes go through a temporary file renamed into place, so a reader sees either the
// old file or the whole new one. No lock is taken: every block has its own file, and concurrent
// writers of one block write the same bytes. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ipfs/blockstore/blockstore.h"

namespace tolm::transfer {

inline constexpr std::string_view TmpStorageBucket = "/tmpStorage/";
inline constexpr std::string_view TmpTaskFilesBucket = "/tmpTaskFiles/";

inline const base::Error ErrInvalidBlockName = base::Error::sentinel("invalid name in the temporary block store");
// A block file could not be written for want of room on the disk of the data location (ENOSPC,
// EDQUOT): the cause of such a write's error. An upload that meets it stops at once (another
// attempt would only fail the same way) and its task fails retriably with this code.
inline const base::Error ErrLocalDiskFull = base::Error::sentinel("local_disk_full");

// The CIDv0 block of `data` (base58 SHA2-256 multihash, "Qm...").
ipfs::Block cidV0Block(std::vector<uint8_t> data);

// The path of `name` in `bucket` under the current data location; fails with ErrInvalidBlockName
// (as cause) for a name that is not one path component.
base::Result<std::string> blockFilePath(std::string_view bucket, std::string_view name);
// Writes the file at `path` (mode 0600) through a temporary file renamed into place; logs nothing.
// A full disk fails with ErrLocalDiskFull as cause; nothing of the file is left.
base::Result<void> writeBlockFile(const std::string& path, std::span<const uint8_t> data);

class LocalBlockStoreInterface {
 public:
  virtual ~LocalBlockStoreInterface() = default;
  // AddBlockInBucket with "/tmpStorage/".
  virtual base::Result<ipfs::Block> AddBlock(const base::Context& ctx, std::vector<uint8_t> data) = 0;
  // Saves the bytes under the text of their CIDv0 and returns that block.
  virtual base::Result<ipfs::Block> AddBlockInBucket(const base::Context& ctx, std::string_view bucket,
                                                     std::vector<uint8_t> data) = 0;
  // GetBlockInBucket with "/tmpStorage/".
  virtual base::Result<std::vector<uint8_t>> GetBlock(const base::Context& ctx, std::string_view name) = 0;
  // The whole file; a missing or unreadable file fails (logged "Unable to read file from
  // temporary storage").
  virtual base::Result<std::vector<uint8_t>> GetBlockInBucket(const base::Context& ctx, std::string_view bucket,
                                                              std::string_view name) = 0;
  // RemoveBlockInBucket with "/tmpStorage/".
  virtual base::Result<void> RemoveBlock(const base::Context& ctx, std::string_view name) = 0;
  // Deletes the file. Always succeeds: a failure is only logged ("Unable to remove file from
  // temporary storage").
  virtual base::Result<void> RemoveBlockInBucket(const base::Context& ctx, std::string_view bucket,
                                                 std::string_view name) = 0;
  // Writes the file (mode 0644); a failure is logged ("Error while storing file %s (size=%d
  // Bytes)") and returned.
  virtual base::Result<void> SaveBlock(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                       std::span<const uint8_t> data) = 0;
};

class LocalBlockStoreHandlerImpl final : public LocalBlockStoreInterface {
 public:
  base::Result<ipfs::Block> AddBlock(const base::Context& ctx, std::vector<uint8_t> data) override;
  base::Result<ipfs::Block> AddBlockInBucket(const base::Context& ctx, std::string_view bucket,
                                             std::vector<uint8_t> data) override;
  base::Result<std::vector<uint8_t>> GetBlock(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<uint8_t>> GetBlockInBucket(const base::Context& ctx, std::string_view bucket,
                                                      std::string_view name) override;
  base::Result<void> RemoveBlock(const base::Context& ctx, std::string_view name) override;
  base::Result<void> RemoveBlockInBucket(const base::Context& ctx, std::string_view bucket,
                                         std::string_view name) override;
  base::Result<void> SaveBlock(const base::Context& ctx, std::string_view bucket, std::string_view name,
                               std::span<const uint8_t> data) override;
};

// The process-wide store (a LocalBlockStoreHandlerImpl unless a test installed another).
LocalBlockStoreInterface& LocalBlockStore();
// Installs `store`; nullptr restores the real one. For tests, while no other call runs.
void installLocalBlockStore(std::shared_ptr<LocalBlockStoreInterface> store);

}  // namespace tolm::transfer
