// Rendezvous discovery over a DHT: a name is announced by providing its content id (CIDv1, raw
// codec, sha2-256 of the name's text) and looked up by finding that id's providers.
// Thread-safe as the Routing it uses.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "lib/kad/routing.h"

namespace kad {

mf::Cid nameToCid(std::string_view name);

class RoutingDiscovery {
 public:
  // Lifetime granted when none is asked for, and the longest one granted.
  static constexpr std::chrono::hours kMaxLifetime{3};

  explicit RoutingDiscovery(std::shared_ptr<Routing> routing) : routing_(std::move(routing)) {}

  // Announces `name` and returns the lifetime granted: `ttl`, or kMaxLifetime when `ttl` is
  // zero or longer. The caller re-announces before it runs out.
  Result<std::chrono::nanoseconds> Advertise(const base::Context& ctx, std::string_view name,
                                             std::chrono::nanoseconds ttl = {});
  // The peers that announced `name`, at most `limit` (0: no limit), as they are found.
  std::shared_ptr<ProviderStream> FindPeers(const base::Context& ctx, std::string_view name, size_t limit);

 private:
  std::shared_ptr<Routing> routing_;
};

}  // namespace kad
