// Direct Connection Upgrade through Relay ("/libp2p/dcutr"): two peers joined by a relayed
// connection exchange their public addresses on a stream over it and then dial each other at the
// same moment, so that both NATs see outgoing packets and a direct TCP connection forms
// (simultaneous open).
//
// The peer that accepted the relayed connection initiates: it sends CONNECT with its addresses,
// reads the other side's CONNECT (measuring the round trip), sends SYNC, waits half the round
// trip and dials as the client of the handshake. The other side answers CONNECT and dials as the
// server when the SYNC arrives. holePunch runs up to `maxAttempts` such rounds on one stream
// until the dial callback reports a direct connection; serveHolePunch answers rounds until the
// initiator ends the stream. Functions block their caller and use only what they are given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/libp2p/pbwire/stream.h"
#include "lib/multiformats/multiaddr.h"

namespace p2p::dcutr {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxAddrs = 16;

struct HolePunch {
  enum class Type : uint32_t { Connect = 100, Sync = 300 };
  Type type = Type::Connect;
  std::vector<mf::Multiaddr> obsAddrs;
  bool operator==(const HolePunch&) const = default;
};

Bytes encode(const HolePunch& m);
// Unreadable addresses are passed over; a missing or unknown type is an error.
base::Result<HolePunch> decode(std::span<const uint8_t> in);

// The addresses worth punching to: public (not private, not loopback), not relayed, at most
// kMaxAddrs, in order.
std::vector<mf::Multiaddr> punchableAddrs(const std::vector<mf::Multiaddr>& addrs);
// Which of a peer's (or our own) addresses take part in a hole punch.
using AddrFilter = std::function<std::vector<mf::Multiaddr>(const std::vector<mf::Multiaddr>&)>;

struct InitiatorResult {
  std::vector<mf::Multiaddr> remoteAddrs;
  std::chrono::nanoseconds rtt{};
};

// One round of the initiator; after it returns the caller waits rtt / 2 and dials. `filter`
// picks the peer's addresses to dial (default punchableAddrs).
// `learned` sees the peer's addresses before the SYNC goes out.
using AddrsHook = std::function<void(const std::vector<mf::Multiaddr>&)>;
base::Result<InitiatorResult> initiate(const base::Context& ctx, pbwire::BlockingStream& s,
                                       const std::vector<mf::Multiaddr>& ourAddrs, const AddrFilter& filter = {},
                                       const AddrsHook& learned = {});
// One round of the responder; returns at the SYNC, when the caller dials at once. `learned` sees
// the peer's addresses before our CONNECT goes out.
base::Result<std::vector<mf::Multiaddr>> respond(const base::Context& ctx, pbwire::BlockingStream& s,
                                                 const std::vector<mf::Multiaddr>& ourAddrs, const AddrFilter& filter = {},
                                                 const AddrsHook& learned = {});

struct PunchEnvironment {
  // Opens a dcutr stream over the relayed connection.
  std::function<base::Result<std::unique_ptr<pbwire::BlockingStream>>(const base::Context&)> openStream;
  // Dials the peer at the addresses, as the handshake's client or server; true when a direct
  // connection now exists. The responder's call may start the dials and return at once.
  std::function<bool(const base::Context&, const std::vector<mf::Multiaddr>&, bool asClient)> dial;
  // Our addresses for the peer to dial, asked once per round.
  std::function<std::vector<mf::Multiaddr>()> ourAddrs;
  AddrFilter filter;  // null: punchableAddrs, for ours and the peer's
  // Optional: called with the peer's addresses as soon as they are known in a round, before the
  // peer can dial; what it returns is held until the round's dial is over.
  std::function<std::shared_ptr<void>(const std::vector<mf::Multiaddr>&, bool asClient)> expect;
};

// The initiator's whole procedure, on one stream. Fails with the last reason when no attempt
// succeeded.
base::Result<void> holePunch(const base::Context& ctx, const PunchEnvironment& env, int maxAttempts = 3,
                             base::Clock* clock = nullptr);

// The responder's procedure on the initiator's stream `s`: answers rounds, dialling as the server
// after each SYNC, until the initiator ends the stream after at least one round (success) or the
// first round fails. `env.openStream` is not used.
base::Result<void> serveHolePunch(const base::Context& ctx, pbwire::BlockingStream& s, const PunchEnvironment& env);

}  // namespace p2p::dcutr
