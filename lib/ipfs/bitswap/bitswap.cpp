#include "lib/ipfs/bitswap/bitswap.h"

#include <algorithm>
#include <list>
#include <optional>

#include "lib/base/log.h"

namespace ipfs::bitswap {
namespace {

base::Logger& log() { return base::logger("ipfs:bitswap"); }

std::vector<uint8_t> hashKey(const mf::Cid& cid) { return cid.hash().bytes(); }

constexpr auto kSendTimeout = std::chrono::seconds(30);
constexpr auto kProvideTimeout = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(100);
// Threads that send the queued messages; a peer that does not take its messages holds one.
constexpr size_t kSenderThreads = 8;
// Messages waiting for one peer beyond this: the oldest are dropped (wants are asked again).
constexpr size_t kMaxQueuedPerPeer = 256;
// Queued messages for one peer go out together, up to this many wants in one.
constexpr size_t kMaxMergedWants = 1024;
// Queued messages for one peer handed to the network at once (each a message of its own on the
// wire), up to this many or about this many block bytes: one write for all of them instead of a
// hand-over to the connection and back for each.
constexpr size_t kMaxBatchedMessages = 16;
constexpr size_t kMaxBatchedBlockBytes = 4 * 1024 * 1024;

size_t blockBytes(const Message& m) {
  size_t n = 0;
  for (auto& b : m.blocks) n += b.data().size();
  return n;
}

// Appends `next` to `into` when one message can carry both as they would have been read one
// after the other: neither replaces the wantlist, no want of one names a block a want of the
// other names, and the blocks stay within `maxBlockBytes` (or `into` has none yet).
bool mergeInto(Message& into, Message& next, size_t maxBlockBytes) {
  if (into.full || next.full) return false;
  if (!into.blocks.empty() && !next.blocks.empty() && blockBytes(into) + blockBytes(next) > maxBlockBytes) return false;
  if (into.wants.size() + next.wants.size() > kMaxMergedWants) return false;
  if (!into.wants.empty() && !next.wants.empty()) {
    std::set<std::vector<uint8_t>> named;
    for (auto& e : into.wants) named.insert(hashKey(e.cid));
    for (auto& e : next.wants) {
      if (named.contains(hashKey(e.cid))) return false;
    }
  }
  std::move(next.wants.begin(), next.wants.end(), std::back_inserter(into.wants));
  std::move(next.blocks.begin(), next.blocks.end(), std::back_inserter(into.blocks));
  std::move(next.presences.begin(), next.presences.end(), std::back_inserter(into.presences));
  return true;
}

}  // namespace

struct Bitswap::Want {
  mf::Cid cid;
  int refs = 0;
  std::optional<MessageBlock> data;
  std::optional<mf::PeerId> deliveredBy;
  std::set<mf::PeerId> asked;      // sent a want-have or want-block
  std::set<mf::PeerId> haves;      // answered HAVE
  std::set<mf::PeerId> dontHaves;  // answered DONT_HAVE
  std::optional<mf::PeerId> blockFrom;  // asked for the block, no answer yet
  std::chrono::steady_clock::time_point blockAskedAt{};  // when blockFrom was asked
  std::set<mf::PeerId> passed;  // asked for the block, kept it waiting past their patience
  std::condition_variable cv;  // the want changed; waited on under mu_
  // The provider searches its callers have under way: ended once the block is here, so that no
  // caller waits for a search (a DHT walk that may take as long as its context) after the block
  // came.
  std::list<base::CancelFunc> searches;

  // Takes the bytes and wakes the callers; the searches to end (after the lock) go to `ends`.
  void deliver(MessageBlock bytes, std::vector<base::CancelFunc>& ends) {
    data = std::move(bytes);
    ends.insert(ends.end(), searches.begin(), searches.end());
    cv.notify_all();
  }
};

namespace {

// A peer's answer time joins its moving average.
void noteAnswerTime(std::optional<double>& average, std::chrono::steady_clock::duration took) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  average = average ? 0.75 * *average + 0.25 * ms : ms;
}

}  // namespace

