/*
 * Splits and builds relayed addresses, and copies bytes between the two streams of a circuit. Each
 * direction has its own pump, one on the calling thread and one on a helper thread. They share an
 * abort flag and a limit flag, so whichever pump or deadline ends the circuit first resets both
 * streams and thereby stops the other.
 */
#include "lib/libp2p/relay/circuit.h"

#include <atomic>
#include <thread>

namespace p2p::relay {

bool isRelayedAddr(const mf::Multiaddr& a) { return a.hasProtocol(mf::proto::kP2pCircuit); }

base::Result<CircuitAddr> parseCircuitAddr(const mf::Multiaddr& a) {
  auto comps = a.components();
  size_t circuit = comps.size();
  for (size_t i = 0; i < comps.size(); i++) {
    if (comps[i].code() == mf::proto::kP2pCircuit) {
      // The first marker counts; a second one lands in the rest and is rejected below.
      circuit = i;
      break;
    }
  }
  if (circuit == comps.size()) return std::unexpected(ErrNotRelayed);
  if (circuit == 0 || comps[circuit - 1].code() != mf::proto::kP2p) {
    return std::unexpected(base::Error::withCause("relayed address without the relay's peer id: " + a.toString(), ErrNotRelayed));
  }
  auto relay = mf::PeerId::parse(comps[circuit - 1].value());
  if (!relay) return std::unexpected(relay.error());
  CircuitAddr out;
  out.relay = *relay;
  out.relayAddr = mf::Multiaddr::fromComponents(std::span(comps).subspan(0, circuit));
  const auto rest = std::span(comps).subspan(circuit + 1);
  if (rest.size() == 1 && rest[0].code() == mf::proto::kP2p) {
    auto target = mf::PeerId::parse(rest[0].value());
    if (!target) return std::unexpected(target.error());
    out.target = *target;
  } else if (!rest.empty()) {
    return base::fail("relayed address with more than a target after /p2p-circuit: " + a.toString());
  }
  return out;
}

mf::Multiaddr circuitAddr(const mf::Multiaddr& relayAddr, const mf::PeerId& target) {
  auto tail = mf::Multiaddr::parse("/p2p-circuit/p2p/" + target.toBase58());
  return relayAddr.encapsulate(*tail);
}

CircuitResult relayCircuit(const base::Context& parent, BlockingStream& a, BlockingStream& b,
                           const std::optional<Limit>& limit, size_t bufferSize) {
  std::optional<base::CancelScope> scope;
  // A duration that is absent or zero means no deadline, and likewise zero data means no data
  // limit.
  if (limit && limit->duration && *limit->duration > 0) {
    scope.emplace(parent, std::chrono::seconds(*limit->duration));
  } else {
    scope.emplace(parent);
  }
  const base::Context ctx = scope->ctx;
  const uint64_t maxData = limit && limit->data ? *limit->data : 0;
  std::atomic<bool> aborted{false}, limitReached{false};
  // Both pumps and the done callback may get here; the exchange lets only the first reset the
  // streams.
  auto abort = [&] {
    if (!aborted.exchange(true)) {
      a.reset();
      b.reset();
    }
  };
  // A limit's end or the caller's cancellation resets both sides, which ends blocked reads.
  auto reg = ctx.onDone([&] {
    // If the parent is still running, the circuit's own deadline ended the scope; a caller's
    // cancellation is not reported as a limit.
    if (!parent.done()) limitReached = true;
    abort();
  });
  auto pump = [&](BlockingStream& from, BlockingStream& to, uint64_t& count) {
    // At least one byte, as an empty buffer would make a read of zero look like the end of the
    // stream.
    std::vector<uint8_t> buf(std::max<size_t>(bufferSize, 1));
    while (!aborted) {
      size_t want = buf.size();
      // With a limit of 10 and a buffer of 4 the reads ask for 4, 4 and 2 bytes, then for the one
      // probing byte, which is never forwarded.
      const bool full = maxData > 0 && count >= maxData;
      if (maxData > 0 && !full) want = static_cast<size_t>(std::min<uint64_t>(want, maxData - count));
      // At the limit one more byte is read: data beyond it ends the circuit, an end of stream
      // is passed on as usual.
      auto n = from.read(ctx, std::span(buf).first(full ? 1 : want));
      if (!n) {
        abort();
        return;
      }
      if (*n == 0) {  // end of stream: pass the half-close on
        (void)to.closeWrite(ctx);
        // Only this direction ends; the other pump goes on until its own side closes.
        return;
      }
      if (full) {
        limitReached = true;
        abort();
        return;
      }
      if (auto w = to.write(ctx, std::span(buf).first(*n)); !w) {
        abort();
        return;
      }
      // Each counter belongs to one pump and is read after the join, so it needs no atomic.
      count += *n;
    }
  };
  CircuitResult res;
  std::thread other([&] { pump(b, a, res.bytesBtoA); });
  pump(a, b, res.bytesAtoB);
  other.join();
  // Unregistered before the result is read, so a deadline passing later does not reset streams of
  // a circuit that has ended.
  reg.reset();
  res.limitReached = limitReached;
  return res;
}

}  // namespace p2p::relay
