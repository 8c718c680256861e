// Fakes for the upload engine's tests: peers at the far end of in-memory upload streams that
// accept, refuse, hold back, lose or double their acknowledgements, and the network that opens
// streams to them and answers peer selection. Header only; for tests.
#pragma once

#include <atomic>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/p2prpc/stream.h"
#include "src/p2p/storage/testing.h"
#include "src/p2p/upload/frames.h"
#include "src/p2p/upload/stream.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer::uploadtesting {

using p2p::storage::testsupport::peerOf;

enum class Mode { Accept, Refuse, Hold, Silent, AckTwice, SkipFirstAck, AckStranger };

struct Frame {
  bool proxy = false;
  tolmtypes::CidDesc desc;
  std::string destination;     // base58, for proxy frames
  std::vector<uint8_t> block;  // the block's bytes as sent
};

// A peer's receiving end: reads frames and answers them as its mode says.
struct FakePeer {
  Mode mode = Mode::Accept;
  std::mutex mu;
  std::vector<Frame> frames;           // guarded by mu
  size_t released = 0;                 // Hold: acknowledgements allowed so far; guarded by mu
  size_t acked = 0;                    // Hold: acknowledgements sent; guarded by mu
  p2prpc::ByteStream* stream = nullptr;  // Hold: where acknowledgements go; guarded by mu
  size_t count() {
    std::lock_guard l(mu);
    return frames.size();
  }
  std::vector<Frame> copy() {
    std::lock_guard l(mu);
    return frames;
  }
  void release(size_t n) {
    std::lock_guard l(mu);
    released += n;
    ackHeld();
  }
  // Acknowledges the frames held back, up to the number released. Holds mu.
  void ackHeld() {
    while (stream && acked < released && acked < frames.size()) {
      (void)stream->write(base::Context::background(), p2p::upload::encodeAck(frames[acked].desc.Cid, true));
      ++acked;
    }
  }
};

class FakeNetwork final : public UploadNetworkInterface {
 public:
  ~FakeNetwork() override { stop(); }

  std::shared_ptr<FakePeer> add(const std::string& id, Mode mode) {
    auto p = std::make_shared<FakePeer>();
    p->mode = mode;
    std::lock_guard l(mu_);
    peers_[id] = p;
    return p;
  }
  void unreachable(const std::string& id) {
    std::lock_guard l(mu_);
    unreachable_.insert(id);
  }
  void setSelection(base::Result<tolmtypes::FinalPeersStruct> s) {
    {
      std::lock_guard l(mu_);
      selection_ = std::move(s);
    }
    forgetSharedSelection();  // the next upload sees the new network
  }
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      for (auto& s : streams_) s->reset();
      for (auto& [_, p] : peers_) {
        std::lock_guard pl(p->mu);
        p->stream = nullptr;
      }
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  base::Result<std::shared_ptr<p2prpc::ByteStream>> OpenUploadStream(const base::Context&, const mf::PeerId& peer) override {
    std::lock_guard l(mu_);
    const std::string id = peer.toBase58();
    if (unreachable_.count(id)) return base::fail("failed to dial " + id);
    auto it = peers_.find(id);
    if (it == peers_.end()) return base::fail("unknown peer " + id);
    auto [mine, theirs] = p2prpc::makePipe(peerOf(200), peer);
    std::shared_ptr<p2prpc::ByteStream> end(std::move(theirs));
    streams_.push_back(end);
    threads_.emplace_back([end, p = it->second] { receive(*end, *p); });
    return std::shared_ptr<p2prpc::ByteStream>(std::move(mine));
  }

  base::Result<tolmtypes::FinalPeersStruct> SelectPeers(const base::Context&, int64_t, bool) override {
    selections.fetch_add(1);
    std::lock_guard l(mu_);
    return selection_;
  }
  std::atomic<int> selections{0};  // calls of SelectPeers

 private:
  static void receive(p2prpc::ByteStream& s, FakePeer& p) {
    auto ctx = base::Context::background();
    p2p::upload::BufferedReader r(s);
    bool first = true;
    for (;;) {
      uint8_t head[8];
      if (!r.readFull(ctx, head)) return;
      const uint32_t cmd = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
      const uint32_t len = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
      std::vector<uint8_t> payload;
      if (!r.readAppend(ctx, payload, len)) return;
      Frame f;
      f.proxy = cmd == p2p::upload::kProxyCommand;
      if (f.proxy) {
        auto a = p2p::upload::decodeProxyArgs(payload);
        if (!a) return;
        f.desc = a->Req.CidDesc;
        f.block = std::move(a->Req.Block);
        f.destination = mf::PeerId::fromBytes(a->Destination)->toBase58();
      } else {
        auto a = p2p::upload::decodePinArgs(payload);
        if (!a) return;
        f.desc = a->CidDesc;
        f.block = std::move(a->Block);
      }
      {
        std::lock_guard l(p.mu);
        p.frames.push_back(f);
        if (p.mode == Mode::Hold) {
          p.stream = &s;
          p.ackHeld();
          continue;
        }
      }
      auto ack = [&](std::string_view cid, bool ok) { return bool(s.write(ctx, p2p::upload::encodeAck(cid, ok))); };
      switch (p.mode) {
        case Mode::Accept:
        case Mode::Hold:  // acknowledged by release()
          if (!ack(f.desc.Cid, true)) return;
          break;
        case Mode::Refuse:
          if (!ack(f.desc.Cid, false)) return;
          break;
        case Mode::Silent:
          break;
        case Mode::AckTwice:
          if (!ack(f.desc.Cid, true) || !ack(f.desc.Cid, true)) return;
          break;
        case Mode::SkipFirstAck:
          if (!first && !ack(f.desc.Cid, true)) return;
          break;
        case Mode::AckStranger:
          if (!ack("bafkreistranger", true) || !ack(f.desc.Cid, true)) return;
          break;
      }
      first = false;
    }
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakePeer>> peers_;  // guarded by mu_
  std::set<std::string> unreachable_;                       // guarded by mu_
  std::vector<std::shared_ptr<p2prpc::ByteStream>> streams_;  // guarded by mu_
  std::vector<std::thread> threads_;                          // guarded by mu_
  base::Result<tolmtypes::FinalPeersStruct> selection_ = base::fail("no peers");  // guarded by mu_
};

inline std::string idOf(int i) { return peerOf(uint8_t(i * 7)).toBase58(); }

inline tolmtypes::FinalPeersStruct peersOf(int n, int metadata = -1) {
  tolmtypes::FinalPeersStruct p;
  for (int i = 0; i < n; ++i) {
    p.DataShards[idOf(i)] = {};
    p.ParityShards[idOf(i)] = {};
    if (metadata < 0 || i < metadata) p.Metadata[idOf(i)] = {};
  }
  return p;
}

}  // namespace tolm::transfer::uploadtesting
