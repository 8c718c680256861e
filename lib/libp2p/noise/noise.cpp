#include "lib/libp2p/noise/noise.h"

#include <cstring>
#include <stdexcept>

#include "lib/libp2p/core/crypto_pool.h"
#include "lib/libp2p/noise/cipher.h"

namespace p2p::noise {

namespace {

constexpr std::string_view kName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kSigPrefix = "noise-libp2p-static-key:";
constexpr size_t kMaxKeyBytes = 8192;

Error handshakeError(std::string text) { return Error::withCause("noise handshake: " + text, ErrHandshake); }
Error handshakeError(const Error& e, std::string_view what) {
  return Error::withCause("noise handshake: " + std::string(what) + ": " + e.text(), ErrHandshake);
}

constexpr size_t kWriteBatchMessages = 4;
constexpr size_t kReadMessages = 4;  // read-ahead buffer, in maximal messages

// Writes of at least kParallelWrite bytes are sealed on the crypto pool, kParallelBatchMessages
// messages at a time, one message a part, while the batch before is sent.
constexpr size_t kParallelWrite = 256 * 1024;
constexpr size_t kParallelBatchMessages = 8;
// Whole messages buffered on the read side are opened side by side when there are at least two
// of them and they hold at least kParallelOpen bytes.
constexpr size_t kParallelOpen = 128 * 1024;
constexpr size_t kMaxParallelOpen = kReadMessages;

class NoiseConn final : public Conn {
 public:
  NoiseConn(std::unique_ptr<Conn> inner, CipherState enc, CipherState dec)
      : inner_(std::move(inner)), enc_(std::move(enc)), dec_(std::move(dec)), in_(kReadMessages * (kMaxMessage + 2)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (readError_) co_return std::unexpected(*readError_);
    if (plainPos_ < plain_.size()) co_return takePlain(buf);
    for (;;) {
      if (collectFrames(buf)) co_return co_await openFrames(buf);
      settle();
      // A whole frame in the read-ahead buffer?
      size_t have = inEnd_ - inStart_;
      if (have >= 2) {
        size_t len = size_t(in_[inStart_]) << 8 | in_[inStart_ + 1];
        if (len < kTagSize) co_return std::unexpected(Error::withCause("noise: short transport message", ErrProtocol));
        if (have >= 2 + len) {
          std::span<const uint8_t> ct(in_.data() + inStart_ + 2, len);
          size_t plen = len - kTagSize;
          Result<void> ok;
          size_t n = 0;
          bool direct = buf.size() >= plen;
          if (direct) {
            ok = dec_.decrypt({}, ct, buf.data());
            n = plen;
          } else {
            plain_.resize(plen);
            plainPos_ = 0;
            ok = dec_.decrypt({}, ct, plain_.data());
          }
          inStart_ += 2 + len;
          if (!ok) co_return std::unexpected(failRead(ok.error()));
          if (buf.size() < plen) n = takePlain(buf);
          if (n > 0) {
            // More whole messages already read that fit behind this one go in the same call.
            while (direct && buf.size() > n) {
              auto more = decryptBuffered(buf.subspan(n));
              if (!more) co_return std::unexpected(more.error());
              if (*more == 0) break;
              n += *more;
            }
            co_return n;
          }
          continue;  // an empty message: read on
        }
      }
      if (inStart_ > 0 && inStart_ == inEnd_) inStart_ = inEnd_ = xorEnd_ = 0;
      if (in_.size() - inEnd_ < kMaxMessage + 2) {
        std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        xorEnd_ -= inStart_;
        inStart_ = 0;
      }
      // The bytes come as they were below the private network's key stream (if there is one):
      // whole messages among them have it removed together with their decryption.
      KeyStreamRange range;
      auto r = co_await inner_->readSomeUntransformed(std::span(in_.data() + inEnd_, in_.size() - inEnd_), range);
      if (!r) {
        if (r.error().is(ErrEof) && inEnd_ != inStart_) {
          co_return std::unexpected(Error::withCause("noise: connection ended inside a message", ErrProtocol));
        }
        co_return std::unexpected(r.error());
      }
      if (range.keyStream) {
        // Claimed one run after the other: the new bytes continue the untransformed ones.
        if (xorEnd_ == inEnd_) rawPos_ = range.offset;
        rawStream_ = range.keyStream;
        inEnd_ += *r;
      } else {
        inEnd_ += *r;
        xorEnd_ = inEnd_;
      }
    }
  }

