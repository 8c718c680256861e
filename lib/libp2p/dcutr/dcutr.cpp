/*
 * Implements both ends of the hole punch exchange and the wire form of its messages. holePunch
 * repeats initiate and serveHolePunch repeats respond, with one stream kept for all rounds. A
 * round is CONNECT, CONNECT back, SYNC, in that order, and a message out of turn ends it with an
 * error. The peer's addresses pass through decode and then applyFilter before they are dialled.
 * Addresses, round trip and the expect handle are made anew in each round.
 */
#include "lib/libp2p/dcutr/dcutr.h"

#include <arpa/inet.h>

#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::dcutr {

Bytes encode(const HolePunch& m) {
  pbwire::Writer w;
  w.varint(1, static_cast<uint32_t>(m.type));
  for (const auto& a : m.obsAddrs) w.bytes(2, a.bytes());
  return w.take();
}

base::Result<HolePunch> decode(std::span<const uint8_t> in) {
  pbwire::Reader r(in);
  HolePunch m;
  bool haveType = false;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 0) {
      if (r.varintValue() != 100 && r.varintValue() != 300) {
        return std::unexpected(base::Error::withCause("holepunch message: unknown type", pbwire::ErrMalformed));
      }
      m.type = static_cast<HolePunch::Type>(r.varintValue());
      // HolePunch starts out as Connect, so without this flag a message that has no type would
      // pass for a CONNECT.
      haveType = true;
    } else if (r.field() == 2 && r.wireType() == 2) {
      if (auto a = mf::Multiaddr::fromBytes(r.bytesValue()); a && m.obsAddrs.size() < kMaxAddrs) m.obsAddrs.push_back(*a);
    }
  }
  if (r.failed() || !haveType) return std::unexpected(base::Error::withCause("holepunch message: malformed", pbwire::ErrMalformed));
  return m;
}

namespace {

bool isPrivate(const mf::Multiaddr& a) {
  auto comps = a.components();
  if (comps.empty()) return true;
  const auto& raw = comps[0].rawValue();
  if (comps[0].code() == mf::proto::kIp4 && raw.size() == 4) {
    const uint8_t b0 = raw[0], b1 = raw[1];
    // The masks pick ranges of the second byte: & 0xf0 == 16 covers 172.16 to 172.31 (20 gives 16,
    // 32 gives 32), and & 0xc0 == 64 covers 100.64 to 100.127, the range shared behind carrier
    // NATs.
    return b0 == 127 || b0 == 10 || b0 == 0 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168) ||
           (b0 == 169 && b1 == 254) || (b0 == 100 && (b1 & 0xc0) == 64);
  }
  if (comps[0].code() == mf::proto::kIp6 && raw.size() == 16) {
    bool loopback = raw[15] == 1;
    for (int i = 0; i < 15; i++) loopback = loopback && raw[i] == 0;
    // 0xfe keeps the top 7 bits, so fc and fd both match (unique local addresses); the last test
    // is fe80::/10, link-local, with a second byte from 80 to bf.
    return loopback || (raw[0] & 0xfe) == 0xfc || (raw[0] == 0xfe && (raw[1] & 0xc0) == 0x80);
  }
  // DNS names and other forms are not punched to.
  return true;
}

std::vector<mf::Multiaddr> applyFilter(const AddrFilter& f, const std::vector<mf::Multiaddr>& addrs) {
  // A filter replaces the default rule altogether, its ban on relayed addresses included; the cap
  // of kMaxAddrs still applies.
  if (!f) return punchableAddrs(addrs);
  auto out = f(addrs);
  if (out.size() > kMaxAddrs) out.resize(kMaxAddrs);
  return out;
}

base::Result<HolePunch> readPunch(const base::Context& ctx, pbwire::BlockingStream& s) {
  auto raw = pbwire::readMessage(ctx, s, kMaxMessageSize);
  if (!raw) return std::unexpected(raw.error());
  return decode(*raw);
}

}  // namespace

std::vector<mf::Multiaddr> punchableAddrs(const std::vector<mf::Multiaddr>& addrs) {
  std::vector<mf::Multiaddr> out;
  for (const auto& a : addrs) {
    if (out.size() >= kMaxAddrs) break;
    if (a.hasProtocol(mf::proto::kP2pCircuit) || isPrivate(a)) continue;
    out.push_back(a);
  }
  return out;
}

base::Result<InitiatorResult> initiate(const base::Context& ctx, pbwire::BlockingStream& s,
                                       const std::vector<mf::Multiaddr>& ourAddrs, const AddrFilter& filter,
                                       const AddrsHook& learned) {
  // The time runs from before our CONNECT is written until the answer is decoded. It comes from
  // the steady clock, not from the clock holePunch may be given, which governs the wait.
  const auto start = std::chrono::steady_clock::now();
  if (auto w = pbwire::writeMessage(ctx, s, encode(HolePunch{HolePunch::Type::Connect, ourAddrs})); !w) {
    return std::unexpected(w.error());
  }
  auto answer = readPunch(ctx, s);
  if (!answer) return std::unexpected(answer.error());
  const auto rtt = std::chrono::steady_clock::now() - start;
  if (answer->type != HolePunch::Type::Connect) return base::fail("holepunch: expected CONNECT, got SYNC");
  auto remote = applyFilter(filter, answer->obsAddrs);
  if (remote.empty()) return base::fail("holepunch: the peer sent no public addresses");
  // Must come before the SYNC: the peer dials as soon as it reads that, perhaps before our own
  // wait is over.
  if (learned) learned(remote);
  if (auto w = pbwire::writeMessage(ctx, s, encode(HolePunch{HolePunch::Type::Sync, {}})); !w) {
    return std::unexpected(w.error());
  }
  return InitiatorResult{std::move(remote), rtt};
}

