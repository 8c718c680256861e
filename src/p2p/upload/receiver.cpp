#include "src/p2p/upload/receiver.h"

#include <set>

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

ReceiverLimits agentReceiverLimits(const std::vector<std::string>& superNodes) {
  std::set<mf::PeerId> ids;
  for (const auto& text : superNodes) {
    auto addr = mf::Multiaddr::parse(text);
    if (!addr) continue;
    if (auto split = mf::splitPeerId(*addr); split.peer) ids.insert(*split.peer);
  }
  ReceiverLimits limits;
  limits.privileged = [ids = std::move(ids)](const mf::PeerId& p) { return ids.contains(p); };
  return limits;
}

namespace {

using Clock = std::chrono::steady_clock;

// Whether a read failed for its own deadline (not the reader's end).
bool timedOut(const base::Context& reader, const base::Context& bounded) { return bounded.done() && !reader.done(); }

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// How long a reader keeps its payload buffer for a next frame that does not come at once.
constexpr std::chrono::seconds kKeepBuffer{1};

}  // namespace

void handleStream(const base::Context& ctx, p2prpc::ByteStream& stream, const BlockSinks& sinks, const ReceiverLimits& limits,
                  FrameBudget* budget, p2prpc::Admission::Ticket* ticket) {
  BufferedReader reader(stream);
  const mf::PeerId remote = stream.remotePeer();
  const std::string peer = remote.toBase58();
  std::vector<uint8_t> payload;
  bool proven = false;
  // Only frames that decode move the deadline of the next command.
  auto nextBy = Clock::now() + limits.firstFrameTimeout;
  for (;;) {
    uint8_t word[4];
    {
      auto idleEnd = [&](const base::Error& e, const base::Context& bounded) {
        if (ctx.done()) return;
        if (timedOut(ctx, bounded)) {
          log().infof("No frame from peer %s for %s, closing the idle stream", peer,
                      base::durationText(proven ? limits.idleTimeout : limits.firstFrameTimeout));
          stream.reset();
          return;
        }
        log().error("Error while reading from the stream ", e);
        (void)stream.closeWrite(ctx);
      };
      if (payload.capacity() > 0) {
        // Back-to-back frames share the buffer; a stream that pauses gives it up.
        base::CancelScope soon(ctx, std::min<std::chrono::milliseconds>(kKeepBuffer, left(nextBy)));
        if (auto w = reader.waitReadable(soon.ctx); !w) {
          if (!soon.ctx.done() || ctx.done() || left(nextBy).count() == 0) return idleEnd(w.error(), soon.ctx);
          payload = std::vector<uint8_t>();
        }
      }
      base::CancelScope idle(ctx, left(nextBy));
      if (auto c = reader.readFull(idle.ctx, word); !c) return idleEnd(c.error(), idle.ctx);
    }
    const uint32_t command = le32(word);
    if (command != kPinCommand && command != kProxyCommand) {
      // Nothing after an unknown command can be trusted to be in step: the stream ends.
      log().debugf("Unkownn cmd %d", command);
      stream.reset();
      return;
    }
    // The rest of the frame must arrive within its own deadline, its bytes without long pauses.
    base::CancelScope frame(ctx, limits.frameTimeout);
    bool stalled = false;
    auto step = [&](auto&& read) {
      base::CancelScope s(frame.ctx, limits.stallTimeout);
      auto r = read(s.ctx);
      stalled = !r && timedOut(frame.ctx, s.ctx);
      return r;
    };
    auto tooSlow = [&] {
      log().errorf("Frame from peer %s did not arrive within %s (or paused for %s), closing the stream", peer,
                   base::durationText(limits.frameTimeout), base::durationText(limits.stallTimeout));
      stream.reset();
    };
    if (auto l = step([&](const base::Context& c) { return reader.readFull(c, word); }); !l) {
      if (ctx.done()) return;
      if (stalled || timedOut(ctx, frame.ctx)) return tooSlow();
      log().error("Error while reading lenv from the stream ", l.error());
      continue;
    }
    const uint32_t length = le32(word);
    if (length > kMaxFrameLength) {
      log().errorf("Frame of %d bytes from peer %s is larger than %d bytes, closing the stream", length, peer, kMaxFrameLength);
      stream.reset();
      return;
    }
    struct Hold {
      FrameBudget* budget;
      const mf::PeerId& peer;
      size_t bytes = 0;
      ~Hold() {
        if (budget && bytes > 0) budget->release(peer, bytes);
      }
    } hold{budget, remote};
    payload.clear();
    bool readFailed = false;
    // The budget is taken a step at a time, each step just before its bytes are read: what a
    // frame holds is never much more than what its sender has sent.
    while (payload.size() < length) {
      const size_t piece = std::min<size_t>(length - payload.size(), kBudgetStep);
      if (budget) {
        // Room is taken only for bytes the sender has begun to send.
        if (auto w = step([&](const base::Context& c) { return reader.waitReadable(c); }); !w) {
          if (ctx.done()) return;
          if (stalled || timedOut(ctx, frame.ctx)) return tooSlow();
          log().error("Error while reading lenv from the stream ", payload.size(), " ", w.error());
          readFailed = true;
          break;
        }
        if (!budget->acquire(frame.ctx, remote, piece)) {
          if (ctx.done()) return;
          log().errorf("No room for a frame of %d bytes from peer %s within %s, closing the stream", length, peer,
                       base::durationText(limits.frameTimeout));
          stream.reset();
          return;
        }
        hold.bytes += piece;
      }
      if (auto p = step([&](const base::Context& c) { return reader.readAppend(c, payload, piece); }); !p) {
        if (ctx.done()) return;
        if (stalled || timedOut(ctx, frame.ctx)) return tooSlow();
        log().error("Error while reading lenv from the stream ", payload.size(), " ", p.error());
        readFailed = true;
        break;
      }
    }
    if (readFailed) continue;
    auto taken = [&](const std::string& cid, const base::Result<void>& intake) {
      if (!proven) {
        proven = true;
        if (ticket) ticket->prove();
      }
      // Only blocks that intake took count as data carried: what keeps a stream's room.
      if (ticket && intake) ticket->carried(length);
      // A sender that never reads its acknowledgements must not hold the reader either.
      base::CancelScope answer(ctx, limits.frameTimeout);
      sendFeedBack(answer.ctx, stream, cid, intake);
      nextBy = Clock::now() + limits.idleTimeout;
    };
    if (command == kPinCommand) {
      auto args = decodePinArgs(payload);
      if (!args) {
        log().error("Error while decodePinArgs from the stream ", args.error());
        continue;
      }
      log().debugf("Got from %s cmd=%d len=%d cid=%s ", peer, command, length, args->CidDesc.Cid);
      auto intake = sinks.pin(*args);
      taken(args->CidDesc.Cid, intake);
    } else {
      auto args = decodeProxyArgs(payload);
      if (!args) {
        log().error("Error while decodeProxyArgs from the stream  ", args.error());
        continue;
      }
      auto intake = sinks.proxy(*args, remote, stream.remoteAddress());
      taken(args->Req.CidDesc.Cid, intake);
    }
    // A large frame's buffer is not kept for the next one.
    if (payload.capacity() > (8u << 20)) payload = std::vector<uint8_t>();
  }
}