  Task<Result<void>> write(std::span<const uint8_t> data) override {
    if (data.size() >= kParallelWrite) co_return co_await writeParallel(data);
    // A few messages per write below: the peer decrypts one batch while we encrypt the next, and
    // the buffers stay in cache.
    constexpr size_t kBatch = kWriteBatchMessages * kMaxPlaintext;
    if (!out_) out_ = std::make_unique_for_overwrite<uint8_t[]>(kWriteBatchMessages * (kMaxMessage + 2));
    for (size_t start = 0; start < data.size(); start += kBatch) {
      auto batch = data.subspan(start, std::min(kBatch, data.size() - start));
      size_t o = 0;
      for (size_t pos = 0; pos < batch.size(); pos += kMaxPlaintext) {
        size_t n = std::min(kMaxPlaintext, batch.size() - pos);
        size_t len = n + kTagSize;
        out_[o] = uint8_t(len >> 8);
        out_[o + 1] = uint8_t(len);
        enc_.encrypt({}, batch.subspan(pos, n), out_.get() + o + 2);
        o += 2 + len;
      }
      // out_ is ours: the layer below may seal it in place.
      if (auto w = co_await inner_->writeScratch(std::span<uint8_t>(out_.get(), o)); !w) co_return w;
    }
    co_return base::ok();
  }
  Task<Result<void>> closeWrite() override { return inner_->closeWrite(); }
  void close() override { inner_->close(); }
  asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  // A large write: each batch's messages are sealed on the crypto pool, each under its own nonce
  // and with its own range of the key stream below (when the layer below has one), into one of
  // two buffers, while the batch before goes out from the other. The bytes are those of write's
  // serial path.
  Task<Result<void>> writeParallel(std::span<const uint8_t> data) {
    constexpr size_t kBatch = kParallelBatchMessages * kMaxPlaintext;
    constexpr size_t kStride = kMaxMessage + 2;  // a full message on the wire
    for (auto& slot : slots_) {
      if (!slot) slot = std::make_unique_for_overwrite<uint8_t[]>(kParallelBatchMessages * kStride);
    }
    while (encLanes_.size() < kParallelBatchMessages) encLanes_.push_back(enc_.lane());
    BatchGuard sealing[2];
    size_t sizes[2] = {0, 0};
    size_t pos = 0;
    auto startBatch = [&](int slot) {
      auto batch = data.subspan(pos, std::min(kBatch, data.size() - pos));
      size_t messages = (batch.size() + kMaxPlaintext - 1) / kMaxPlaintext;
      auto first = enc_.takeNonces(messages);
      if (!first) throw std::runtime_error(first.error().text());
      sizes[slot] = batch.size() + messages * (kTagSize + 2);
      KeyStreamRange claim = inner_->claimWrite(sizes[slot]);
      uint8_t* out = slots_[slot].get();
      sealing[slot] = BatchGuard(CryptoPool::shared().start(messages, [this, batch, out, first = *first, claim](size_t i) {
        size_t n = std::min(kMaxPlaintext, batch.size() - i * kMaxPlaintext);
        size_t len = n + kTagSize;
        uint8_t* o = out + i * kStride;
        o[0] = uint8_t(len >> 8);
        o[1] = uint8_t(len);
        encLanes_[i].encrypt(first + i, {}, batch.subspan(i * kMaxPlaintext, n), o + 2);
        if (claim.keyStream) claim.keyStream->xorAt(claim.offset + i * kStride, std::span<uint8_t>(o, 2 + len));
      }));
      pos += batch.size();
    };
    startBatch(0);
    for (int cur = 0;; cur = 1 - cur) {
      co_await sealing[cur]->wait();
      bool more = pos < data.size();
      // The next batch's lanes are free again: it is sealed while this one is sent.
      if (more) startBatch(1 - cur);
      auto w = co_await inner_->writeClaimed(std::span<uint8_t>(slots_[cur].get(), sizes[cur]));
      if (!w) {
        if (sealing[1 - cur]) co_await sealing[1 - cur]->wait();
        co_return w;
      }
      if (!more) break;
    }
    co_return base::ok();
  }

  // Finds the whole messages buffered, from the next one on, that fit into `buf` one after the
  // other (into frames_); true when they are worth opening side by side.
  bool collectFrames(std::span<uint8_t> buf) {
    if (buf.size() < kParallelOpen) return false;
    frames_.clear();
    size_t at = inStart_, out = 0;
    while (frames_.size() < kMaxParallelOpen && inEnd_ - at >= 2) {
      size_t len = lengthAt(at);
      if (len < kTagSize || inEnd_ - at < 2 + len || out + len - kTagSize > buf.size()) break;
      frames_.push_back(Frame{at + 2, len, out});
      at += 2 + len;
      out += len - kTagSize;
    }
    return frames_.size() >= 2 && out >= kParallelOpen && dec_.nonce() < UINT64_MAX - frames_.size();
  }

