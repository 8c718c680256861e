/*
 * Turns dial-back requests and answers into bytes and back, serves such requests, sends them, and
 * folds the answers into one verdict. On the server's side a stream passes through handle, decode,
 * answer and encode; answer filters the addresses, asks admit for budget and then calls the
 * injected dial function. On the client's side probe returns the parsed answer, and its caller
 * hands the status to Reachability. The throttle queues and the Reachability counters each sit
 * behind their own object's mutex, which is released before a dial or a change callback runs.
 */
#include "lib/libp2p/autonat/autonat.h"

#include <set>

#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::autonat {

using pbwire::Reader;
using pbwire::Writer;

namespace {

base::Error malformed(std::string_view what) {
  return base::Error::withCause("autonat message: " + std::string(what), pbwire::ErrMalformed);
}

}  // namespace

// Each nested message is built in its own Writer first, because its length precedes it on the
// wire. Absent optionals and empty byte fields are left out.
Bytes encode(const Message& m) {
  Writer w;
  if (m.type) w.varint(1, static_cast<uint32_t>(*m.type));
  if (m.dial) {
    Writer peer;
    if (!m.dial->id.empty()) peer.bytes(1, m.dial->id);
    for (const auto& a : m.dial->addrs) peer.bytes(2, a);
    Writer dial;
    dial.bytes(1, peer.data());
    w.bytes(2, dial.data());
  }
  if (m.dialResponse) {
    Writer r;
    // Tests presence, not value: Ok is 0 and must still be written, because probe rejects an
    // answer without a status.
    if (m.dialResponse->status) r.varint(1, static_cast<uint32_t>(*m.dialResponse->status));
    if (m.dialResponse->statusText) r.string(2, *m.dialResponse->statusText);
    if (!m.dialResponse->addr.empty()) r.bytes(3, m.dialResponse->addr);
    w.bytes(3, r.data());
  }
  return w.take();
}

// Unknown fields, and known ones with another wire type, are skipped, so callers must check that
// what they need is present. If field 2 or 3 comes twice, the later one replaces the earlier. A
// loop also ends on broken input, hence the failed() test after each.
base::Result<Message> decode(std::span<const uint8_t> in) {
  Reader r(in);
  Message m;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 0) {
      // Checked on the whole varint before the cast, so that a value such as 5 never becomes a
      // Type.
      if (r.varintValue() > 1) return std::unexpected(malformed("unknown type"));
      m.type = static_cast<Message::Type>(r.varintValue());
    } else if (r.field() == 2 && r.wireType() == 2) {
      Message::PeerInfo info;
      Reader dial(r.bytesValue());
      while (dial.next()) {
        if (dial.field() != 1 || dial.wireType() != 2) continue;
        Reader peer(dial.bytesValue());
        while (peer.next()) {
          if (peer.field() == 1 && peer.wireType() == 2) info.id = peer.bytesCopy();
          if (peer.field() == 2 && peer.wireType() == 2) info.addrs.push_back(peer.bytesCopy());
        }
        if (peer.failed()) return std::unexpected(malformed("truncated peer"));
      }
      if (dial.failed()) return std::unexpected(malformed("truncated dial"));
      m.dial = std::move(info);
    } else if (r.field() == 3 && r.wireType() == 2) {
      Message::DialResponse resp;
      Reader rr(r.bytesValue());
      while (rr.next()) {
        if (rr.field() == 1 && rr.wireType() == 0) resp.status = static_cast<ResponseStatus>(static_cast<uint32_t>(rr.varintValue()));
        if (rr.field() == 2 && rr.wireType() == 2) resp.statusText = std::string(rr.bytesValue().begin(), rr.bytesValue().end());
        if (rr.field() == 3 && rr.wireType() == 2) resp.addr = rr.bytesCopy();
      }
      if (rr.failed()) return std::unexpected(malformed("truncated dial response"));
      m.dialResponse = std::move(resp);
    }
  }
  if (r.failed()) return std::unexpected(malformed("truncated message"));
  return m;
}

