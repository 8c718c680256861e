// The circuit relay v2 exchanges over streams, independent of how the host opens them:
//  - handleHop: the relay's side of a "/libp2p/circuit/relay/0.2.0/hop" stream (RESERVE answered
//    from the RelayService; CONNECT admitted, handed to the target on a stop stream, then pumped);
//  - reserve / connectVia: the client's side of a hop stream;
//  - acceptStop: the target's side of a "/libp2p/circuit/relay/0.2.0/stop" stream.
// After a successful connectVia or acceptStop the stream carries the relayed connection, which the
// host then secures and multiplexes like a raw transport connection and marks as limited.
// Every function blocks its caller; each call uses only the streams it is given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "lib/base/context.h"
#include "lib/libp2p/relay/circuit.h"
#include "lib/libp2p/relay/service.h"

namespace p2p::relay {

// A peer that opens a hop or stop stream sends its request at once; one whose request has not
// arrived within this is dropped.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// A refusal from the other side; the text names the status ("relay refused: NO_RESERVATION").
inline const base::Error ErrRefused = base::Error::sentinel("relay refused");

using pbwire::writeMessage;
// Reads one length-prefixed message of at most kMaxMessageSize bytes, never a byte beyond it.
inline base::Result<Bytes> readMessage(const base::Context& ctx, BlockingStream& s) {
  return pbwire::readMessage(ctx, s, kMaxMessageSize);
}

struct HopPeer {
  mf::PeerId id;
  mf::Multiaddr remoteAddr;
  bool relayed = false;  // the peer's connection to us goes through a relay itself
};

struct HopEnvironment {
  // The relay's public addresses, put into reservations.
  std::function<std::vector<mf::Multiaddr>()> selfAddrs;
  // Opens a stop stream to a connected peer; fails when it is not connected.
  std::function<base::Result<std::unique_ptr<BlockingStream>>(const base::Context&, const mf::PeerId&)> openStop;
};

// Serves one hop stream to its end (for CONNECT: until the circuit is over). The stream is reset
// or closed when it returns.
void handleHop(const base::Context& ctx, RelayService& svc, const HopEnvironment& env, std::unique_ptr<BlockingStream> s,
               const HopPeer& from);

struct ReservationResult {
  Reservation reservation;
  std::optional<Limit> limit;
};

// Asks the relay on `s` for a reservation. A refusal is ErrRefused with the status in its text.
base::Result<ReservationResult> reserve(const base::Context& ctx, BlockingStream& s);

struct RelayedStream {
  std::unique_ptr<BlockingStream> stream;
  mf::PeerId remote;
  std::optional<Limit> limit;
};

// Asks the relay on `hop` to connect us to `target`; on success the stream is the connection.
base::Result<RelayedStream> connectVia(const base::Context& ctx, std::unique_ptr<BlockingStream> hop,
                                       const mf::PeerId& target);

// Answers the relay's stop stream: a CONNECT from a peer that `accept` takes is answered OK and the
// stream becomes the connection; otherwise it is refused.
base::Result<RelayedStream> acceptStop(const base::Context& ctx, std::unique_ptr<BlockingStream> stop,
                                       const std::function<bool(const mf::PeerId&)>& accept);

}  // namespace p2p::relay