  // Opens the messages collectFrames() found, each on a lane under its own nonce, straight into
  // `buf`. A bad tag in any of them fails the read, as it would have on the serial path, and the
  // connection delivers nothing more.
  Task<Result<size_t>> openFrames(std::span<uint8_t> buf) {
    while (decLanes_.size() < frames_.size()) decLanes_.push_back(dec_.lane());
    uint64_t first = *dec_.takeNonces(frames_.size());
    frameOk_.assign(frames_.size(), 0);
    size_t xorEnd = xorEnd_;
    uint64_t rawPos = rawPos_;
    BatchGuard opening(CryptoPool::shared().start(frames_.size(), [this, buf, first, xorEnd, rawPos](size_t i) {
      const Frame& f = frames_[i];
      // The part of the message (length included) that still has the key stream on it.
      size_t from = std::max(f.in - 2, xorEnd), to = f.in + f.len;
      if (from < to) rawStream_->xorAt(rawPos + (from - xorEnd), std::span<uint8_t>(in_.data() + from, to - from));
      auto ok = decLanes_[i].decrypt(first + i, {}, std::span<const uint8_t>(in_.data() + f.in, f.len), buf.data() + f.out);
      frameOk_[i] = ok ? 1 : 0;
    }));
    co_await opening->wait();
    const Frame& last = frames_.back();
    inStart_ = last.in + last.len;
    if (inStart_ > xorEnd_) {
      rawPos_ += inStart_ - xorEnd_;
      xorEnd_ = inStart_;
    }
    for (uint8_t ok : frameOk_) {
      if (!ok) co_return std::unexpected(failRead(Error("noise: decryption failed (bad tag)")));
    }
    co_return last.out + last.len - kTagSize;
  }

  // The length of the message at in_[at] (two bytes buffered), through the key stream where it
  // is still on them.
  size_t lengthAt(size_t at) const {
    uint8_t b[2] = {in_[at], in_[at + 1]};
    if (at + 2 > xorEnd_) {
      size_t from = std::max(at, xorEnd_);
      rawStream_->xorAt(rawPos_ + (from - xorEnd_), std::span<uint8_t>(b + (from - at), at + 2 - from));
    }
    return size_t(b[0]) << 8 | b[1];
  }
  // Takes the key stream off every buffered byte that still has it.
  void settle() {
    if (xorEnd_ == inEnd_) return;
    rawStream_->xorAt(rawPos_, std::span<uint8_t>(in_.data() + xorEnd_, inEnd_ - xorEnd_));
    rawPos_ += inEnd_ - xorEnd_;
    xorEnd_ = inEnd_;
  }

  // After a message fails to open, every later read fails the same way.
  Error failRead(const Error& e) {
    // A message that failed to open may have left unchecked bytes where plaintext goes.
    plain_.clear();
    plainPos_ = 0;
    readError_ = Error::withCause(e.text(), ErrProtocol);
    return *readError_;
  }

  // Decrypts the next buffered message into `out` if it is whole, not empty and fits; returns its
  // size, 0 when it does not.
  Result<size_t> decryptBuffered(std::span<uint8_t> out) {
    size_t have = inEnd_ - inStart_;
    if (have < 2) return 0;
    size_t len = size_t(in_[inStart_]) << 8 | in_[inStart_ + 1];
    if (len <= kTagSize || have < 2 + len || out.size() < len - kTagSize) return 0;
    auto ok = dec_.decrypt({}, std::span<const uint8_t>(in_.data() + inStart_ + 2, len), out.data());
    inStart_ += 2 + len;
    if (!ok) return std::unexpected(failRead(ok.error()));
    return len - kTagSize;
  }
  size_t takePlain(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), plain_.size() - plainPos_);
    std::memcpy(buf.data(), plain_.data() + plainPos_, n);
    plainPos_ += n;
    return n;
  }