std::chrono::steady_clock::duration Bitswap::answerPatienceLocked(const mf::PeerId& peer,
                                                                 std::chrono::steady_clock::time_point askedAt) const {
  const auto it = timing_.find(peer);
  const bool talking = it != timing_.end() && it->second.lastHeard > askedAt;
  const std::chrono::steady_clock::duration lo = talking ? options_.talkingPatienceMin : options_.quietPatienceMin;
  const std::chrono::steady_clock::duration hi = talking ? options_.talkingPatienceMax : options_.quietPatienceMax;
  if (it == timing_.end() || !it->second.answerMillis) return hi;
  const auto usual = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(*it->second.answerMillis * options_.patienceFactor));
  return std::clamp(usual, lo, hi);
}

void Bitswap::wakeAllLocked() {
  for (auto& [key, w] : wants_) w->cv.notify_all();
}

Bitswap::Bitswap(std::shared_ptr<Network> network, std::shared_ptr<Blockstore> blockstore,
                 std::shared_ptr<ContentRouting> routing, Options options)
    : network_(std::move(network)),
      blockstore_(std::move(blockstore)),
      routing_(routing ? std::move(routing) : std::make_shared<NoContentRouting>()),
      options_(options) {
  provider_ = std::jthread([this](std::stop_token stop) { providerLoop(stop); });
  for (size_t i = 0; i < kSenderThreads; ++i) {
    senders_.emplace_back([this](std::stop_token stop) { senderLoop(stop); });
  }
}

Bitswap::~Bitswap() { close(); }

void Bitswap::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wakeAllLocked();
  }
  provideCv_.notify_all();
  if (provider_.joinable()) {
    provider_.request_stop();
    provideCv_.notify_all();
    provider_.join();
  }
  {
    std::lock_guard lock(sendMu_);
    sendClosed_ = true;
  }
  sendCv_.notify_all();
  sendScope_.cancel();
  senders_.clear();  // joins
}

void Bitswap::senderLoop(std::stop_token stop) {
  std::unique_lock lock(sendMu_);
  for (;;) {
    sendCv_.wait(lock, [&] { return sendClosed_ || stop.stop_requested() || !readyPeers_.empty(); });
    if (sendClosed_ || stop.stop_requested()) return;
    const mf::PeerId peer = readyPeers_.front();
    readyPeers_.pop_front();
    auto& queue = sendQueues_[peer];
    queue.draining = true;
    std::vector<Message> batch;
    while (!queue.messages.empty() && !sendClosed_) {
      // What queued up while the last messages were written goes out with the next ones.
      for (size_t bytes = 0; !queue.messages.empty() && batch.size() < kMaxBatchedMessages && bytes < kMaxBatchedBlockBytes;) {
        Message m = std::move(queue.messages.front());
        queue.messages.pop_front();
        while (!queue.messages.empty() && mergeInto(m, queue.messages.front(), options_.maxBlockBytesPerMessage)) {
          queue.messages.pop_front();
        }
        bytes += blockBytes(m);
        batch.push_back(std::move(m));
      }
      lock.unlock();
      auto [ctx, cancel] = base::withTimeout(sendScope_.ctx, kSendTimeout);
      auto sent = network_->sendMany(ctx, peer, batch);
      cancel();
      if (sent) {
        std::lock_guard statsLock(mu_);
        for (auto& m : batch) {
          for (auto& b : m.blocks) {
            stats_.blocksSent++;
            stats_.dataSent += b.data().size();
          }
        }
      } else {
        log().debugf("sending to %s failed: %s", peer.toString(), sent.error().text());
      }
      batch.clear();  // the blocks' buffers go back to their pools
      lock.lock();
      // A peer that could not take a message is not made to wait out the rest one by one.
      if (!sent) sendQueues_[peer].messages.clear();
    }
    sendQueues_.erase(peer);
  }
}

void Bitswap::providerLoop(std::stop_token stop) {
  for (;;) {
    mf::Cid cid;
    {
      std::unique_lock lock(mu_);
      provideCv_.wait(lock, [&] { return closed_ || stop.stop_requested() || !toProvide_.empty(); });
      if (closed_ || stop.stop_requested()) return;
      cid = toProvide_.front();
      toProvide_.pop_front();
    }
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kProvideTimeout);
    if (auto r = routing_->provide(ctx, cid); !r) log().debugf("announcing %s failed: %s", cid.toString(), r.error().text());
    cancel();
  }
}