namespace {

std::optional<std::string> ipOf(const mf::Multiaddr& a) {
  auto comps = a.components();
  if (comps.empty()) return std::nullopt;
  if (comps[0].code() != mf::proto::kIp4 && comps[0].code() != mf::proto::kIp6) return std::nullopt;
  return comps[0].value();
}

Message response(ResponseStatus st, std::string text, Bytes addr = {}) {
  Message m;
  m.type = Message::Type::DialResponse;
  m.dialResponse = Message::DialResponse{st, std::move(text), std::move(addr)};
  return m;
}

}  // namespace

AutoNATService::AutoNATService(ServiceOptions opts, DialBackFn dialBack, base::Clock* clock)
    : opts_(std::move(opts)), dialBack_(std::move(dialBack)), clock_(clock) {}

// A sliding window: admissions at least throttleInterval old are dropped, then both limits are
// checked and the new admission goes into both queues. A refusal records nothing, so retrying does
// not prolong the wait.
bool AutoNATService::admit(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  const auto now = clock().now();
  const auto cutoff = now - opts_.throttleInterval;
  while (!recent_.empty() && recent_.front() <= cutoff) recent_.pop_front();
  for (auto it = perPeer_.begin(); it != perPeer_.end();) {
    while (!it->second.empty() && it->second.front() <= cutoff) it->second.pop_front();
    // Peers without an admission left in the window are erased, which keeps the map from growing
    // with every peer ever served.
    it = it->second.empty() ? perPeer_.erase(it) : std::next(it);
  }
  if (static_cast<int>(recent_.size()) >= opts_.throttleGlobalMax) return false;
  auto& mine = perPeer_[peer];
  if (static_cast<int>(mine.size()) >= opts_.throttlePeerMax) return false;
  recent_.push_back(now);
  mine.push_back(now);
  return true;
}

Message AutoNATService::answer(const base::Context& ctx, const Message& req, const mf::PeerId& peer,
                               const mf::Multiaddr& remoteAddr) {
  if (req.type != Message::Type::Dial || !req.dial) return response(ResponseStatus::BadRequest, "expected a dial message");
  // An empty id passes, since the connection already names the peer; a given id must parse and
  // match it.
  if (!req.dial->id.empty()) {
    auto id = mf::PeerId::fromBytes(req.dial->id);
    if (!id || *id != peer) return response(ResponseStatus::BadRequest, "peer id mismatch");
  }
  auto observedIp = ipOf(remoteAddr);
  // A relayed address can start with the relay's IP, so finding an IP is not enough and the
  // circuit component is tested too.
  if (!observedIp || remoteAddr.hasProtocol(mf::proto::kP2pCircuit)) {
    return response(ResponseStatus::DialRefused, "refusing to dial peer with relayed or unknown address");
  }
  std::vector<mf::Multiaddr> addrs;
  std::set<mf::Multiaddr> seen;
  for (const auto& raw : req.dial->addrs) {
    auto a = mf::Multiaddr::fromBytes(raw);
    if (!a || a->hasProtocol(mf::proto::kP2pCircuit)) continue;
    auto ip = ipOf(*a);
    if (!ip || *ip != *observedIp) continue;
    if (opts_.dialable && !opts_.dialable(*a)) continue;
    // The peer id is cut off before the comparison, so the same address with and without it is
    // dialled once. `addrs` keeps the asker's order.
    auto t = mf::splitPeerId(*a).transport;
    if (seen.insert(t).second) addrs.push_back(t);
  }
  if (addrs.empty()) return response(ResponseStatus::DialRefused, "no dialable addresses");
  // Comes after all the content checks, so a request refused by them uses no budget; a dial that
  // fails does.
  if (!admit(peer)) return response(ResponseStatus::DialRefused, "too many dials");
  base::CancelScope scope(ctx, opts_.dialTimeout);
  auto reached = dialBack_ ? dialBack_(scope.ctx, peer, addrs) : base::Result<mf::Multiaddr>(base::fail("no dialer"));
  if (!reached) return response(ResponseStatus::DialError, "dial failed: " + reached.error().text());
  return response(ResponseStatus::Ok, "OK", reached->bytes());
}