  std::unique_ptr<Conn> inner_;
  CipherState enc_, dec_;
  Bytes in_;
  size_t inStart_ = 0, inEnd_ = 0;
  // in_[xorEnd_, inEnd_) still has the layer below's key stream on it, from position rawPos_ of
  // rawStream_ on; the bytes before xorEnd_ are as the peer's Noise layer sent them.
  size_t xorEnd_ = 0;
  uint64_t rawPos_ = 0;
  const KeyStream* rawStream_ = nullptr;
  Bytes plain_;
  size_t plainPos_ = 0;
  std::unique_ptr<uint8_t[]> out_;
  std::optional<Error> readError_;
  // The parallel paths' state, made on the first large write or read.
  std::unique_ptr<uint8_t[]> slots_[2];
  std::vector<CipherLane> encLanes_, decLanes_;  // lane i seals (opens) message i of a batch
  struct Frame {
    size_t in, len;  // the message's ciphertext: in_[in, in + len)
    size_t out;      // where its plaintext goes in the caller's buffer
  };
  std::vector<Frame> frames_;
  std::vector<uint8_t> frameOk_;  // one entry per frame: each part writes only its own
};

Task<Result<void>> writeFrame(Conn& c, std::span<const uint8_t> msg) {
  if (msg.size() > kMaxMessage) co_return std::unexpected(handshakeError("message too large"));
  Bytes out(2 + msg.size());
  out[0] = uint8_t(msg.size() >> 8);
  out[1] = uint8_t(msg.size());
  std::memcpy(out.data() + 2, msg.data(), msg.size());
  co_return co_await c.write(out);
}

Task<Result<Bytes>> readFrame(Conn& c) {
  uint8_t len[2];
  if (auto r = co_await readFull(c, len); !r) co_return std::unexpected(handshakeError(r.error(), "read"));
  Bytes msg(size_t(len[0]) << 8 | len[1]);
  if (auto r = co_await readFull(c, msg); !r) co_return std::unexpected(handshakeError(r.error(), "read"));
  co_return msg;
}