void Bitswap::queueMessage(std::vector<Outgoing>& out, const mf::PeerId& peer, const std::function<void(Message&)>& fill) {
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (it->peer == peer) {
      fill(it->message);
      return;
    }
  }
  out.push_back({peer, {}});
  fill(out.back().message);
}

void Bitswap::sendAll(std::vector<Outgoing> out) {
  for (auto& o : out) {
    // Split block-heavy answers so that each message stays well under the size limit.
    std::vector<Message> parts;
    Message current;
    current.full = o.message.full;
    current.wants = std::move(o.message.wants);
    current.presences = std::move(o.message.presences);
    size_t bytes = 0;
    for (auto& b : o.message.blocks) {
      if (!current.blocks.empty() && bytes + b.data().size() > options_.maxBlockBytesPerMessage) {
        parts.push_back(std::move(current));
        current = Message{};
        bytes = 0;
      }
      bytes += b.data().size();
      current.blocks.push_back(std::move(b));
    }
    parts.push_back(std::move(current));
    std::lock_guard lock(sendMu_);
    if (sendClosed_) return;
    auto& queue = sendQueues_[o.peer];
    for (auto& m : parts) {
      if (m.empty() && !m.full) continue;
      if (queue.messages.size() >= kMaxQueuedPerPeer) queue.messages.pop_front();
      queue.messages.push_back(std::move(m));
    }
    if (queue.messages.empty() && !queue.draining) {
      sendQueues_.erase(o.peer);
      continue;
    }
    if (!queue.draining && std::find(readyPeers_.begin(), readyPeers_.end(), o.peer) == readyPeers_.end()) {
      readyPeers_.push_back(o.peer);
      sendCv_.notify_one();
    }
  }
}

