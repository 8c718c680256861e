/*
 * Runs a wide-area and a local DHT side by side and merges their answers. Each member gets a copy
 * of the same options with its own protocol id and a peer filter based on address class. Puts,
 * gets and announcements go to both at the same time, with the LAN call on a separate thread.
 * Provider searches feed one shared stream, while a peer lookup asks the LAN member only after the
 * WAN member has failed.
 */
#include "lib/kad/dual.h"

#include <future>
#include <set>

#include "lib/multiformats/ipnet.h"

namespace kad {
namespace {

// Built on the first call and then shared; C++ makes this initialisation thread-safe. Each entry
// is dereferenced without a check, so a new one must be a valid prefix.
const std::vector<mf::IpNet>& nonPublicNets() {
  static const std::vector<mf::IpNet> nets = [] {
    std::vector<mf::IpNet> out;
    for (const char* n : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
                          "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128", "100::/64",
                          "2001:2::/48", "2001:db8::/32", "fc00::/7", "fe80::/10", "ff00::/8"}) {
      out.push_back(*mf::IpNet::parse(n));
    }
    return out;
  }();
  return nets;
}

}  // namespace

bool isPublicAddr(const mf::Multiaddr& a) {
  auto ip = mf::leadingIp(a);
  if (!ip) return true;
  auto u = ip->unmapped();
  for (const auto& n : nonPublicNets()) {
    if (n.contains(u)) return false;
  }
  return true;
}

std::shared_ptr<DualDht> DualDht::create(mf::PeerId self, const Options& opts,
                                         const std::function<std::shared_ptr<Network>(const std::string&)>& makeNetwork,
                                         asio::any_io_executor ex, std::optional<ModeOpt> lanMode) {
  Options wanOpts = opts;
  // One public address is enough, so a peer with both kinds passes both filters. A peer without
  // addresses passes neither, because any_of over an empty list is false.
  wanOpts.peerFilter = [](const std::vector<mf::Multiaddr>& addrs) {
    return std::any_of(addrs.begin(), addrs.end(), [](const auto& a) { return isPublicAddr(a); });
  };
  Options lanOpts = opts;
  // Changes the protocol id as well: "/ipfs" becomes "/ipfs/lan", which gives
  // "/ipfs/lan/kad/1.0.0" and keeps the two networks apart.
  lanOpts.protocolPrefix = opts.protocolPrefix + "/lan";
  if (lanMode) lanOpts.mode = *lanMode;
  lanOpts.peerFilter = [](const std::vector<mf::Multiaddr>& addrs) {
    return std::any_of(addrs.begin(), addrs.end(), [](const auto& a) { return !isPublicAddr(a); });
  };
  // The WAN network is requested before the LAN one. HostDualDht::create relies on this order when
  // it binds its networks.
  auto wan = Dht::create(self, wanOpts, makeNetwork(wanOpts.protocolId()), ex);
  auto lan = Dht::create(self, lanOpts, makeNetwork(lanOpts.protocolId()), ex);
  return std::shared_ptr<DualDht>(new DualDht(std::move(wan), std::move(lan)));
}

void DualDht::start() {
  wan_->start();
  lan_->start();
}

void DualDht::close() {
  wan_->close();
  lan_->close();
}

void DualDht::setReachability(int reachability) {
  wan_->setReachability(reachability);
  lan_->setReachability(reachability);
}

Result<void> DualDht::PutValue(const base::Context& ctx, const std::string& key, const Bytes& value) {
  // The lambda borrows ctx, key and value by reference, so the future must be waited for before
  // this method returns.
  auto lan = std::async(std::launch::async, [&] { return lan_->PutValue(ctx, key, value); });
  auto w = wan_->PutValue(ctx, key, value);
  auto l = lan.get();
  // One stored copy counts as success. If both fail, the caller sees the WAN error.
  if (w || l) return base::ok();
  return w;
}

Result<Bytes> DualDht::GetValue(const base::Context& ctx, const std::string& key) {
  auto lan = std::async(std::launch::async, [&] { return lan_->GetValue(ctx, key); });
  auto w = wan_->GetValue(ctx, key);
  auto l = lan.get();
  // Also covers the case where both fail, and then the LAN error is returned.
  if (!w) return l;
  if (!l) return w;
  // Index 0 stands for the WAN value and 1 for the LAN value, so a result of 1 returns *l.
  auto best = wan_->options().validator->Select(key, {*w, *l});
  if (!best) return std::unexpected(best.error());
  return *best == 0 ? *w : *l;
}

Result<void> DualDht::Provide(const base::Context& ctx, const mf::Cid& cid, bool announce) {
  auto lan = std::async(std::launch::async, [&] { return lan_->Provide(ctx, cid, announce); });
  auto w = wan_->Provide(ctx, cid, announce);
  auto l = lan.get();
  if (w || l) return base::ok();
  return w;
}

std::shared_ptr<ProviderStream> DualDht::FindProvidersAsync(const base::Context& ctx, const mf::Cid& cid, size_t limit) {
  auto out = std::make_shared<ProviderStream>();
  // The caller still gets a stream, already finished and empty, and no search starts.
  if (ctx.done()) {
    out->finish();
    return out;
  }
  // Both searches feed one stream: each provider once, at most `limit` in all.
  struct Merge {
    std::mutex mu;
    std::set<mf::PeerId> seen;  // guarded by mu
    size_t count = 0;           // guarded by mu
    int running = 2;            // guarded by mu
  };
  auto m = std::make_shared<Merge>();
  // Returning false tells a search to stop. With a limit of 2, A from the WAN counts 1, A again
  // from the LAN is skipped with true, and B counts 2 and returns false. The lock makes check,
  // insert and push one step for both searches.
  auto sink = [m, out, limit](PeerInfo p) {
    std::lock_guard l(m->mu);
    if (limit && m->count >= limit) return false;
    if (!m->seen.insert(p.id).second) return true;
    m->count++;
    out->push(std::move(p));
    return !(limit && m->count >= limit);
  };
  // Captured by the done callbacks, so the registration made below lives at least as long as they
  // do.
  auto reg = std::make_shared<base::DoneRegistration>();
  auto done = [m, out, reg] {
    std::lock_guard l(m->mu);
    // The search that ends last finishes the stream; finishing at the first would cut off the
    // other.
    if (--m->running == 0) out->finish();
  };
  auto cw = wan_->startFindProviders(cid, limit, sink, done);
  auto cl = lan_->startFindProviders(cid, limit, sink, done);
  auto cancel = [cw, cl] {
    cw();
    cl();
  };
  // The reader of the stream and the context share one cancel function, and either stops both
  // searches.
  out->setCancel(cancel);
  *reg = ctx.onDone(cancel);
  return out;
}

Result<PeerInfo> DualDht::FindPeer(const base::Context& ctx, const mf::PeerId& peer) {
  auto w = wan_->FindPeer(ctx, peer);
  if (w) return w;
  // Reached when the WAN lookup fails, so an error seen by the caller is the LAN one.
  return lan_->FindPeer(ctx, peer);
}

}  // namespace kad