bool UploadReceiver::serve(std::unique_ptr<p2prpc::ByteStream> stream) {
  std::shared_ptr<p2prpc::ByteStream> s(std::move(stream));
  auto ticket = admit(s);
  return ticket && start(std::move(s), std::move(ticket));
}

std::shared_ptr<p2prpc::Admission::Ticket> UploadReceiver::admit(const std::shared_ptr<p2prpc::ByteStream>& s) {
  const mf::PeerId peer = s->remotePeer();
  const bool privileged = limits_.privileged && limits_.privileged(peer);
  auto ticket = admission_.admit(peer, s->remoteAddress(), privileged, [weak = std::weak_ptr<p2prpc::ByteStream>(s)] {
    if (auto pushed = weak.lock()) pushed->reset();
  });
  if (!ticket) {
    // Refusals come in bursts under load: one line per refusal would be the flood itself.
    const auto c = admission_.counts();
    if (c.refused % 256 == 1) {
      log().errorf("Refusing an upload stream from peer %s at %s: %d streams being read, %d of them new (%d refused so far)",
                   peer.toBase58(), s->remoteAddress(), c.total, c.fresh, c.refused);
    }
    s->reset();
    return nullptr;
  }
  return std::make_shared<p2prpc::Admission::Ticket>(std::move(ticket));
}

bool UploadReceiver::start(std::shared_ptr<p2prpc::ByteStream> s, std::shared_ptr<p2prpc::Admission::Ticket> t) {
  streams_++;
  const bool started = readers_->spawn([this, s, t](const base::Context& ctx) {
    {
      // Reset the stream when the receiver stops, so a reader blocked in a read ends.
      auto stop = ctx.onDone([s] { s->reset(); });
      handleStream(ctx, *s, sinks_, limits_, &budget_, t.get());
    }
    t->release();
    streams_--;
  });
  if (!started) {
    t->release();
    streams_--;
    s->reset();
  }
  return started;
}

size_t UploadReceiver::streams() const { return streams_.load(); }

void UploadReceiver::registerOn(::p2p::Host& host) {
  host.setStreamHandler(std::string(kUploadProtocol), [this, readers = readers_](std::shared_ptr<::p2p::Stream> s) -> ::p2p::Task<void> {
    log().debugf("Got new stream from %s %d %s", s->remotePeer().toBase58(), s->id(), s->protocol());
    std::shared_ptr<p2prpc::ByteStream> stream = p2prpc::wrapStream(s);
    auto ticket = admit(stream);
    if (!ticket) co_return;
    if (!co_await ::p2p::firstBytes(*s, limits_.firstFrameTimeout)) co_return;
    // A receiver closed while the stream waited takes nothing more.
    if (readers->context().done()) {
      s->reset();
      co_return;
    }
    start(std::move(stream), std::move(ticket));
  });
}

void UploadReceiver::close() {
  readers_->cancel();
  readers_->join();
}

}  // namespace tolm::p2p::upload