base::Result<Block> Bitswap::GetBlock(const base::Context& ctx, const mf::Cid& cid) {
  if (!cid.defined()) return base::fail("bitswap: undefined content id");
  auto local = blockstore_->get(cid);
  if (local) return local;
  if (!local.error().is(ds::ErrNotFound)) return std::unexpected(local.error());

  auto key = hashKey(cid);
  std::shared_ptr<Want> want;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("bitswap: closed");
    auto& slot = wants_[key];
    if (!slot) {
      slot = std::make_shared<Want>();
      slot->cid = cid;
    }
    slot->refs++;
    want = slot;
  }
  auto wake = ctx.onDone([this, want] {
    std::lock_guard lock(mu_);
    want->cv.notify_all();
  });

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> lastSearch;
  auto lastBroadcast = start;
  std::vector<mf::PeerId> found;  // providers connected by the search
  base::Result<Block> result = std::unexpected(base::Error("bitswap: no result"));
  bool delivered = false;  // the bytes are in want->data, taken below

  for (;;) {
    auto peers = network_->connectedPeers();
    for (auto& p : found) {
      if (std::find(peers.begin(), peers.end(), p) == peers.end()) peers.push_back(p);
    }
    bool search = false;
    std::vector<Outgoing> out;
    {
      std::unique_lock lock(mu_);
      if (want->data) {
        delivered = true;
        break;
      }
      if (auto err = ctx.err()) {
        result = std::unexpected(*err);
        break;
      }
      if (closed_) {
        result = base::fail("bitswap: closed");
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now - lastBroadcast >= options_.rebroadcastInterval) {
        // Ask everyone again: answers may have been lost and peers may have fetched it since.
        want->asked.clear();
        want->dontHaves.clear();
        want->blockFrom.reset();
        want->passed.clear();
        lastBroadcast = now;
      }
      const auto connected = [&](const mf::PeerId& p) { return std::find(peers.begin(), peers.end(), p) != peers.end(); };
      if (want->blockFrom && !connected(*want->blockFrom)) want->blockFrom.reset();
      if (want->blockFrom && now - want->blockAskedAt >= answerPatienceLocked(*want->blockFrom, want->blockAskedAt)) {
        // The peer keeps the block waiting (stopped, on a dead link, or claiming what it does not
        // send): another holder is asked, and this one is asked first again only once it delivers.
        // Its block is still taken should it come.
        answering_.erase(*want->blockFrom);
        overdue_.insert(*want->blockFrom);
        want->passed.insert(*want->blockFrom);
        want->blockFrom.reset();
      }
      if (!want->blockFrom) {
        // A holder that said HAVE, those that kept no block waiting first.
        for (int round = 0; round < 2 && !want->blockFrom; ++round) {
          for (auto& p : want->haves) {
            if (want->dontHaves.contains(p) || want->passed.contains(p) || !connected(p)) continue;
            if (round == 0 && overdue_.contains(p)) continue;
            want->blockFrom = p;
            want->blockAskedAt = now;
            queueMessage(out, p, [&](Message& m) {
              m.wants.push_back({cid, 1, false, WantType::Block, true});
            });
            break;
          }
        }
      }
      // Nobody said HAVE yet: ask one peer for the block itself, the only one or the next of
      // those that have been delivering, and the others whether they have it.
      std::optional<mf::PeerId> blockPeer;
      if (!want->blockFrom) {
        std::vector<const mf::PeerId*> candidates;
        for (auto& p : peers) {
          if (!want->asked.contains(p) && (peers.size() == 1 || answering_.contains(p))) candidates.push_back(&p);
        }
        if (!candidates.empty()) blockPeer = *candidates[nextBlockPeer_++ % candidates.size()];
      }
      for (auto& p : peers) {
        if (want->asked.contains(p)) continue;
        want->asked.insert(p);
        bool askBlock = blockPeer && *blockPeer == p;
        if (askBlock) {
          want->blockFrom = p;
          want->blockAskedAt = now;
        }
        queueMessage(out, p, [&](Message& m) {
          m.wants.push_back({cid, 1, false, askBlock ? WantType::Block : WantType::Have, true});
        });
      }
      bool nobodyHas = std::all_of(want->asked.begin(), want->asked.end(), [&](auto& p) { return want->dontHaves.contains(p); });
      if (!want->blockFrom && (nobodyHas || now - start >= options_.providerSearchDelay) &&
          (!lastSearch || now - *lastSearch >= options_.rebroadcastInterval)) {
        search = true;
        lastSearch = now;
      }
      if (out.empty() && !search) {
        // Awake again when the peer asked for the block has had its time.
        std::chrono::steady_clock::duration wait = kPoll;
        if (want->blockFrom) {
          const auto left = want->blockAskedAt + answerPatienceLocked(*want->blockFrom, want->blockAskedAt) - now;
          wait = std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1), kPoll);
        }
        want->cv.wait_for(lock, wait);
      }
    }
    sendAll(std::move(out));
    if (search) {
      auto [searchCtx, endSearch] = base::withCancel(ctx);
      std::list<base::CancelFunc>::iterator entry;
      bool came = false;
      {
        std::lock_guard lock(mu_);
        entry = want->searches.insert(want->searches.end(), endSearch);
        came = want->data.has_value();
      }
      if (came) endSearch();
      auto providers = routing_->findProviders(searchCtx, cid, options_.maxProviders);
      if (providers) {
        for (auto& p : *providers) {
          if (searchCtx.done()) break;
          if (std::find(peers.begin(), peers.end(), p.id) != peers.end()) continue;
          auto [cctx, cancel] = base::withTimeout(searchCtx, kConnectTimeout);
          if (network_->connect(cctx, p)) found.push_back(p.id);
          cancel();
        }
      }
      {
        std::lock_guard lock(mu_);
        want->searches.erase(entry);
      }
      endSearch();
    }
  }

  std::vector<Outgoing> cancels;
  {
    std::lock_guard lock(mu_);
    if (delivered) {
      // The last caller waiting for this block takes its bytes; the others copy them.
      Block taken = want->refs == 1 ? std::move(*want->data).take() : MessageBlock(*want->data).take();
      result = Block(cid, std::move(taken).release());
    }
    if (--want->refs == 0) {
      wants_.erase(key);
      for (auto& p : want->asked) {
        if (want->deliveredBy && *want->deliveredBy == p) continue;
        queueMessage(cancels, p, [&](Message& m) { m.wants.push_back({want->cid, 1, true, WantType::Block, false}); });
      }
    }
  }
  sendAll(std::move(cancels));
  if (result && options_.storeFetched && want->deliveredBy) {
    if (auto r = blockstore_->put(*result); !r) log().debugf("storing fetched block %s failed: %s", cid.toString(), r.error().text());
  }
  return result;
}

