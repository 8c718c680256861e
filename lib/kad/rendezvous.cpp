/*
 * Maps a name to a content id and hands it to the Routing, so that announcing and finding the same
 * name meet at the same id.
 */
#include "lib/kad/rendezvous.h"

#include "lib/multiformats/multihash.h"

namespace kad {

mf::Cid nameToCid(std::string_view name) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(bytes));
}

Result<std::chrono::nanoseconds> RoutingDiscovery::Advertise(const base::Context& ctx, std::string_view name,
                                                             std::chrono::nanoseconds ttl) {
  // One hour stays one hour; five hours, zero and negative values become three hours. The result
  // is only reported to the caller, as Provide takes no lifetime.
  if (ttl <= std::chrono::nanoseconds::zero() || ttl > kMaxLifetime) ttl = kMaxLifetime;
  if (auto r = routing_->Provide(ctx, nameToCid(name), true); !r) return std::unexpected(r.error());
  return ttl;
}

std::shared_ptr<ProviderStream> RoutingDiscovery::FindPeers(const base::Context& ctx, std::string_view name, size_t limit) {
  return routing_->FindProvidersAsync(ctx, nameToCid(name), limit);
}

}  // namespace kad