void AutoNATService::handle(const base::Context& ctx, pbwire::BlockingStream& s, const mf::PeerId& peer,
                            const mf::Multiaddr& remoteAddr) {
  auto raw = pbwire::readMessage(ctx, s, kMaxMessageSize);
  // Without a complete request there is nothing to answer, so the stream is reset. A request that
  // arrives but does not decode gets a BadRequest instead.
  if (!raw) {
    s.reset();
    return;
  }
  auto req = decode(*raw);
  Message reply = req ? answer(ctx, *req, peer, remoteAddr) : response(ResponseStatus::BadRequest, "malformed message");
  if (opts_.onAnswer && reply.dialResponse) opts_.onAnswer(peer, *reply.dialResponse);
  if (pbwire::writeMessage(ctx, s, encode(reply))) (void)s.closeWrite(ctx);
}

base::Result<ProbeResult> probe(const base::Context& ctx, pbwire::BlockingStream& s, const mf::PeerId& self,
                                const std::vector<mf::Multiaddr>& addrs) {
  Message req;
  req.type = Message::Type::Dial;
  Message::PeerInfo info;
  info.id = self.bytes();
  for (const auto& a : addrs) info.addrs.push_back(a.bytes());
  req.dial = std::move(info);
  if (auto w = pbwire::writeMessage(ctx, s, encode(req)); !w) return std::unexpected(w.error());
  // A server may hang up without answering (some close the connection the request came on once
  // they have dialled us back through it): that is no answer, not a dial error.
  auto raw = pbwire::readMessage(ctx, s, kMaxMessageSize);
  if (!raw) return std::unexpected(raw.error().wrap("autonat: no answer"));
  auto m = decode(*raw);
  if (!m) return std::unexpected(m.error());
  // A missing type compares unequal as well, so type, response and status are all present before
  // the dereferences below.
  if (m->type != Message::Type::DialResponse || !m->dialResponse || !m->dialResponse->status) {
    return base::fail("autonat: answer is not a dial response");
  }
  ProbeResult r{*m->dialResponse->status, m->dialResponse->statusText.value_or(""), std::nullopt};
  if (r.status == ResponseStatus::Ok) {
    // An address that does not parse leaves `addr` empty, and the Ok status stands.
    auto a = mf::Multiaddr::fromBytes(m->dialResponse->addr);
    if (a) r.addr = *a;
  }
  return r;
}

void Reachability::record(const mf::PeerId& peer, ResponseStatus st) { add(peer, st); }

void Reachability::record(ResponseStatus st) { add(std::nullopt, st); }

// An answer either agrees with status_ and raises the confidence, or joins a run against it. With
// threshold 1, status 1 and confidence 2, two dial errors bring the confidence to 0 and the third
// sets the status to 2.
void Reachability::add(std::optional<mf::PeerId> peer, ResponseStatus st) {
  int seen;
  if (st == ResponseStatus::Ok) {
    seen = 1;
  } else if (st == ResponseStatus::DialError) {
    seen = 2;
  } else {
    return;
  }
  int changed = -1;
  {
    std::lock_guard lock(mu_);
    if (status_ == seen) {
      confidence_ = std::min(confidence_ + 1, 3);
      runStatus_ = 0;
      runPeers_.clear();
      runAnonymous_ = 0;
    } else {
      // Matters while status_ is 0, when Ok and DialError both disagree with it: an Ok after three
      // dial errors starts a new run of one.
      if (runStatus_ != seen) {
        runStatus_ = seen;
        runPeers_.clear();
        runAnonymous_ = 0;
      }
      if (!peer) {
        runAnonymous_++;
      } else if (std::find(runPeers_.begin(), runPeers_.end(), *peer) == runPeers_.end()) {
        runPeers_.push_back(*peer);
      }
      // The peer has already joined the run above, so answers that spend confidence also count
      // towards threshold_.
      if (status_ != 0 && confidence_ > 0) {
        // A disagreeing answer lowers the confidence before the status may flip.
        confidence_--;
      } else if (runPeers_.size() + runAnonymous_ >= threshold_) {
        status_ = seen;
        confidence_ = 0;
        runStatus_ = 0;
        runPeers_.clear();
        runAnonymous_ = 0;
        changed = seen;
      }
    }
  }
  // Runs after the lock is released, so the callback may call current() or confidence(), which
  // take the same non-recursive mutex.
  if (changed >= 0 && onChange_) onChange_(changed);
}

int Reachability::current() {
  std::lock_guard lock(mu_);
  return status_;
}

int Reachability::confidence() {
  std::lock_guard lock(mu_);
  return confidence_;
}

}  // namespace p2p::autonat