Bitswap::Want* Bitswap::deliverLocked(const mf::Cid& cid, const std::function<const MessageBlock&()>& block,
                                      std::vector<Outgoing>& out) {
  auto key = hashKey(cid);
  for (auto& [peer, ledger] : ledgers_) {
    auto e = ledger.find(key);
    if (e == ledger.end()) continue;
    WantEntry entry = e->second;
    ledger.erase(e);
    queueMessage(out, peer, [&](Message& m) {
      if (entry.wantType == WantType::Block) m.blocks.emplace_back(entry.cid, block().owner(), block().data());
      else m.presences.push_back({entry.cid, PresenceType::Have});
    });
  }
  auto it = wants_.find(key);
  return it != wants_.end() && !it->second->data ? it->second.get() : nullptr;
}

void Bitswap::serve(const mf::PeerId& peer, const std::vector<WantEntry>& entries, std::vector<Outgoing>& out) {
  struct Answer {
    WantEntry entry;
    SharedBytes data;
    bool have = false;
  };
  std::vector<Answer> answers;
  for (auto& e : entries) {
    Answer a{e, nullptr, false};
    if (e.wantType == WantType::Block) {
      // The largest spare buffer: the block's size is known only once it is read. It goes back
      // to the pool once the message that carries it is sent.
      auto buffer = served_->take(kMaxPooledBuffer);
      if (blockstore_->getInto(e.cid, buffer)) {
        a.data = shareFrom(served_, std::move(buffer));
        a.have = true;
      } else {
        served_->give(std::move(buffer));
      }
    } else {
      auto h = blockstore_->has(e.cid);
      a.have = h && *h;
    }
    answers.push_back(std::move(a));
  }
  std::lock_guard lock(mu_);
  auto& ledger = ledgers_[peer];
  for (auto& a : answers) {
    auto key = hashKey(a.entry.cid);
    auto it = ledger.find(key);
    if (it == ledger.end()) continue;  // cancelled meanwhile
    if (a.have) {
      ledger.erase(it);
      queueMessage(out, peer, [&](Message& m) {
        if (a.data) m.blocks.emplace_back(a.entry.cid, a.data, std::span<const uint8_t>(*a.data));
        else m.presences.push_back({a.entry.cid, PresenceType::Have});
      });
    } else if (a.entry.sendDontHave) {
      queueMessage(out, peer, [&](Message& m) { m.presences.push_back({a.entry.cid, PresenceType::DontHave}); });
    }
  }
}

void Bitswap::receiveMessage(const mf::PeerId& from, const Message& message) { receiveMessage(from, Message(message)); }

