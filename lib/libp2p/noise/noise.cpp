#include "lib/libp2p/noise/noise.h"

#include <cstring>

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

class NoiseConn final : public Conn {
 public:
  NoiseConn(std::unique_ptr<Conn> inner, CipherState enc, CipherState dec)
      : inner_(std::move(inner)), enc_(std::move(enc)), dec_(std::move(dec)), in_(kReadMessages * (kMaxMessage + 2)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (plainPos_ < plain_.size()) co_return takePlain(buf);
    for (;;) {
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
          if (!ok) co_return std::unexpected(Error::withCause(ok.error().text(), ErrProtocol));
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
      if (inStart_ > 0 && inStart_ == inEnd_) inStart_ = inEnd_ = 0;
      if (in_.size() - inEnd_ < kMaxMessage + 2) {
        std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
      }
      auto r = co_await inner_->readSome(std::span(in_.data() + inEnd_, in_.size() - inEnd_));
      if (!r) {
        if (r.error().is(ErrEof) && inEnd_ != inStart_) {
          co_return std::unexpected(Error::withCause("noise: connection ended inside a message", ErrProtocol));
        }
        co_return std::unexpected(r.error());
      }
      inEnd_ += *r;
    }
  }

  Task<Result<void>> write(std::span<const uint8_t> data) override {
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
  // Decrypts the next buffered message into `out` if it is whole, not empty and fits; returns its
  // size, 0 when it does not.
  Result<size_t> decryptBuffered(std::span<uint8_t> out) {
    size_t have = inEnd_ - inStart_;
    if (have < 2) return 0;
    size_t len = size_t(in_[inStart_]) << 8 | in_[inStart_ + 1];
    if (len <= kTagSize || have < 2 + len || out.size() < len - kTagSize) return 0;
    auto ok = dec_.decrypt({}, std::span<const uint8_t>(in_.data() + inStart_ + 2, len), out.data());
    inStart_ += 2 + len;
    if (!ok) return std::unexpected(Error::withCause(ok.error().text(), ErrProtocol));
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
  Bytes plain_;
  size_t plainPos_ = 0;
  std::unique_ptr<uint8_t[]> out_;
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
