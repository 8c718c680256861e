/*
 * Takes in blocks on two paths. A block for this node is checked, written to a directory and
 * queued by name; workers hand its bytes to the content node and then delete the file, so the
 * directory outlives a restart and start() refills the queue from it. A block for another peer is
 * held in the content node while a task sends it on, within limits on the count and bytes of
 * running forwards. Repair requests are recorded and back pointers for garbage collection
 * registered along the way. The tasks run in one group, which close() cancels and joins.
 */
#include "src/p2p/intake/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/multiformats/cid.h"
#include "src/config/state.h"
#include "src/localdb/store.h"
#include "src/metrics/timing.h"
#include "src/monitoring/state.h"
#include "src/p2p/log.h"
#include "src/p2p/storage/instruments.h"
#include "src/contentnode/contribution/contribution.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/utils/clock.h"

namespace tolm::p2p::intake {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps the content node's count of running block-store operations for the scope.
struct IoOperation {
  IoOperation() { contentnode::IpfsService().IncrementBlockStoreIoOperationCount(); }
  ~IoOperation() { contentnode::IpfsService().DecrementBlockStoreIoOperationCount(); }
  // A copy would lower the count a second time when it is destroyed.
  IoOperation(const IoOperation&) = delete;
  IoOperation& operator=(const IoOperation&) = delete;
};

// Writes `data` to `path` through a temporary file of the same directory, synced before it is
// renamed into place, so that a file of the intake directory is always a whole block.
base::Result<void> writeFileAtomically(const std::string& dir, const std::string& name, std::span<const uint8_t> data) {
  // The prefix is how listLeftovers() recognises an unfinished file. The random part gives two
  // requests writing the same block at once a temporary file each, and O_EXCL refuses a name
  // already in use.
  const std::string tmp =
      dir + std::string(kTemporaryPrefix) + name + "-" + base::sprintf("%016x", base::randomBelow(UINT64_MAX));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::fileError("open", tmp, errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal before any byte was written is no failure; the same write is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too, otherwise the loop could go on without
    // progress.
    if (n <= 0) {
      auto err = base::fail(base::fileError("write", tmp, errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    // A write may take only part of the data: of 4096 bytes with 1000 written, the next round
    // starts at offset 1000 and asks for 3096.
    done += size_t(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on a file
  // with missing content.
  if (::fdatasync(fd) != 0) {
    auto err = base::fail(base::fileError("sync", tmp, errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::close(fd);
  const std::string path = dir + name;
  // Replaces an existing file in one step. If two requests stored the same block, both files hold
  // bytes that match the same content id.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = base::fail(base::fileError("rename", tmp, errno));
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself must survive a crash: the block is acknowledged as stored.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::ok();
}

// The content id of a received block, checked against the block's bytes.
base::Result<mf::Cid> verifiedCid(const std::string& text, std::span<const uint8_t> block) {
  auto cid = mf::Cid::parse(text);
  if (!cid) return std::unexpected(cid.error());
  // Hashes the whole block, so callers do their cheaper refusals first.
  if (!cid->hash().matches(block)) return base::fail(base::sprintf("block bytes do not match content id %s", text));
  return cid;
}

// The space a block takes: what it declares, or its bytes when those are more, so that a
// descriptor cannot shrink the space check below what is written.
int64_t spaceOf(const PinReqArgs& r) { return std::max<int64_t>(r.CidDesc.Size, int64_t(r.Block.size())); }

}  // namespace

std::string toString(const GCStatsRecord& s) {
  return base::sprintf("{MonitoredCIDs:%d MonitoredBackPointers:%d FreedCIDs:%d}", s.MonitoredCIDs, s.MonitoredBackPointers,
                       s.FreedCIDs);
}

// The queue is sized from opts_, not from the parameter, which has already been moved from.
BlockIntake::BlockIntake(IntakeOptions options) : opts_(std::move(options)), queue_(metrics::MakeCidToPin(opts_.queueCapacity)) {
  // Paths are made by joining the directory and a name directly: "/data/in" becomes "/data/in/",
  // so that the file is "/data/in/<cid>".
  if (!opts_.dir.empty() && opts_.dir.back() != '/') opts_.dir += '/';
  // From here on the unset callbacks get the node's real services, and later code calls them
  // without a test. The RPC client, the repair hand-over, the clock and the destination address
  // lookup may stay unset and are tested where they are used.
  if (!opts_.storageStatus) opts_.storageStatus = [] { return monitoring::GetStorageStatus(); };
  if (!opts_.userCanPin) opts_.userCanPin = [](int64_t size) { return contribution::UserCanPin(size); };
  // Read at each call, so an id set in the configuration after construction is seen.
  if (!opts_.selfId) opts_.selfId = [] { return config::AgentConfig().ControlPlaneNodeId.value_or(""); };
  if (!opts_.reportPinned) opts_.reportPinned = contribution::reportPinnedBlock;
  if (!opts_.registerBackPointer) {
    opts_.registerBackPointer = [](const std::string& cid, const std::string& mptr,
                                   const std::string& hashCid) -> base::Result<database::RegisterResult> {
      // Looked up at each registration, so a store opened later is found; until then the
      // registration fails with an error.
      auto repo = database::GCRepository();
      if (!repo) return base::fail("the reference store is not open");
      return repo->RegisterBackPointerAndCID(base::Context::background(), cid, mptr, hashCid, kGcBuckets);
    };
  }
  if (!opts_.kvPut) opts_.kvPut = localdb::AddOrUpdate;
}

BlockIntake::~BlockIntake() { close(); }

void BlockIntake::close() {
  // Cancel comes before join: the workers loop until their context is done, and join alone would
  // wait for ever. The tasks hold a pointer to this object, which is why the destructor goes
  // through here as well.
  workers_->cancel();
  workers_->join();
}

base::Clock& BlockIntake::clock() const { return opts_.clock ? *opts_.clock : base::clock(); }

GCStatsRecord BlockIntake::gcStats() const {
  // Returns a copy, so the caller reads both counters from the same moment.
  std::lock_guard lock(statsMu_);
  return stats_;
}

// The checks run from cheap to costly: node state, space, queue length, then the hash of the
// bytes. Success means that the block is on disk, not that it is pinned; pinning follows in a
// worker.
base::Result<void> BlockIntake::putBlock(bool fromRpc, const PinReqArgs& r) {
  const std::string rpc = fromRpc ? "true" : "false";
  storage::countCall("p2p.putBlock", false, fromRpc);
  metrics::FunctionTiming timing("p2p.putBlock", rpc);
  IoOperation io;
  const std::string& text = r.CidDesc.Cid;
  log().debugf("Received PutBlock request CID %s size %d", text, r.Block.size());
  if (log().enabled(base::LogLevel::Debug)) {
    log().debugf("PutBlock request CIDDesc is {Cid:%s Version:%d Size:%d Type:%s MPTR:%s HashCID:%s} ", text,
                 r.CidDesc.Version, r.CidDesc.Size, r.CidDesc.Type, r.CidDesc.MPTR, r.CidDesc.HashCID);
  }
  if (opts_.storageStatus() != monitoring::READY) return std::unexpected(ErrNotReady);
  if (!opts_.userCanPin(spaceOf(r))) {
    logBurst("putBlock:space", base::sprintf("Refusing block %s of %d bytes: %s", text, spaceOf(r), contribution::ErrContributionFull));
    return std::unexpected(contribution::ErrContributionFull);
  }
  // A refusal by queue length, made before anything is written, so the sender learns at once that
  // the block was not taken.
  if (queue_->Length() >= opts_.queueRefusal) {
    auto err = base::Error(base::sprintf("putBlock: too many cids to pin already ignoring cid %s", text));
    log().error(err);
    return std::unexpected(err);
  }
  auto cid = verifiedCid(text, r.Block);
  if (!cid) {
    log().errorf("Refusing block %q: %s", text, cid.error());
    return std::unexpected(cid.error());
  }
  // The file takes the parsed id's own text as its name, and that same name travels through the
  // queue to the worker.
  const std::string name = cid->toString();
  const std::string path = opts_.dir + name;
  std::error_code ec;
  // The file is still waiting for a worker, so the block counts as received. It is neither written
  // nor queued again, and no back pointer is registered for this request.
  if (fs::exists(path, ec)) {
    log().debug("cid to pin already exists: ", name);
    return base::ok();
  }
  if (auto w = writeFileAtomically(opts_.dir, name, r.Block); !w) {
    log().errorf("Error while storing  CID %s (size=%d Bytes) %v", path, r.Block.size(), w.error());
    return w;
  }
  // Queued only after the file is in place: a worker that found no file under the name would drop
  // it.
  queue_->EnqueueCid(base::Context::background(), name);
  if (!r.CidDesc.MPTR.empty() && !r.CidDesc.HashCID.empty()) {
    // A failed registration is logged but does not fail the request, as the block itself is
    // already stored and queued.
    if (auto g = AddOrUpdateGCBackPointer(name, r.CidDesc.MPTR, r.CidDesc.HashCID); !g) {
      log().errorf("GARBAGECOLLECTION: error while writing to localdb %s", g.error());
    }
  } else {
    log().infof("GARBAGECOLLECTION: CID %s, type %s does not have a MPTR and hashCID -> skipped", name, r.CidDesc.Type);
  }
  storage::countCall("p2p.putBlock", true, fromRpc);
  return base::ok();
}

base::Result<void> BlockIntake::AddOrUpdateGCBackPointer(const std::string& cid, const std::string& mptr,
                                                         const std::string& hashCid) {
  // Registrations run one at a time. The counters have their own lock, taken after this one and
  // only for the update, so gcStats() does not wait for the database.
  std::lock_guard registration(registrationMu_);
  auto made = opts_.registerBackPointer(cid, mptr, hashCid);
  if (!made) {
    storage::CounterInc("garbage_collection_errors_count", {made.error().text()});
    return std::unexpected(made.error());
  }
  std::lock_guard lock(statsMu_);
  // The two counts differ: a second back pointer to a known content id raises the first and leaves
  // the second as it is.
  if (made->backPointerIsNew) stats_.MonitoredBackPointers++;
  if (made->cidIsNew) stats_.MonitoredCIDs++;
  return base::ok();
}

// One running forward's share of the limits. It is counted in by takeForwardSlot() and counted out
// by the destructor, so the share is returned on whichever path the forward ends.
struct BlockIntake::ForwardSlot {
  BlockIntake* intake;
  ForwardEnds ends;
  size_t bytes;
  ~ForwardSlot() {
    {
      std::lock_guard lock(intake->forwardsMu_);
      intake->forwardBytes_ -= bytes;
      auto s = intake->bySource_.find(ends.source);
      if (s != intake->bySource_.end()) {
        // The pair holds the number of forwards and their bytes. Entries that reach zero are
        // erased, so the maps hold only peers and addresses with forwards running.
        s->second.first--;
        s->second.second -= bytes;
        if (s->second.first == 0) intake->bySource_.erase(s);
      }
      auto d = intake->byDestination_.find(ends.destination);
      if (d != intake->byDestination_.end() && --d->second == 0) intake->byDestination_.erase(d);
      for (auto [map, key] : {std::pair{&intake->bySourceAddress_, &ends.sourceAddress},
                              std::pair{&intake->byDestinationAddress_, &ends.destinationAddress}}) {
        // An unknown address was never counted in, so nothing is found for its empty key and
        // nothing is lowered.
        auto a = map->find(*key);
        if (a != map->end() && --a->second == 0) map->erase(a);
      }
    }
    // Lowered last, outside the lock. A check that falls in between sees one forward too many,
    // which can refuse a request but not exceed the limit.
    intake->forwards_.fetch_sub(1);
  }
};

// Checks every limit and counts the forward in under one lock, so two requests cannot both take
// the last place. Either all counts are raised or none is.
base::Result<std::shared_ptr<BlockIntake::ForwardSlot>> BlockIntake::takeForwardSlot(const ForwardEnds& ends, size_t bytes,
                                                                                      std::string& why) {
  std::lock_guard lock(forwardsMu_);
  // Creates an entry for a new source, which the refusal below must take out again. Requests
  // without a peer share the entry of the empty name.
  auto& mine = bySource_[ends.source];
  // Looks up without inserting, unlike operator[], so a refused request leaves no empty entries
  // behind.
  auto held = [](const auto& map, const auto& key) -> size_t {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
  };
  const size_t toDestination = held(byDestination_, ends.destination);
  // An unknown address counts as zero; otherwise unrelated peers without a known address would
  // share one limit.
  const size_t fromAddress = ends.sourceAddress.empty() ? 0 : held(bySourceAddress_, ends.sourceAddress);
  const size_t toAddress = ends.destinationAddress.empty() ? 0 : held(byDestinationAddress_, ends.destinationAddress);
  // The first limit reached gives the reason. Counts refuse at the limit, bytes only beyond it:
  // with a limit of 4 forwards the fifth is refused, while with 100 bytes allowed and 90 held a
  // block of 10 still fits.
  if (forwards_.load() >= opts_.maxForwards) why = base::sprintf("%d forwards running", forwards_.load());
  else if (mine.first >= opts_.maxForwardsPerSource) why = base::sprintf("%d forwards of this peer running", mine.first);
  else if (fromAddress >= opts_.maxForwardsPerSourceAddress)
    why = base::sprintf("%d forwards asked for from %s running", fromAddress, ends.sourceAddress);
  else if (toDestination >= opts_.maxForwardsPerDestination) why = base::sprintf("%d forwards to this destination running", toDestination);
  else if (toAddress >= opts_.maxForwardsPerDestinationAddress)
    why = base::sprintf("%d forwards to destinations at %s running", toAddress, ends.destinationAddress);
  else if (forwardBytes_ + bytes > opts_.maxForwardBytes) why = base::sprintf("forwards hold %d bytes", forwardBytes_);
  else if (mine.second + bytes > opts_.maxForwardBytesPerSource) why = base::sprintf("forwards of this peer hold %d bytes", mine.second);
  // The text doubles as the sign of refusal, so the caller must pass it in empty.
  if (!why.empty()) {
    if (mine.first == 0) bySource_.erase(ends.source);
    return std::unexpected(ErrTooManyForwards);
  }
  mine.first++;
  mine.second += bytes;
  byDestination_[ends.destination]++;
  if (!ends.sourceAddress.empty()) bySourceAddress_[ends.sourceAddress]++;
  if (!ends.destinationAddress.empty()) byDestinationAddress_[ends.destinationAddress]++;
  forwardBytes_ += bytes;
  forwards_.fetch_add(1);
  // Made after the counts are raised, since its destructor lowers every one of them.
  return std::shared_ptr<ForwardSlot>(new ForwardSlot{this, ends, bytes});
}

size_t BlockIntake::forwardBytes() const {
  std::lock_guard lock(forwardsMu_);
  return forwardBytes_;
}

// Logs the first line of a cause at once and counts the following ones in silence until the window
// has passed. With six lines inside one window, the first is printed, and the next line after the
// window adds "and 5 more like it". The key names the cause; the line's own text may differ each
// time.
void BlockIntake::logBurst(const std::string& key, const std::string& line) {
  size_t held = 0;
  {
    std::lock_guard lock(burstMu_);
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = bursts_.try_emplace(key);
    if (!fresh && now - it->second.last < opts_.logBurst) {
      it->second.held++;
      return;
    }
    held = it->second.held;
    it->second = Burst{now, 0};
    // Forget bursts long over, so that the map holds only the recent causes.
    for (auto b = bursts_.begin(); b != bursts_.end();) {
      b = now - b->second.last > 10 * opts_.logBurst && b->second.held == 0 ? bursts_.erase(b) : std::next(b);
    }
  }
  // Written after the lock is released, so that slow logging does not hold up other callers.
  if (held > 0) {
    log().errorf("%s (and %d more like it in the last %s)", line, held, base::durationText(opts_.logBurst));
  } else {
    log().errorf("%s", line);
  }
}

// Success means that the block is held here and a forward has been started; the result of the
// forward itself is only logged. The checks and the slot come before the block is stored, so a
// refusal leaves nothing to clean up.
base::Result<void> BlockIntake::ProxyBlock(bool fromRpc, const PinProxyArgs& p, const std::optional<mf::PeerId>& from,
                                           const std::string& fromAddress) {
  storage::countCall("p2p.ProxyBlock", false, fromRpc);
  if (opts_.storageStatus() != monitoring::READY) return std::unexpected(ErrNotReady);
  metrics::FunctionTiming timing("p2p.ProxyBlock", fromRpc ? "true" : "false");
  IoOperation io;
  if (!opts_.userCanPin(spaceOf(p.Req))) {
    logBurst("ProxyBlock:space", base::sprintf("Refusing proxied block %s of %d bytes: %s", p.Req.CidDesc.Cid, spaceOf(p.Req),
                                               contribution::ErrContributionFull));
    return std::unexpected(contribution::ErrContributionFull);
  }
  // Needed in decoded form for the limits, the check against our own id and the call itself.
  auto destination = mf::PeerId::fromBytes(p.Destination);
  if (!destination) return std::unexpected(destination.error().wrap("invalid destination peer"));
  auto cid = verifiedCid(p.Req.CidDesc.Cid, p.Req.Block);
  if (!cid) {
    log().errorf("Refusing proxied block %q: %s", p.Req.CidDesc.Cid, cid.error());
    return std::unexpected(cid.error());
  }
  // A forward to ourselves can never be made (and the block would sit in "/proxy").
  if (destination->toBase58() == opts_.selfId()) {
    log().errorf("Refusing proxied block %q: %s", p.Req.CidDesc.Cid, ErrForwardToSelf);
    return std::unexpected(ErrForwardToSelf);
  }
  // A slot for the forward, taken before anything is stored.
  std::string why;
  const ForwardEnds ends{from ? from->toBase58() : std::string(), fromAddress, *destination,
                         opts_.destinationAddress ? opts_.destinationAddress(*destination) : std::string()};
  // The slot lives in a shared pointer. A return before the task is started gives it back at once;
  // afterwards the task's copy keeps it until the forward is over.
  auto slot = takeForwardSlot(ends, p.Req.Block.size(), why);
  if (!slot) {
    logBurst("ProxyBlock:forwards", base::sprintf("Refusing proxied block %s for peer %s: %s (%s)", p.Req.CidDesc.Cid,
                                                  destination->toBase58(), slot.error(), why));
    return std::unexpected(slot.error());
  }
  // Acknowledged only once held: a block we failed to store must not count as placed.
  if (auto stored = contentnode::IpfsService().AddBlockTo(base::Context::background(), contentnode::kProxyLocation,
                                                          cid->toString(), p.Req.Block);
      !stored) {
    log().errorf("Error while storing proxied CID %s (size=%d Bytes): %s", cid->toString(), p.Req.Block.size(), stored.error());
    return std::unexpected(stored.error());
  }
  // The forward keeps the block once, as the call's argument.
  base::msgpack::Writer arg;
  // Encoded before the task starts, so the task does not refer to the request, which may be gone
  // by the time it runs.
  storage::toMsgpack(arg, p.Req);
  auto started = workers_->spawn([this, desc = p.Req.CidDesc, arg = arg.take(), dst = *destination, fromRpc,
                                  slot = *slot](const base::Context& ctx) mutable {
    forward(ctx, desc, std::move(arg), std::move(dst), fromRpc);
  });
  // No task will run to remove the stored block, so it is removed here and the sender is told that
  // it was not taken.
  if (!started) {
    (void)contentnode::IpfsService().DeleteBlockFrom(base::Context::background(), contentnode::kProxyLocation, cid->toString());
    return std::unexpected(ErrNotReady);
  }
  return base::ok();
}

void BlockIntake::forward(const base::Context& parent, const CidDesc& desc, std::vector<uint8_t> arg, mf::PeerId destination,
                          bool fromRpc) {
  utils::Clock clock = utils::Clock::started("p2p.ProxyBlock");
  // The call ends at whichever comes first: the timeout, or the cancelling of the task group by
  // close().
  base::CancelScope scope(parent, opts_.forwardTimeout);
  // Stays as the result when no client is set, so that case takes the same path as a failed call:
  // logged, then cleaned up.
  base::Result<void> r = base::fail("no RPC client");
  if (opts_.rpcClient) {
    // A destination that takes nothing, or never answers, is silent: the slot is freed then.
    r = opts_.rpcClient->call(scope.ctx, destination, "StorageService", "PutBlock", arg, nullptr,
                              p2prpc::CallOptions{.allowLimited = false,
                                                  .stallTimeout = opts_.forwardStallTimeout,
                                                  .answerTimeout = opts_.forwardAnswerTimeout,
                                                  .openTimeout = opts_.forwardOpenTimeout});
  }
  // Swapping with an empty vector gives the memory back now; clear() would keep it allocated
  // through the clean-up below.
  std::vector<uint8_t>().swap(arg);
  if (!r) {
    log().errorf("Error while proxying CID %s (size=%d Bytes) for peer %s %v", opts_.dir + desc.Cid, desc.Size,
                 destination.toBase58(), r.error());
  }
  // Delivered or not, the block leaves "/proxy": nothing would ever retry the forward or free it.
  (void)contentnode::IpfsService().DeleteBlockFrom(base::Context::background(), contentnode::kProxyLocation, desc.Cid);
  clock.EndTimer();
  log().infof("Pin with proxy to final peer profiling time: %.2f s", clock.DurationInSeconds());
  storage::countCall("p2p.ProxyBlock", true, fromRpc);
}

// Each entry is handled on its own: one that is skipped or fails is logged and the rest go on, so
// the answer is a success in every case.
base::Result<void> BlockIntake::Heal(const StoreArgs& request) {
  for (const auto& d : request.CidDescList) {
    log().infof("DATAREPAIR: I've been asked to heal cid %s of type %s", d.Cid, d.Type);
    if (auto cid = mf::Cid::parse(d.Cid); !cid) {
      log().errorf("DATAREPAIR: cid %q does not decode, skipped: %s", d.Cid, cid.error());
      continue;
    }
    // Shards are passed over before anything is recorded, so neither the repair bucket nor the
    // hand-over sees them.
    if (d.Type == "Shard") {
      log().infof("DATAREPAIR: the object is of type shard -> Ignore");
      continue;
    }
    // The content id is the key and the type the value. When the write fails, the hand-over below
    // still takes place.
    if (auto w = opts_.kvPut(kRepairBucket, d.Cid, d.Type); !w) {
      log().errorf("DATAREPAIR: error while writing to localdb %s", w.error());
    }
    if (opts_.repairHandOver) opts_.repairHandOver(d);
  }
  return base::ok();
}

// Must run before blocks are taken in, as it creates the directory that putBlock() writes to. A
// failure returns before any worker is started.
base::Result<void> BlockIntake::start() {
  std::error_code ec;
  // A directory left from an earlier run is no error.
  fs::create_directories(opts_.dir, ec);
  // Only this user may read or replace the blocks waiting here: they are pinned as they are.
  if (!ec) fs::permissions(opts_.dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log().errorf("ipfsAddAndPinWorker can't create tmp storage BS");
    return base::fail(base::sprintf("can't create %s: %s", opts_.dir, ec.message()));
  }
  // The leftovers are listed (and half-written files removed) before any new block can arrive.
  auto leftovers = listLeftovers();
  if (!leftovers) return std::unexpected(leftovers.error());
  for (int i = 0; i < opts_.pinWorkers; i++) {
    workers_->spawn([this](const base::Context& ctx) { ipfsAddAndPinWorker(ctx); });
  }
  // Fed in by a task of its own, so that start() does not wait on the queue; the workers started
  // above already empty it meanwhile.
  workers_->spawn([this, names = std::move(*leftovers)](const base::Context& ctx) mutable {
    for (auto& n : names) {
      if (!queue_->EnqueueCid(ctx, std::move(n))) return;
    }
  });
  return base::ok();
}

// Moves one block at a time from the directory into the content node. The file is removed last, so
// a block interrupted before that is found again by the next start().
void BlockIntake::ipfsAddAndPinWorker(const base::Context& ctx) {
  log().debugf("Starting ipfsAddAndPinWorker");
  while (!ctx.done()) {
    // Waits before taking a name, so that while the node is not ready the names stay in the queue.
    if (opts_.storageStatus() != monitoring::READY) {
      clock().sleepFor(ctx, 1s);
      continue;
    }
    auto [cid, ok] = queue_->DequeueCid(ctx);
    // No name was handed out, as when the context is cancelled, so the worker ends.
    if (!ok) return;
    const std::string path = opts_.dir + cid;
    auto bytes = base::readFileBytes(path);
    // The name is not queued again: without a readable file a further round would have nothing to
    // pin.
    if (!bytes) {
      log().errorf("ipfsAddAndPinWorker can't read block %s from the tmp block storage", path);
      continue;
    }
    // Taken now, because the bytes are moved away in the next call and the size is still needed
    // for the report.
    const auto size = static_cast<int64_t>(bytes->size());
    auto added =
        contentnode::IpfsService().AddBlockTo(base::Context::background(), contentnode::kPinLocation, cid, std::move(*bytes));
    if (!added) {
      logBurst("pin:add",
               base::sprintf("ipfsAddAndPinWorker can't add block %s to ipfs block store: %s", path, added.error()));
      // A file that can never be pinned (a name that is no content id, bytes that do not match
      // it) would go round the queue for ever: drop it.
      if (added.error().is(::ipfs::ErrHashMismatch) || !mf::Cid::parse(cid)) {
        log().errorf("ipfsAddAndPinWorker drops block %s: it does not match its content id", path);
        std::error_code ec;
        fs::remove(path, ec);
        continue;
      }
      // The file stays in place and its name goes back into the queue, so the block is tried again
      // later.
      queue_->EnqueueCid(ctx, cid);
      // Give the content node a moment rather than spin on a failure that lasts.
      clock().sleepFor(ctx, 1s);
      continue;
    }
    // Ends the worker with the file still in place, so the next start() lists the block again.
    if (!opts_.reportPinned(ctx, size)) return;
    std::error_code ec;
    if (!fs::remove(path, ec)) log().errorf("ipfsAddAndPinWorker can't delete block %s from the tmp block storage", path);
  }
}

// Names the finished blocks still waiting from an earlier run. Unfinished files are deleted:
// putBlock() reports success only after the rename, so their senders were never told that the
// block was stored.
base::Result<std::vector<std::string>> BlockIntake::listLeftovers() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(opts_.dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTemporaryPrefix)) {
      std::error_code rm;
      fs::remove(entry.path(), rm);
      continue;
    }
    names.push_back(name);
  }
  if (ec) {
    log().errorf("ipfsAddAndPinWorker can't read from the tmp block storage");
    return base::fail(base::sprintf("can't read %s: %s", opts_.dir, ec.message()));
  }
  // A directory is read in no particular order; sorting makes the order of pinning repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Blocks the caller until the node is ready, looking every 50 ms, or returns without starting
// anything once its context is cancelled. The task started then belongs to the worker group and
// ends with close(), not with this context.
void BlockIntake::InitGarbageCollectionFeature(const base::Context& ctx) {
  while (opts_.storageStatus() != monitoring::READY) {
    if (!clock().sleepFor(ctx, 50ms)) return;
  }
  workers_->spawn([this](const base::Context& c) { pushGCStats(c); });
}

void BlockIntake::pushGCStats(const base::Context& ctx) {
  // Sleeps first, so the first line appears one full period after the start; a cancelled sleep
  // ends the loop.
  while (clock().sleepFor(ctx, opts_.gcStatsPeriod)) {
    log().infof("GARBAGECOLLECTION: Stats %s", toString(gcStats()));
  }
}

// Empties the directory but keeps it. Only an unreadable directory is an error; an entry that
// cannot be removed is logged and the rest are still tried.
base::Result<void> cleanUpTmpBlockStorage(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log().errorf("Can't read from the tmp block storage");
    return base::fail(base::sprintf("can't read %s: %s", dir, ec.message()));
  }
  for (const auto& entry : it) {
    std::error_code rm;
    // Each entry has its own error code, and remove_all also takes subdirectories with their
    // content.
    fs::remove_all(entry.path(), rm);
    if (rm) log().errorf("Can't remove block %s from tmp blockstorage", entry.path().string());
  }
  return base::ok();
}

}  // namespace tolm::p2p::intake