Key32 toKey(std::span<const uint8_t> b) {
  Key32 k;
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

Bytes signedData(const Key32& staticKey) {
  Bytes d(kSigPrefix.begin(), kSigPrefix.end());
  d.insert(d.end(), staticKey.begin(), staticKey.end());
  return d;
}

Result<Bytes> ourPayload(const Options& opts, const KeyPair& s) {
  auto sig = opts.identity.sign(signedData(s.pub));
  if (!sig) return std::unexpected(handshakeError(sig.error(), "sign"));
  return encodePayload(Payload{opts.identity.publicKey, *sig, opts.muxers});
}

// Checks the peer's payload against its static key; returns the peer id.
Result<Bytes> checkPayload(const Options& opts, const Payload& p, const Key32& remoteStatic) {
  auto peer = opts.verify(p.identityKey, signedData(remoteStatic), p.identitySig);
  if (!peer) return std::unexpected(handshakeError(peer.error(), "peer's identity"));
  if (opts.expectedPeer && *opts.expectedPeer != *peer) {
    return std::unexpected(handshakeError("peer id mismatch: the peer is not the one dialed"));
  }
  return peer;
}

std::string chooseMuxer(const std::vector<std::string>& initiator, const std::vector<std::string>& responder) {
  for (auto& m : initiator) {
    for (auto& r : responder) {
      if (m == r) return m;
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<Conn> transportConn(std::unique_ptr<Conn> inner, CipherState send, CipherState receive) {
  return std::make_unique<NoiseConn>(std::move(inner), std::move(send), std::move(receive));
}

Task<Result<Secured>> secureOutbound(std::unique_ptr<Conn> inner, const Options& opts) {
  SymmetricState ss(kName);
  ss.mixHash({});  // empty prologue
  KeyPair s = KeyPair::generate(), e = KeyPair::generate();
  // -> e
  ss.mixHash(e.pub);
  Bytes msg1(e.pub.begin(), e.pub.end());
  auto p1 = ss.encryptAndHash({});
  msg1.insert(msg1.end(), p1.begin(), p1.end());
  if (auto w = co_await writeFrame(*inner, msg1); !w) co_return std::unexpected(handshakeError(w.error(), "write"));
  // <- e, ee, s, es
  auto msg2 = co_await readFrame(*inner);
  if (!msg2) co_return std::unexpected(msg2.error());
  if (msg2->size() < 32 + 48 + 16) co_return std::unexpected(handshakeError("second message too short"));
  Key32 re = toKey(*msg2);
  ss.mixHash(re);
  auto ee = dh(e.priv, re);
  if (!ee) co_return std::unexpected(handshakeError(ee.error(), "ee"));
  ss.mixKey(*ee);
  auto rsBytes = ss.decryptAndHash(std::span(*msg2).subspan(32, 48));
  if (!rsBytes) co_return std::unexpected(handshakeError(rsBytes.error(), "responder's static key"));
  Key32 rs = toKey(*rsBytes);
  auto es = dh(e.priv, rs);
  if (!es) co_return std::unexpected(handshakeError(es.error(), "es"));
  ss.mixKey(*es);
  auto plain2 = ss.decryptAndHash(std::span(*msg2).subspan(80));
  if (!plain2) co_return std::unexpected(handshakeError(plain2.error(), "responder's payload"));
  auto theirs = decodePayload(*plain2);
  if (!theirs) co_return std::unexpected(theirs.error());
  auto peer = checkPayload(opts, *theirs, rs);
  if (!peer) co_return std::unexpected(peer.error());
  // -> s, se
  auto payload = ourPayload(opts, s);
  if (!payload) co_return std::unexpected(payload.error());
  Bytes msg3 = ss.encryptAndHash(s.pub);
  auto se = dh(s.priv, re);
  if (!se) co_return std::unexpected(handshakeError(se.error(), "se"));
  ss.mixKey(*se);
  auto p3 = ss.encryptAndHash(*payload);
  msg3.insert(msg3.end(), p3.begin(), p3.end());
  if (auto w = co_await writeFrame(*inner, msg3); !w) co_return std::unexpected(handshakeError(w.error(), "write"));
  auto [c1, c2] = ss.split();
  Secured out;
  out.conn = std::make_unique<NoiseConn>(std::move(inner), std::move(c1), std::move(c2));
  out.remotePeer = std::move(*peer);
  out.remotePublicKey = std::move(theirs->identityKey);
  out.muxer = chooseMuxer(opts.muxers, theirs->streamMuxers);
  co_return out;
}

Task<Result<Secured>> secureInbound(std::unique_ptr<Conn> inner, const Options& opts) {
  SymmetricState ss(kName);
  ss.mixHash({});
  KeyPair s = KeyPair::generate(), e = KeyPair::generate();
  // -> e
  auto msg1 = co_await readFrame(*inner);
  if (!msg1) co_return std::unexpected(msg1.error());
  if (msg1->size() < 32) co_return std::unexpected(handshakeError("first message too short"));
  Key32 re = toKey(*msg1);
  ss.mixHash(re);
  if (auto p = ss.decryptAndHash(std::span(*msg1).subspan(32)); !p) co_return std::unexpected(handshakeError(p.error(), "first payload"));
  // <- e, ee, s, es
  auto payload = ourPayload(opts, s);
  if (!payload) co_return std::unexpected(payload.error());
  ss.mixHash(e.pub);
  Bytes msg2(e.pub.begin(), e.pub.end());
  auto ee = dh(e.priv, re);
  if (!ee) co_return std::unexpected(handshakeError(ee.error(), "ee"));
  ss.mixKey(*ee);
  auto encS = ss.encryptAndHash(s.pub);
  msg2.insert(msg2.end(), encS.begin(), encS.end());
  auto es = dh(s.priv, re);
  if (!es) co_return std::unexpected(handshakeError(es.error(), "es"));
  ss.mixKey(*es);
  auto p2 = ss.encryptAndHash(*payload);
  msg2.insert(msg2.end(), p2.begin(), p2.end());
  if (auto w = co_await writeFrame(*inner, msg2); !w) co_return std::unexpected(handshakeError(w.error(), "write"));
  // -> s, se
  auto msg3 = co_await readFrame(*inner);
  if (!msg3) co_return std::unexpected(msg3.error());
  if (msg3->size() < 48 + 16) co_return std::unexpected(handshakeError("third message too short"));
  auto rsBytes = ss.decryptAndHash(std::span(*msg3).first(48));
  if (!rsBytes) co_return std::unexpected(handshakeError(rsBytes.error(), "initiator's static key"));
  Key32 rs = toKey(*rsBytes);
  auto se = dh(e.priv, rs);
  if (!se) co_return std::unexpected(handshakeError(se.error(), "se"));
  ss.mixKey(*se);
  auto plain3 = ss.decryptAndHash(std::span(*msg3).subspan(48));
  if (!plain3) co_return std::unexpected(handshakeError(plain3.error(), "initiator's payload"));
  auto theirs = decodePayload(*plain3);
  if (!theirs) co_return std::unexpected(theirs.error());
  auto peer = checkPayload(opts, *theirs, rs);
  if (!peer) co_return std::unexpected(peer.error());
  auto [c1, c2] = ss.split();
  Secured out;
  out.conn = std::make_unique<NoiseConn>(std::move(inner), std::move(c2), std::move(c1));
  out.remotePeer = std::move(*peer);
  out.remotePublicKey = std::move(theirs->identityKey);
  out.muxer = chooseMuxer(theirs->streamMuxers, opts.muxers);
  co_return out;
}

}  // namespace p2p::noise