base::Result<std::vector<mf::Multiaddr>> respond(const base::Context& ctx, pbwire::BlockingStream& s,
                                                 const std::vector<mf::Multiaddr>& ourAddrs, const AddrFilter& filter,
                                                 const AddrsHook& learned) {
  auto connect = readPunch(ctx, s);
  if (!connect) return std::unexpected(connect.error());
  if (connect->type != HolePunch::Type::Connect) return base::fail("holepunch: expected CONNECT, got SYNC");
  auto remote = applyFilter(filter, connect->obsAddrs);
  // Must come before our CONNECT, whose arrival lets the initiator send its SYNC and start the
  // wait for its own dial.
  if (learned && !remote.empty()) learned(remote);
  if (auto w = pbwire::writeMessage(ctx, s, encode(HolePunch{HolePunch::Type::Connect, ourAddrs})); !w) {
    return std::unexpected(w.error());
  }
  auto sync = readPunch(ctx, s);
  if (!sync) return std::unexpected(sync.error());
  if (sync->type != HolePunch::Type::Sync) return base::fail("holepunch: expected SYNC, got CONNECT");
  if (remote.empty()) return base::fail("holepunch: the peer sent no public addresses");
  return remote;
}

base::Result<void> holePunch(const base::Context& ctx, const PunchEnvironment& env, int maxAttempts, base::Clock* clock) {
  base::Clock& clk = clock ? *clock : base::clock();
  auto ourAddrs = [&] { return applyFilter(env.filter, env.ourAddrs ? env.ourAddrs() : std::vector<mf::Multiaddr>{}); };
  auto ours = ourAddrs();
  if (ours.empty()) return base::fail("holepunch: no public addresses of our own");
  auto s = env.openStream(ctx);
  if (!s) return std::unexpected(s.error().wrap("holepunch: open stream"));
  base::Error last("holepunch: no attempt made");
  bool allRoundsRan = false;  // every round reached its dial, and the last SYNC went out
  for (int attempt = 0; attempt < maxAttempts && !ctx.done(); attempt++) {
    // Each round measures the round trip anew, on the same stream.
    if (attempt > 0) ours = ourAddrs();
    // Declared outside the hook so that the handle lives through the dial below and is dropped
    // when the round ends.
    std::shared_ptr<void> expecting;
    auto learned = [&](const std::vector<mf::Multiaddr>& remote) {
      if (env.expect) expecting = env.expect(remote, true);
    };
    auto r = initiate(ctx, **s, ours, env.filter, learned);
    if (!r) {
      last = r.error();
      break;
    }
    // The SYNC needs about half the round trip to arrive: with 80 ms measured we dial 40 ms after
    // sending it, about when the peer does.
    if (!clk.sleepFor(ctx, r->rtt / 2)) break;
    if (env.dial(ctx, r->remoteAddrs, true)) {
      // Only our side is closed: a reset here could discard the SYNC before the peer has read
      // it, and then the peer would never dial its half of the punch.
      (void)(*s)->closeWrite(ctx);
      return {};
    }
    last = base::Error("holepunch: direct dial failed");
    // With maxAttempts at 3 this turns true at attempt 2. If the exchange or the wait of that last
    // round breaks off, the false from the round before stands.
    allRoundsRan = attempt + 1 == maxAttempts;
  }
  // After a last round whose dial failed, the peer still has to read that round's SYNC to dial
  // its half of the punch: end the stream the gentle way, as after a success. A broken or
  // cancelled exchange is reset.
  if (allRoundsRan) {
    (void)(*s)->closeWrite(ctx);
  } else {
    (*s)->reset();
  }
  return std::unexpected(last);
}

base::Result<void> serveHolePunch(const base::Context& ctx, pbwire::BlockingStream& s, const PunchEnvironment& env) {
  for (int round = 0; !ctx.done(); round++) {
    auto ours = applyFilter(env.filter, env.ourAddrs ? env.ourAddrs() : std::vector<mf::Multiaddr>{});
    std::shared_ptr<void> expecting;
    auto learned = [&](const std::vector<mf::Multiaddr>& addrs) {
      if (env.expect) expecting = env.expect(addrs, false);
    };
    auto remote = respond(ctx, s, ours, env.filter, learned);
    if (!remote) {
      // The initiator ends the stream (closes or resets it) when it is done.
      if (round > 0) return {};
      return std::unexpected(remote.error());
    }
    // The result is not used: the initiator judges by its own dial and either starts another round
    // or ends the stream. The next CONNECT is read only after this call returns, so a slow dial
    // would be counted into the initiator's next round trip.
    env.dial(ctx, *remote, false);
  }
  return base::fail("holepunch: cancelled");
}

}  // namespace p2p::dcutr
