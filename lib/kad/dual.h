// The dual DHT of the content node: a wide-area DHT whose routing table admits peers that have a
// public address, and a local one (protocol prefix + "/lan") that admits peers with a private,
// loopback or link-local address. Behind one Routing: records are put into both and the best
// value of both is returned; providers are announced in both and found in both, without
// duplicates. Thread-safe.
#pragma once

#include "lib/kad/dht.h"

namespace kad {

// True when `a` begins with a public IP address (not private, loopback, link-local, shared,
// documentation or otherwise reserved). Addresses without a leading IP count as public.
bool isPublicAddr(const mf::Multiaddr& a);

class DualDht final : public Routing {
 public:
  // Builds both members from `opts` (LAN: protocol "<prefix>/lan/kad/1.0.0"); each gets its own
  // Network from `makeNetwork(protocolId)`.
  static std::shared_ptr<DualDht> create(mf::PeerId self, const Options& opts,
                                         const std::function<std::shared_ptr<Network>(const std::string&)>& makeNetwork,
                                         asio::any_io_executor ex, std::optional<ModeOpt> lanMode = {});

  const std::shared_ptr<Dht>& wan() const { return wan_; }
  const std::shared_ptr<Dht>& lan() const { return lan_; }
  void start();
  void close();
  void setReachability(int reachability);

  Result<void> PutValue(const base::Context& ctx, const std::string& key, const Bytes& value) override;
  Result<Bytes> GetValue(const base::Context& ctx, const std::string& key) override;
  Result<void> Provide(const base::Context& ctx, const mf::Cid& cid, bool announce = true) override;
  std::shared_ptr<ProviderStream> FindProvidersAsync(const base::Context& ctx, const mf::Cid& cid,
                                                     size_t limit) override;
  Result<PeerInfo> FindPeer(const base::Context& ctx, const mf::PeerId& peer) override;

 private:
  DualDht(std::shared_ptr<Dht> wan, std::shared_ptr<Dht> lan) : wan_(std::move(wan)), lan_(std::move(lan)) {}
  std::shared_ptr<Dht> wan_, lan_;
};

}  // namespace kad
