// Relayed addresses and the byte pump of a circuit.
//
// A relayed address is "<relay transport>/p2p/<relay>/p2p-circuit[/p2p/<target>]"; a connection
// over it is limited (the relay may end it after the Limit it announced). relayCircuit copies the
// bytes of the two halves of a circuit on the relay, at most `bufferSize` at a time, until both
// sides have closed, a direction has carried the limit's data, or its duration has passed.
#pragma once

#include <optional>
#include <span>

#include "lib/base/context.h"
#include "lib/libp2p/pbwire/stream.h"
#include "lib/libp2p/relay/messages.h"

namespace p2p::relay {

inline const base::Error ErrNotRelayed = base::Error::sentinel("not a relayed address");

struct CircuitAddr {
  mf::Multiaddr relayAddr;  // transport and "/p2p/<relay>"; just "/p2p/<relay>" when no transport is given
  mf::PeerId relay;
  std::optional<mf::PeerId> target;
};

bool isRelayedAddr(const mf::Multiaddr& a);
// Splits a relayed address. Fails with ErrNotRelayed without "/p2p-circuit", and when the relay's
// peer id does not come right before it.
base::Result<CircuitAddr> parseCircuitAddr(const mf::Multiaddr& a);
// "<relayAddr>/p2p-circuit/p2p/<target>" (relayAddr must end in "/p2p/<relay>").
mf::Multiaddr circuitAddr(const mf::Multiaddr& relayAddr, const mf::PeerId& target);

using pbwire::BlockingStream;

struct CircuitResult {
  uint64_t bytesAtoB = 0, bytesBtoA = 0;
  bool limitReached = false;  // data or duration; both streams were reset
};

// Pumps a <-> b on the calling thread and one more; returns when both directions are done. On a
// reached limit, an error of either side, or `ctx` ending, both streams are reset.
CircuitResult relayCircuit(const base::Context& ctx, BlockingStream& a, BlockingStream& b,
                           const std::optional<Limit>& limit, size_t bufferSize);

}  // namespace p2p::relay
