#include "src/p2p/upload/receiver.h"

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/p2prpc/host/host.h"
#include "src/p2p/log.h"
#include "src/p2p/upload/stream.h"

namespace tolm::p2p::upload {
namespace {

uint32_t le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

}  // namespace

void sendFeedBack(const base::Context& ctx, p2prpc::ByteStream& stream, const std::string& cid, const base::Result<void>& intake) {
  const std::string peer = stream.remotePeer().toBase58();
  log().debugf("Sending feedback for CID %s to peer %s", cid, peer);
  (void)stream.write(ctx, encodeAck(cid, intake.has_value()));
  log().debugf("FeedBack Send for CID %s to peer %s", cid, peer);
}

bool FrameBudget::acquire(const base::Context& ctx, const mf::PeerId& peer, size_t bytes) {
  if (bytes > perPeer_ || bytes > total_) return false;
  auto wake = ctx.onDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.done() || (held_ + bytes <= total_ && byPeer_[peer] + bytes <= perPeer_); });
  if (!(held_ + bytes <= total_ && byPeer_[peer] + bytes <= perPeer_)) {
    if (byPeer_[peer] == 0) byPeer_.erase(peer);
    return false;
  }
  held_ += bytes;
  byPeer_[peer] += bytes;
  return true;
}

void FrameBudget::release(const mf::PeerId& peer, size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  if ((byPeer_[peer] -= bytes) == 0) byPeer_.erase(peer);
  cv_.notify_all();
}

size_t FrameBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

namespace {

// Whether a read failed for its own deadline (not the reader's end).
bool timedOut(const base::Context& reader, const base::Context& bounded) { return bounded.done() && !reader.done(); }

}  // namespace

void handleStream(const base::Context& ctx, p2prpc::ByteStream& stream, const BlockSinks& sinks, const ReceiverLimits& limits,
                  FrameBudget* budget) {
  BufferedReader reader(stream);
  const mf::PeerId remote = stream.remotePeer();
  const std::string peer = remote.toBase58();
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t word[4];
    {
      base::CancelScope idle(ctx, limits.idleTimeout);
      if (auto c = reader.readFull(idle.ctx, word); !c) {
        if (timedOut(ctx, idle.ctx)) {
          log().infof("No frame from peer %s for %s, closing the idle stream", peer, base::durationText(limits.idleTimeout));
          stream.reset();
          return;
        }
        log().error("Error while reading from the stream ", c.error());
        (void)stream.closeWrite(ctx);
        return;
      }
    }
    const uint32_t command = le32(word);
    if (command != kPinCommand && command != kProxyCommand) {
      log().debugf("Unkownn cmd %d", command);
      continue;
    }
    // The rest of the frame must arrive within its own deadline.
    base::CancelScope frame(ctx, limits.frameTimeout);
    auto tooSlow = [&] {
      log().errorf("Frame from peer %s did not arrive within %s, closing the stream", peer, base::durationText(limits.frameTimeout));
      stream.reset();
    };
    if (auto l = reader.readFull(frame.ctx, word); !l) {
      if (timedOut(ctx, frame.ctx)) return tooSlow();
      log().error("Error while reading lenv from the stream ", l.error());
      continue;
    }
    const uint32_t length = le32(word);
    if (length > kMaxFrameLength) {
      log().errorf("Frame of %d bytes from peer %s is larger than %d bytes, closing the stream", length, peer, kMaxFrameLength);
      stream.reset();
      return;
    }
    if (budget && !budget->acquire(frame.ctx, remote, length)) {
      if (ctx.done()) return;
      log().errorf("No room for a frame of %d bytes from peer %s within %s, closing the stream", length, peer,
                   base::durationText(limits.frameTimeout));
      stream.reset();
      return;
    }
    struct Hold {
      FrameBudget* budget;
      const mf::PeerId& peer;
      size_t bytes;
      ~Hold() {
        if (budget) budget->release(peer, bytes);
      }
    } hold{budget, remote, length};
    // Keep the buffer of a stream of shards; let a rare large one go.
    if (payload.capacity() > (8u << 20)) payload = std::vector<uint8_t>();
    payload.clear();
    if (auto p = reader.readAppend(frame.ctx, payload, length); !p) {
      if (timedOut(ctx, frame.ctx)) return tooSlow();
      log().error("Error while reading lenv from the stream ", payload.size(), " ", p.error());
      continue;
    }
    if (command == kPinCommand) {
      auto args = decodePinArgs(payload);
      if (!args) {
        log().error("Error while decodePinArgs from the stream ", args.error());
        continue;
      }
      log().debugf("Got from %s cmd=%d len=%d cid=%s ", peer, command, length, args->CidDesc.Cid);
      auto taken = sinks.pin(*args);
      // A sender that never reads its acknowledgements must not hold the reader either.
      base::CancelScope answer(ctx, limits.frameTimeout);
      sendFeedBack(answer.ctx, stream, args->CidDesc.Cid, taken);
    } else {
      auto args = decodeProxyArgs(payload);
      if (!args) {
        log().error("Error while decodeProxyArgs from the stream  ", args.error());
        continue;
      }
      auto taken = sinks.proxy(*args);
      base::CancelScope answer(ctx, limits.frameTimeout);
      sendFeedBack(answer.ctx, stream, args->Req.CidDesc.Cid, taken);
    }
  }
}

void UploadReceiver::handleIncompingUploadStream(std::shared_ptr<::p2p::Stream> stream) {
  log().debugf("Got new stream from %s %d %s", stream->remotePeer().toBase58(), stream->id(), stream->protocol());
  serve(p2prpc::wrapStream(std::move(stream)));
}

bool UploadReceiver::serve(std::unique_ptr<p2prpc::ByteStream> stream) {
  std::shared_ptr<p2prpc::ByteStream> s(std::move(stream));
  const mf::PeerId peer = s->remotePeer();
  {
    std::lock_guard lock(streamsMu_);
    size_t& mine = streamsByPeer_[peer];
    if (mine >= limits_.streamsPerPeer || streams_ >= limits_.streams) {
      log().errorf("Refusing an upload stream from peer %s: %d of its streams and %d in all are being read (at most %d and %d)",
                   peer.toBase58(), mine, streams_, limits_.streamsPerPeer, limits_.streams);
      if (mine == 0) streamsByPeer_.erase(peer);
      s->reset();
      return false;
    }
    mine++;
    streams_++;
  }
  auto done = [this, peer] {
    std::lock_guard lock(streamsMu_);
    streams_--;
    if (--streamsByPeer_[peer] == 0) streamsByPeer_.erase(peer);
  };
  const bool started = readers_->spawn([this, s, done](const base::Context& ctx) {
    {
      // Reset the stream when the receiver stops, so a reader blocked in a read ends.
      auto stop = ctx.onDone([s] { s->reset(); });
      handleStream(ctx, *s, sinks_, limits_, &budget_);
    }
    done();
  });
  if (!started) {
    done();
    s->reset();
  }
  return started;
}

size_t UploadReceiver::streams() const {
  std::lock_guard lock(streamsMu_);
  return streams_;
}

void UploadReceiver::registerOn(::p2p::Host& host) {
  host.setStreamHandler(std::string(kUploadProtocol), [this](std::shared_ptr<::p2p::Stream> s) -> ::p2p::Task<void> {
    handleIncompingUploadStream(std::move(s));
    co_return;
  });
}

void UploadReceiver::close() {
  readers_->cancel();
  readers_->join();
}

}  // namespace tolm::p2p::upload
