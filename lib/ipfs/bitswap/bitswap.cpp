#include "lib/ipfs/bitswap/bitswap.h"

#include <algorithm>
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

}  // namespace

struct Bitswap::Want {
  mf::Cid cid;
  int refs = 0;
  std::optional<std::vector<uint8_t>> data;
  std::optional<mf::PeerId> deliveredBy;
  std::set<mf::PeerId> asked;      // sent a want-have or want-block
  std::set<mf::PeerId> haves;      // answered HAVE
  std::set<mf::PeerId> dontHaves;  // answered DONT_HAVE
  std::optional<mf::PeerId> blockFrom;  // asked for the block, no answer yet
};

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
  }
  cv_.notify_all();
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
    while (!queue.messages.empty() && !sendClosed_) {
      Message m = std::move(queue.messages.front());
      queue.messages.pop_front();
      lock.unlock();
      auto [ctx, cancel] = base::withTimeout(sendScope_.ctx, kSendTimeout);
      auto sent = network_->send(ctx, peer, m);
      cancel();
      if (sent) {
        std::lock_guard statsLock(mu_);
        for (auto& b : m.blocks) {
          stats_.blocksSent++;
          stats_.dataSent += b.data().size();
        }
      } else {
        log().debugf("sending to %s failed: %s", peer.toString(), sent.error().text());
      }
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

  auto wake = ctx.onDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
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
        lastBroadcast = now;
      }
      if (want->blockFrom && std::find(peers.begin(), peers.end(), *want->blockFrom) == peers.end()) want->blockFrom.reset();
      if (!want->blockFrom) {
        for (auto& p : want->haves) {
          if (!want->dontHaves.contains(p) && std::find(peers.begin(), peers.end(), p) != peers.end()) {
            want->blockFrom = p;
            queueMessage(out, p, [&](Message& m) {
              m.wants.push_back({cid, 1, false, WantType::Block, true});
            });
            break;
          }
        }
      }
      for (auto& p : peers) {
        if (want->asked.contains(p)) continue;
        want->asked.insert(p);
        bool askBlock = !want->blockFrom && peers.size() == 1;
        if (askBlock) want->blockFrom = p;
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
      if (out.empty() && !search) cv_.wait_for(lock, kPoll);
    }
    sendAll(std::move(out));
    if (search) {
      auto providers = routing_->findProviders(ctx, cid, options_.maxProviders);
      if (providers) {
        for (auto& p : *providers) {
          if (std::find(peers.begin(), peers.end(), p.id) != peers.end()) continue;
          auto [cctx, cancel] = base::withTimeout(ctx, kConnectTimeout);
          if (network_->connect(cctx, p)) found.push_back(p.id);
          cancel();
        }
      }
    }
  }

  std::vector<Outgoing> cancels;
  {
    std::lock_guard lock(mu_);
    if (delivered) {
      // The last caller waiting for this block takes its bytes; the others copy them.
      result = want->refs == 1 ? Block(cid, std::move(*want->data)) : Block(cid, *want->data);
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

void Bitswap::deliverLocked(const Block& block, std::vector<Outgoing>& out, bool fromPeer) {
  auto key = hashKey(block.cid());
  if (auto it = wants_.find(key); it != wants_.end() && !it->second->data) {
    it->second->data = block.data();
    (void)fromPeer;
  }
  for (auto& [peer, ledger] : ledgers_) {
    auto e = ledger.find(key);
    if (e == ledger.end()) continue;
    WantEntry entry = e->second;
    ledger.erase(e);
    queueMessage(out, peer, [&](Message& m) {
      if (entry.wantType == WantType::Block) m.blocks.emplace_back(entry.cid, block.data());
      else m.presences.push_back({entry.cid, PresenceType::Have});
    });
  }
}

void Bitswap::serve(const mf::PeerId& peer, const std::vector<WantEntry>& entries, std::vector<Outgoing>& out) {
  struct Answer {
    WantEntry entry;
    std::optional<std::vector<uint8_t>> data;
    bool have = false;
  };
  std::vector<Answer> answers;
  for (auto& e : entries) {
    Answer a{e, std::nullopt, false};
    if (e.wantType == WantType::Block) {
      auto b = blockstore_->get(e.cid);
      if (b) {
        a.data = b->data();
        a.have = true;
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
        if (a.data) m.blocks.emplace_back(a.entry.cid, std::move(*a.data));
        else m.presences.push_back({a.entry.cid, PresenceType::Have});
      });
    } else if (a.entry.sendDontHave) {
      queueMessage(out, peer, [&](Message& m) { m.presences.push_back({a.entry.cid, PresenceType::DontHave}); });
    }
  }
}

void Bitswap::receiveMessage(const mf::PeerId& from, const Message& message) {
  std::vector<Outgoing> out;
  std::vector<WantEntry> fresh;
  std::vector<Block> toStore;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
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
    stats_.blocksRefused += message.refusedBlocks;
    for (auto& b : message.blocks) {
      auto it = wants_.find(hashKey(b.cid()));
      if (it == wants_.end() || it->second->data) {
        stats_.blocksRefused++;
        continue;
      }
      // The id came from hashing the bytes; check them against the id we asked for all the same.
      auto checked = Block::verified(it->second->cid, b.data());
      if (!checked) {
        stats_.blocksRefused++;
        log().infof("refusing a block from %s: %s", from.toString(), checked.error().text());
        continue;
      }
      stats_.blocksReceived++;
      stats_.dataReceived += b.data().size();
      it->second->deliveredBy = from;
      deliverLocked(*checked, out, true);
    }
    for (auto& p : message.presences) {
      auto it = wants_.find(hashKey(p.cid));
      if (it == wants_.end()) continue;
      auto& w = *it->second;
      if (p.type == PresenceType::Have) {
        w.haves.insert(from);
      } else {
        w.dontHaves.insert(from);
        w.haves.erase(from);
        if (w.blockFrom && *w.blockFrom == from) w.blockFrom.reset();
      }
    }
  }
  cv_.notify_all();
  if (!fresh.empty()) serve(from, fresh, out);
  sendAll(std::move(out));
}

void Bitswap::peerConnected(const mf::PeerId&) { cv_.notify_all(); }

void Bitswap::peerDisconnected(const mf::PeerId& peer) {
  {
    std::lock_guard lock(mu_);
    ledgers_.erase(peer);
    for (auto& [key, w] : wants_) {
      w->haves.erase(peer);
      w->asked.erase(peer);
      if (w->blockFrom && *w->blockFrom == peer) w->blockFrom.reset();
    }
  }
  cv_.notify_all();
}

base::Result<void> Bitswap::NotifyNewBlocks(const base::Context& ctx, std::span<const Block> blocks) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("bitswap: closed");
    for (auto& b : blocks) {
      deliverLocked(b, out, false);
      if (options_.provide) toProvide_.push_back(b.cid());
    }
  }
  cv_.notify_all();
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
