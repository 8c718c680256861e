/*
 * Turns RPCs into protobuf bytes and back, field by field, on top of the pbwire reader and writer.
 * A nested message is built in a Writer of its own and then embedded as a length-delimited field;
 * decoding mirrors this with a Reader over the nested bytes. decodeRpc hands published messages to
 * decodeMessage and control parts to decodeControl, with one item budget for the whole RPC.
 * Unknown fields and unexpected wire types are skipped, while broken framing or a spent budget
 * fails the entire decode.
 */
#include "lib/pubsub/wire.h"

#include "lib/libp2p/pbwire/pbwire.h"

namespace pubsub {

namespace pb = p2p::pbwire;

namespace {

// Absent and empty differ: an unset value writes nothing, an empty one writes a tag and a zero
// length. Signatures depend on this.
void putBytes(pb::Writer& w, uint32_t field, const std::optional<Bytes>& b) {
  if (b) w.bytes(field, *b);
}

Bytes encodeControl(const ControlMessage& c) {
  pb::Writer w;
  for (const auto& ih : c.ihave) {
    pb::Writer x;
    x.string(1, ih.topic);
    for (const auto& id : ih.messageIds) x.bytes(2, id);
    w.bytes(1, x.data());
  }
  for (const auto& iw : c.iwant) {
    pb::Writer x;
    for (const auto& id : iw.messageIds) x.bytes(1, id);
    w.bytes(2, x.data());
  }
  for (const auto& g : c.graft) {
    pb::Writer x;
    x.string(1, g.topic);
    w.bytes(3, x.data());
  }
  for (const auto& p : c.prune) {
    pb::Writer x;
    x.string(1, p.topic);
    for (const auto& pi : p.peers) {
      pb::Writer y;
      putBytes(y, 1, pi.peerId);
      putBytes(y, 2, pi.signedPeerRecord);
      x.bytes(2, y.data());
    }
    // An unset back-off is left off the wire, so the receiver can tell "none given" from a number.
    if (p.backoff) x.varint(3, *p.backoff);
    w.bytes(4, x.data());
  }
  return w.take();
}

// Counts down the items a single decode may still create. Budget{1} grants one take and refuses
// the next. The refusal must end the decode, as it does at each call here: the unsigned counter
// wraps on that call, and a further take would succeed.
struct Budget {
  size_t left;
  bool take() { return left-- > 0; }
};

// Carries ErrMalformedRpc as its cause, so callers can test for the kind of error whatever the
// detail text says.
Error malformed(std::string_view what) {
  return Error::withCause("pubsub: malformed rpc: " + std::string(what), ErrMalformedRpc);
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Missing fields stay unset and are not an error here. If a field is repeated, the last occurrence
// wins. Values are copied, so the message does not depend on the input buffer.
Result<Message> decodeMessage(std::span<const uint8_t> in) {
  Message m;
  pb::Reader r(in);
  while (r.next()) {
    if (r.wireType() != 2) continue;
    switch (r.field()) {
      case 1: m.from = r.bytesCopy(); break;
      case 2: m.data = r.bytesCopy(); break;
      case 3: m.seqno = r.bytesCopy(); break;
      case 4: m.topic = text(r.bytesValue()); break;
      case 5: m.signature = r.bytesCopy(); break;
      case 6: m.key = r.bytesCopy(); break;
    }
  }
  // The loop ends the same way on the end of input and on broken input; this check tells them
  // apart.
  if (r.failed()) return std::unexpected(malformed("message"));
  return m;
}

Result<ControlMessage> decodeControl(std::span<const uint8_t> in, Budget& budget) {
  ControlMessage c;
  pb::Reader r(in);
  while (r.next()) {
    if (r.wireType() != 2) continue;
    // Charged before the field number is looked at, so unknown entries cost one too. Ids and peer
    // infos are charged on top: an IHAVE with two ids takes three.
    if (!budget.take()) return std::unexpected(malformed("too many entries"));
    pb::Reader x(r.bytesValue());
    switch (r.field()) {
      case 1: {
        ControlIHave ih;
        while (x.next()) {
          if (x.wireType() != 2) continue;
          if (x.field() == 1) ih.topic = text(x.bytesValue());
          if (x.field() == 2) {
            if (!budget.take()) return std::unexpected(malformed("too many entries"));
            ih.messageIds.push_back(x.bytesCopy());
          }
        }
        c.ihave.push_back(std::move(ih));
        break;
      }
      case 2: {
        ControlIWant iw;
        while (x.next()) {
          if (x.wireType() == 2 && x.field() == 1) {
            if (!budget.take()) return std::unexpected(malformed("too many entries"));
            iw.messageIds.push_back(x.bytesCopy());
          }
        }
        c.iwant.push_back(std::move(iw));
        break;
      }
      case 3: {
        ControlGraft g;
        while (x.next())
          if (x.wireType() == 2 && x.field() == 1) g.topic = text(x.bytesValue());
        c.graft.push_back(std::move(g));
        break;
      }
      case 4: {
        ControlPrune p;
        while (x.next()) {
          if (x.field() == 1 && x.wireType() == 2) p.topic = text(x.bytesValue());
          if (x.field() == 3 && x.wireType() == 0) p.backoff = x.varintValue();
          if (x.field() == 2 && x.wireType() == 2) {
            if (!budget.take()) return std::unexpected(malformed("too many entries"));
            PeerInfo pi;
            pb::Reader y(x.bytesValue());
            while (y.next()) {
              if (y.wireType() != 2) continue;
              if (y.field() == 1) pi.peerId = y.bytesCopy();
              if (y.field() == 2) pi.signedPeerRecord = y.bytesCopy();
            }
            if (y.failed()) return std::unexpected(malformed("peer info"));
            p.peers.push_back(std::move(pi));
          }
        }
        c.prune.push_back(std::move(p));
        break;
      }
    }
    // The entry may already be in c, but the error discards c as a whole, so no half-read entry
    // gets out.
    if (x.failed()) return std::unexpected(malformed("control entry"));
  }
  if (r.failed()) return std::unexpected(malformed("control"));
  return c;
}

}  // namespace

// Fields go out in ascending order. signedBytes relies on that order, so changing it would break
// verification between peers.
Bytes encodeMessage(const Message& m) {
  pb::Writer w;
  putBytes(w, 1, m.from);
  putBytes(w, 2, m.data);
  putBytes(w, 3, m.seqno);
  if (m.topic) w.string(4, *m.topic);
  putBytes(w, 5, m.signature);
  putBytes(w, 6, m.key);
  return w.take();
}

// Encodes the fields afresh instead of keeping received bytes, so signer and verifier agree as
// long as absent and empty values survive decoding. The signature cannot cover itself, and the key
// is left out as well.
Bytes signedBytes(const Message& m) {
  Message unsigned_ = m;
  unsigned_.signature.reset();
  unsigned_.key.reset();
  static constexpr std::string_view kPrefix = "libp2p-pubsub:";
  Bytes out(kPrefix.begin(), kPrefix.end());
  Bytes body = encodeMessage(unsigned_);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encodeRpc(const Rpc& rpc) {
  pb::Writer w;
  for (const auto& s : rpc.subscriptions) {
    pb::Writer x;
    // Unsubscribing is an explicit 0, distinct from a field that is not set.
    if (s.subscribe) x.varint(1, *s.subscribe ? 1 : 0);
    if (s.topic) x.string(2, *s.topic);
    w.bytes(1, x.data());
  }
  for (const auto& m : rpc.publish) w.bytes(2, encodeMessage(m));
  // A control part with no entries is omitted, so it comes back from decodeRpc as no control at
  // all.
  if (rpc.control && !rpc.control->empty()) w.bytes(3, encodeControl(*rpc.control));
  return w.take();
}

// maxItems limits subscriptions, messages and control items together, not each kind on its own.
// The result is a complete RPC or an error, with no partial one in between.
Result<Rpc> decodeRpc(std::span<const uint8_t> bytes, size_t maxItems) {
  Rpc rpc;
  Budget budget{maxItems};
  pb::Reader r(bytes);
  while (r.next()) {
    if (r.wireType() != 2) continue;
    if (r.field() == 1) {
      if (!budget.take()) return std::unexpected(malformed("too many subscriptions"));
      SubOpts s;
      pb::Reader x(r.bytesValue());
      while (x.next()) {
        if (x.field() == 1 && x.wireType() == 0) s.subscribe = x.varintValue() != 0;
        if (x.field() == 2 && x.wireType() == 2) s.topic = text(x.bytesValue());
      }
      if (x.failed()) return std::unexpected(malformed("subscription"));
      rpc.subscriptions.push_back(std::move(s));
    } else if (r.field() == 2) {
      if (!budget.take()) return std::unexpected(malformed("too many messages"));
      auto m = decodeMessage(r.bytesValue());
      if (!m) return std::unexpected(m.error());
      rpc.publish.push_back(std::move(*m));
    } else if (r.field() == 3) {
      // The budget goes by reference, so splitting control data over several fields does not renew
      // it.
      auto c = decodeControl(r.bytesValue(), budget);
      if (!c) return std::unexpected(c.error());
      if (!rpc.control) {
        rpc.control = std::move(*c);
      } else {  // repeated occurrences of a message field merge
        auto& d = *rpc.control;
        for (auto& e : c->ihave) d.ihave.push_back(std::move(e));
        for (auto& e : c->iwant) d.iwant.push_back(std::move(e));
        for (auto& e : c->graft) d.graft.push_back(std::move(e));
        for (auto& e : c->prune) d.prune.push_back(std::move(e));
      }
    }
  }
  if (r.failed()) return std::unexpected(malformed("rpc"));
  return rpc;
}

}  // namespace pubsub
