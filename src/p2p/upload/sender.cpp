/*
 * Opens upload streams to peers and writes block files onto them, one frame per descriptor. The
 * host's opening call runs on a background worker while the caller waits on a shared Opening
 * record, which bounds the caller's wait even when that call is slow. Both public senders go
 * through one send(): whether a destination is given decides the frame kind, the log wording and
 * the counter labels. A stream is opened first, then handed to a sender, and acknowledgements are
 * left to the caller.
 */
#include "src/p2p/upload/sender.h"

#include <condition_variable>
#include <mutex>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/memory.h"
#include "lib/base/workers.h"
#include "lib/p2prpc/host/host.h"
#include "src/p2p/log.h"
#include "src/p2p/storage/instruments.h"

namespace tolm::p2p::upload {
namespace {

// The background openings; they live as long as the process.
base::Workers& openings() {
  // The pool is allocated once and not deleted, so no static destructor runs on it at process exit
  // while an opening may still be in progress.
  static auto* w = new base::Workers();
  return *w;
}

void countUploader(bool proxy, std::string_view outcome) {
  storage::CounterInc("uploader_count", {proxy ? "uploader::ProxyObjectWithStream" : "uploader::StreamObjects",
                                          proxy ? "true" : "false", std::string(outcome)});
}

// Shared by the waiting caller and the worker, and freed by whichever lets go last. At most one of
// done and abandoned becomes true, because each side checks the other's flag under mu before
// setting its own.
struct Opening {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu
  base::Result<std::shared_ptr<::p2p::Stream>> result = base::fail("not opened");  // guarded by mu
};

SendResult send(const base::Context& ctx, const std::string& blockDir, const std::vector<CidDesc>& descriptors,
                const mf::PeerId& peer, const mf::PeerId* destination, p2prpc::ByteStream& stream) {
  const bool proxy = destination != nullptr;
  for (size_t i = 0; i < descriptors.size(); i++) {
    const CidDesc& d = descriptors[i];
    // The directory and the id are joined without a separator, so blockDir must end in a slash.
    const std::string path = blockDir + d.Cid;
    auto block = base::readFileBytes(path);
    // Frames written before this point stay sent: for a readable, a missing and another readable
    // block, the first goes out and the third is not tried.
    if (!block) {
      log().errorf(proxy ? "Uploader [PROXY] Can't read block %s from tmp blockstorage" : "Can't read block %s from tmp blockstorage",
                   path);
      countUploader(proxy, "fail cannot read block");
      return {-1, block.error()};
    }
    if (block->empty()) {
      log().errorf(proxy ? "Uploader [PROXY] block %s has been already sent - Truncated block"
                         : "Uploader proxy block %s has been already sent",
                   d.Cid);
      countUploader(proxy, "ignored probably already uploaded block");
      return {-2, std::nullopt};
    }
    // The block goes out from the buffer it was read into, between its frame's head and tail.
    const FramePieces frame = proxy ? proxyFramePieces(d, block->size(), *destination) : pinFramePieces(d, block->size());
    // The pieces form one frame and must follow each other directly; another writer in between
    // would break the framing. After a failed piece the rest are skipped, which can leave part of
    // a frame on the stream.
    auto w = stream.write(ctx, frame.head);
    if (w) w = stream.write(ctx, *block);
    if (w && !frame.tail.empty()) w = stream.write(ctx, frame.tail);
    if (!w) {
      if (proxy) {
        log().errorf("[PROXY] Asking peer %s to proxy CID %s for peer %s [KO]: %s", peer.toBase58(), d.Cid,
                     destination->toBase58(), w.error());
      } else {
        log().errorf("STREAM Asking peer %s to Pin CID %s [KO]:%s", peer.toBase58(), d.Cid, w.error());
      }
      countUploader(proxy, "fail cannot write stream");
      // A failure on the first descriptor gives code 0, the same as success, so the caller has to
      // look at error to tell them apart.
      return {int(i), w.error()};
    }
    if (proxy) {
      log().debugf("[PROXY] Asking peer %s to proxy CID %d %s size=%dx%d type: %s for peer %s [OK]", peer.toBase58(), i, d.Cid,
                   d.Size, block->size(), d.Type, destination->toBase58());
    } else {
      log().debugf("STREAM Asking peer %s to Pin CID %d %s size=%d type: %s [OK]", peer.toBase58(), i, d.Cid, block->size(),
                   d.Type);
    }
    countUploader(proxy, "success");
    // This has to come after the log lines above, which still read the block's size.
    base::reuseLater(std::move(*block));  // for the next shard, where the thread keeps buffers
  }
  return {0, std::nullopt};
}

}  // namespace

base::Result<std::shared_ptr<p2prpc::ByteStream>> OpenUploadStream(const std::shared_ptr<::p2p::Host>& host,
                                                                   const mf::PeerId& peer, std::chrono::nanoseconds timeout) {
  storage::CounterInc("streams_memory_count", {"alloc"});
  auto fail = [&](const base::Error& e) -> base::Result<std::shared_ptr<p2prpc::ByteStream>> {
    log().error("OpenUploadStream error ", e);
    storage::CounterInc("streams_memory_count", {"dealloc"});
    storage::CounterInc("streams_memory_count", {"implicit_dealloc"});
    return std::unexpected(e);
  };
  auto state = std::make_shared<Opening>();
  auto [openCtx, cancel] = base::withTimeout(base::Context::background(), timeout);
  // Everything is captured by value because the worker may outlive the caller's wait.
  const bool started = openings().spawn([host, peer, state, openCtx](const base::Context&) {
    // Relayed connections are welcome: a peer behind a NAT is reached through its relay.
    auto s = host->newStream(openCtx, peer, {std::string(kUploadProtocol)});
    // The lock is taken after newStream returns, so a slow opening does not hold up the caller's
    // timeout.
    std::lock_guard lock(state->mu);
    if (state->abandoned) {
      if (s) (*s)->reset();
      return;
    }
    state->result = std::move(s);
    state->done = true;
    state->cv.notify_all();
  });
  if (!started) return fail(base::Error("the host is closing"));
  std::unique_lock lock(state->mu);
  const bool opened = state->cv.wait_for(lock, timeout, [&] { return state->done; });
  if (!opened) {
    // Set under the lock the wait came back with: the worker either finished before or will see
    // the flag and reset its late stream.
    state->abandoned = true;
    lock.unlock();
    cancel();
    return fail(base::ErrDeadlineExceeded);
  }
  if (!state->result) return fail(state->result.error());
  return std::shared_ptr<p2prpc::ByteStream>(p2prpc::wrapStream(std::move(*state->result)));
}

SendResult StreamObjects(const base::Context& ctx, const std::string& blockDir, const std::vector<CidDesc>& descriptors,
                         const mf::PeerId& peer, p2prpc::ByteStream& stream) {
  return send(ctx, blockDir, descriptors, peer, nullptr, stream);
}

SendResult ProxyObjectWithStream(const base::Context& ctx, const std::string& blockDir,
                                 const std::vector<CidDesc>& descriptors, const mf::PeerId& proxyPeer,
                                 const mf::PeerId& destination, p2prpc::ByteStream& stream) {
  return send(ctx, blockDir, descriptors, proxyPeer, &destination, stream);
}

}  // namespace tolm::p2p::upload