void Bitswap::receiveMessage(const mf::PeerId& from, Message&& message) {
  // Blocks whose ids did not come from their bytes are checked here, before the lock: a block is
  // only ever taken for the id its bytes hash to.
  std::vector<bool> forged(message.blocks.size(), false);
  if (!message.idsFromBytes) {
    for (size_t i = 0; i < message.blocks.size(); ++i) {
      auto& b = message.blocks[i];
      const auto& h = b.cid().hash();
      if ((h.code() != mf::hashcode::kSha2_256 && h.code() != mf::hashcode::kIdentity) || !h.matches(b.data())) {
        forged[i] = true;
        log().infof("refusing a block from %s: its bytes do not hash to its id %s", from.toString(), b.cid().toString());
      }
    }
  }
  std::vector<Outgoing> out;
  std::vector<WantEntry> fresh;
  std::vector<base::CancelFunc> endSearches;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    auto& timing = timing_[from];
    timing.lastHeard = now;
    auto& ledger = ledgers_[from];
    if (message.full) ledger.clear();
    for (auto& e : message.wants) {
      auto key = hashKey(e.cid);
      if (e.cancel) {
        ledger.erase(key);
        continue;
      }
      ledger[key] = e;
      fresh.push_back(e);
    }
    if (std::find(forged.begin(), forged.end(), false) != forged.end()) {
      // It delivers: asked first again.
      answering_.insert(from);
      overdue_.erase(from);
    }
    stats_.blocksRefused += message.refusedBlocks;
    for (size_t i = 0; i < message.blocks.size(); ++i) {
      auto& b = message.blocks[i];
      auto it = wants_.find(hashKey(b.cid()));
      if (it == wants_.end() || it->second->data || forged[i]) {
        stats_.blocksRefused++;
        continue;
      }
      stats_.blocksReceived++;
      stats_.dataReceived += b.data().size();
      if (it->second->blockFrom && *it->second->blockFrom == from) {
        noteAnswerTime(timing.answerMillis, now - it->second->blockAskedAt);
      }
      it->second->deliveredBy = from;
      // The peers that want it keep it queued, as bytes of its own (not a view of the whole message).
      std::optional<MessageBlock> queued;
      const auto share = [&]() -> const MessageBlock& {
        if (!queued) queued = b.compact();
        return *queued;
      };
      if (auto* w = deliverLocked(b.cid(), share, out)) {
        // The bytes hash to the wanted multihash: they are the wanted block's.
        w->deliver(b, endSearches);
      }
    }
    for (auto& p : message.presences) {
      auto it = wants_.find(hashKey(p.cid));
      if (it == wants_.end()) continue;
      auto& w = *it->second;
      if (p.type == PresenceType::Have) {
        w.haves.insert(from);
        // A HAVE only matters to a want that has nobody to ask for the block yet; woken on the
        // HAVE of every other holder, its caller would go round its loop for nothing.
        if (!w.blockFrom) w.cv.notify_all();
      } else {
        w.dontHaves.insert(from);
        w.haves.erase(from);
        if (w.blockFrom && *w.blockFrom == from) {
          noteAnswerTime(timing.answerMillis, now - w.blockAskedAt);
          w.blockFrom.reset();
        }
        w.cv.notify_all();
      }
    }
  }
  for (auto& end : endSearches) end();
  if (!fresh.empty()) serve(from, fresh, out);
  sendAll(std::move(out));
}

void Bitswap::peerConnected(const mf::PeerId&) {
  std::lock_guard lock(mu_);
  wakeAllLocked();
}

void Bitswap::peerDisconnected(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  ledgers_.erase(peer);
  answering_.erase(peer);
  overdue_.erase(peer);
  timing_.erase(peer);
  for (auto& [key, w] : wants_) {
    w->haves.erase(peer);
    w->asked.erase(peer);
    if (w->blockFrom && *w->blockFrom == peer) w->blockFrom.reset();
  }
  wakeAllLocked();
}

base::Result<void> Bitswap::NotifyNewBlocks(const base::Context& ctx, std::span<const Block> blocks) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  std::vector<Outgoing> out;
  std::vector<base::CancelFunc> endSearches;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("bitswap: closed");
    for (auto& b : blocks) {
      // One copy of the bytes, made only when someone waits for them and shared by all of them.
      std::optional<MessageBlock> shared;
      const auto share = [&]() -> const MessageBlock& {
        if (!shared) shared.emplace(b);
        return *shared;
      };
      if (auto* w = deliverLocked(b.cid(), share, out)) w->deliver(share(), endSearches);
      if (options_.provide) toProvide_.push_back(b.cid());
    }
  }
  for (auto& end : endSearches) end();
  provideCv_.notify_all();
  sendAll(std::move(out));
  return base::ok();
}

std::vector<WantEntry> Bitswap::wantlistOf(const mf::PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<WantEntry> out;
  if (auto it = ledgers_.find(peer); it != ledgers_.end()) {
    for (auto& [k, e] : it->second) out.push_back(e);
  }
  return out;
}

std::vector<mf::Cid> Bitswap::wantlist() const {
  std::lock_guard lock(mu_);
  std::vector<mf::Cid> out;
  for (auto& [k, w] : wants_) out.push_back(w->cid);
  return out;
}

Stats Bitswap::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace ipfs::bitswap
