/*
 * Keeps blocks as files under the data location, behind a process-wide store that tests can
 * replace. Store calls build their path in one function, which refuses names that could leave the
 * bucket, and writes go through one function that fills a temporary file and renames it. Adding a
 * block hashes the bytes first and saves them under the resulting id, so a block's name follows
 * from its content. Reads and saves log a failure and return it, while removals only log it.
 */
#include "src/transfer/local_block_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/multiformats/cid.h"
#include "src/crypto/encoding.h"
#include "src/transfer/storage.h"

namespace tolm::transfer {
namespace {

// Refuses a NUL as well as a slash: system calls take the path as a C string, so a NUL would cut
// the name short and point at another file. "a..b" passes, "../a" does not.
bool isOneComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Only the name is checked. The bucket is joined as it stands and must bring its own slashes:
// "/data", "/tmpStorage/" and "Qm1" give "/data/tmpStorage/Qm1".
base::Result<std::string> pathOf(std::string_view bucket, std::string_view name) {
  if (!isOneComponent(name)) {
    return std::unexpected(base::Error::withCause(base::sprintf("invalid name %q in the temporary block store", name),
                                                  ErrInvalidBlockName));
  }
  return dataLocation() + std::string(bucket) + std::string(name);
}

// An exhausted quota counts as a full disk, since for this user the effect is the same.
bool diskFull(int err) { return err == ENOSPC || err == EDQUOT; }

// The error of a failed system call on `path`, its cause ErrLocalDiskFull when the disk is full.
base::Error ioError(std::string_view op, const std::string& path, int err) {
  // The full-disk case keeps the text of the ordinary error and changes only the cause, so callers
  // can test for it while logs still name the operation and path.
  base::Error e = base::fileError(op, path, err);
  return diskFull(err) ? base::Error::withCause(e.text(), ErrLocalDiskFull) : e;
}

// One write may take fewer bytes than asked. If 6 of 10 go out, the next round starts at offset 6
// with 4 left. An interrupted call is repeated from the same offset, and empty data makes no call.
base::Result<void> writeAll(int fd, std::span<const uint8_t> data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ioError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::ok();
}

// Writes a temporary file beside `path` with mode 0600 and renames it into place.
base::Result<void> writeFileAtomically(const std::string& path, std::span<const uint8_t> data) {
  // The temporary file sits in the target's own directory, because a rename is atomic only within
  // one file system. The random suffix and O_EXCL keep concurrent writers of one block out of each
  // other's files.
  const std::string tmp = path + ".tmp-" + crypto::hexEncode(base::randomBytes(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ioError("open", path, errno));
  auto written = writeAll(fd, data, path);
  // The mode given to open is reduced by the process umask; setting it again makes it exactly
  // 0600.
  if (written && ::fchmod(fd, 0600) != 0) written = std::unexpected(ioError("chmod", path, errno));
  // Closes on success and failure alike so the descriptor is not leaked. A close can report a
  // delayed write error, which counts only if no earlier error is already held.
  if (::close(fd) != 0 && written) written = std::unexpected(ioError("close", path, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ioError("rename", path, err));
  }
  return base::ok();
}

std::mutex storeMu;
std::shared_ptr<LocalBlockStoreInterface> installedStore;  // guarded by storeMu

}  // namespace

base::Result<std::string> blockFilePath(std::string_view bucket, std::string_view name) { return pathOf(bucket, name); }

base::Result<void> writeBlockFile(const std::string& path, std::span<const uint8_t> data) {
  return writeFileAtomically(path, data);
}

ipfs::Block cidV0Block(std::vector<uint8_t> data) {
  // The hash must be taken before the bytes are moved into the block on the next line.
  auto cid = mf::Cid::v0(mf::Multihash::sha2_256(data));
  return ipfs::Block(std::move(*cid), std::move(data));
}

base::Result<ipfs::Block> LocalBlockStoreHandlerImpl::AddBlock(const base::Context& ctx, std::vector<uint8_t> data) {
  return AddBlockInBucket(ctx, TmpStorageBucket, std::move(data));
}

base::Result<ipfs::Block> LocalBlockStoreHandlerImpl::AddBlockInBucket(const base::Context& ctx,
                                                                       std::string_view bucket,
                                                                       std::vector<uint8_t> data) {
  ipfs::Block block = cidV0Block(std::move(data));
  // The bytes now belong to the block, so they are saved from there. If the save fails, the caller
  // gets the error and no block.
  if (auto saved = SaveBlock(ctx, bucket, block.cid().toString(), block.data()); !saved) {
    return std::unexpected(saved.error());
  }
  return block;
}

base::Result<std::vector<uint8_t>> LocalBlockStoreHandlerImpl::GetBlock(const base::Context& ctx,
                                                                        std::string_view name) {
  return GetBlockInBucket(ctx, TmpStorageBucket, name);
}

base::Result<std::vector<uint8_t>> LocalBlockStoreHandlerImpl::GetBlockInBucket(const base::Context& ctx,
                                                                                std::string_view bucket,
                                                                                std::string_view name) {
  auto path = pathOf(bucket, name);
  // A refused name and a failed read meet in one result, so both are logged and returned by the
  // same branch below.
  auto bytes = path ? base::readFileBytes(*path) : base::Result<std::vector<uint8_t>>(std::unexpected(path.error()));
  if (!bytes) {
    log().Error(ctx, "Unable to read file from temporary storage", bytes.error().text());
    return std::unexpected(bytes.error());
  }
  return bytes;
}

base::Result<void> LocalBlockStoreHandlerImpl::RemoveBlock(const base::Context& ctx, std::string_view name) {
  return RemoveBlockInBucket(ctx, TmpStorageBucket, name);
}

// Reports success even for a refused name or a file already gone, so two users of one block may
// both remove it without either failing.
base::Result<void> LocalBlockStoreHandlerImpl::RemoveBlockInBucket(const base::Context& ctx, std::string_view bucket,
                                                                   std::string_view name) {
  auto path = pathOf(bucket, name);
  if (!path) {
    log().Error(ctx, "Unable to remove file from temporary storage", path.error().text());
  } else if (::unlink(path->c_str()) != 0) {
    log().Error(ctx, "Unable to remove file from temporary storage", base::fileError("remove", *path, errno).text());
  }
  return base::ok();
}

base::Result<void> LocalBlockStoreHandlerImpl::SaveBlock(const base::Context& ctx, std::string_view bucket,
                                                         std::string_view name, std::span<const uint8_t> data) {
  auto path = pathOf(bucket, name);
  if (!path) {
    // No path exists for a refused name, so the bare name is logged; the later failure logs the
    // full path.
    log().Errorf(ctx, "Error while storing file %s (size=%d Bytes)", name, data.size());
    return std::unexpected(path.error());
  }
  if (auto written = writeFileAtomically(*path, data); !written) {
    log().Errorf(ctx, "Error while storing file %s (size=%d Bytes)", *path, data.size());
    return written;
  }
  return base::ok();
}

// The lock covers only the choice of store, not the use of the returned reference.
LocalBlockStoreInterface& LocalBlockStore() {
  static LocalBlockStoreHandlerImpl real;
  std::lock_guard lock(storeMu);
  if (installedStore) return *installedStore;
  return real;
}

// Replacing the pointer may destroy the previous store, and references handed out earlier do not
// keep it alive; hence no other call may be running.
void installLocalBlockStore(std::shared_ptr<LocalBlockStoreInterface> store) {
  std::lock_guard lock(storeMu);
  installedStore = std::move(store);
}

}  // namespace tolm::transfer
