// Ping ("/ipfs/ping/1.0.0"): the peer echoes every 32 bytes we send on the stream. The service
// answers peers' pings (standard peers ping each connection every few seconds and drop those
// that stall) and measures round trips, folding them into the peer store's latency average.
#pragma once

#include <chrono>
#include <memory>

#include "lib/libp2p/host/host.h"

namespace p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;
// An inbound ping stream is closed when no ping comes for this long.
inline constexpr std::chrono::seconds kIdleTimeout{60};

class Service {
 public:
  // Installs the handler on `host`.
  explicit Service(std::shared_ptr<Host> host);
  // One round trip to `peer` on a new stream (connecting when needed).
  Task<Result<std::chrono::nanoseconds>> pingAsync(mf::PeerId peer);
  Result<std::chrono::nanoseconds> ping(const base::Context& ctx, const mf::PeerId& peer);

 private:
  std::shared_ptr<Host> host_;
};

}  // namespace p2p::ping
