#include "lib/p2prpc/admission.h"

#include <vector>

#include "lib/multiformats/ipnet.h"

namespace p2prpc {

struct Admission::State {
  explicit State(AdmissionLimits l) : limits(l) {}
  struct Entry {
    mf::PeerId peer;
    std::string address;
    bool privileged = false;
    bool fresh = true;
    std::function<void()> evict;
  };
  const AdmissionLimits limits;
  mutable std::mutex mu;
  uint64_t nextId = 1;                       // guarded by mu
  std::map<uint64_t, Entry> entries;         // guarded by mu; ids grow with admission time
  std::map<mf::PeerId, size_t> byPeer, freshByPeer;            // guarded by mu
  std::map<std::string, size_t> byAddress, freshByAddress;     // guarded by mu; unprivileged only
  size_t fresh = 0, evicted = 0, refused = 0;  // guarded by mu; fresh: unprivileged new streams

  static void dec(auto& map, const auto& key) {
    auto it = map.find(key);
    if (it != map.end() && --it->second == 0) map.erase(it);
  }
  static size_t count(const auto& map, const auto& key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
  }
  // Takes `e` out of the new streams' counts; lock held.
  void unfresh(Entry& e) {
    if (!e.fresh) return;
    e.fresh = false;
    dec(freshByPeer, e.peer);
    if (e.privileged) return;
    fresh--;
    dec(freshByAddress, e.address);
  }
  // Forgets entry `id`; lock held.
  void remove(std::map<uint64_t, Entry>::iterator it) {
    Entry& e = it->second;
    unfresh(e);
    dec(byPeer, e.peer);
    if (!e.privileged) dec(byAddress, e.address);
    entries.erase(it);
  }
};

std::string addressKey(const mf::Multiaddr& remote) {
  auto ip = mf::leadingIp(remote);
  if (!ip) return "";
  auto a = ip->unmapped();
  if (!a.v6) return a.toString();
  auto net = mf::IpNet::make(a, 64);
  return net ? net->toString() : a.toString();
}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Admission::Ticket::prove() {
  if (!s_ || id_ == 0) return;
  std::lock_guard lock(s_->mu);
  auto it = s_->entries.find(id_);
  if (it == s_->entries.end()) return;
  s_->unfresh(it->second);
  it->second.evict = nullptr;
}

void Admission::Ticket::release() {
  if (!s_ || id_ == 0) return;
  std::function<void()> drop;  // destroyed outside the lock
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->entries.find(id_);
    if (it != s_->entries.end()) {
      drop = std::move(it->second.evict);
      s_->remove(it);
    }
  }
  id_ = 0;
  s_.reset();
}

Admission::Admission(AdmissionLimits limits) : s_(std::make_shared<State>(limits)) {}

const AdmissionLimits& Admission::limits() const { return s_->limits; }

Admission::Counts Admission::counts() const {
  std::lock_guard lock(s_->mu);
  return {s_->entries.size(), s_->fresh, s_->evicted, s_->refused};
}

Admission::Ticket Admission::admit(const mf::PeerId& peer, const std::string& address, bool privileged,
                                   std::function<void()> evict) {
  State& s = *s_;
  const AdmissionLimits& l = s.limits;
  std::function<void()> victim;
  uint64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    auto refuse = [&] {
      s.refused++;
      return Ticket();
    };
    if (State::count(s.byPeer, peer) >= l.perPeer) return refuse();
    if (privileged) {
      if (s.entries.size() >= l.total) return refuse();
    } else {
      const size_t open = l.total > l.reserved ? l.total - l.reserved : 0;
      size_t unprivileged = 0;
      for (const auto& [k, n] : s.byAddress) unprivileged += n;
      if (unprivileged >= open || s.entries.size() >= l.total) return refuse();
      if (State::count(s.byAddress, address) >= l.perAddress) return refuse();
      if (State::count(s.freshByPeer, peer) >= l.newPerPeer) return refuse();
      const size_t mine = State::count(s.freshByAddress, address);
      if (mine >= l.newPerAddress) return refuse();
      if (s.fresh >= l.newTotal) {
        // Push out the oldest new stream of the address that holds the most of them, unless the
        // newcomer's address holds as many.
        std::string heaviest;
        size_t most = 0;
        for (const auto& [a, n] : s.freshByAddress) {
          if (n > most) {
            most = n;
            heaviest = a;
          }
        }
        if (heaviest == address || most <= mine + 1) return refuse();
        auto it = s.entries.begin();
        for (; it != s.entries.end(); ++it) {
          if (it->second.fresh && !it->second.privileged && it->second.address == heaviest) break;
        }
        if (it == s.entries.end()) return refuse();
        victim = std::move(it->second.evict);
        s.remove(it);
        s.evicted++;
      }
    }
    id = s.nextId++;
    s.entries.emplace(id, State::Entry{peer, address, privileged, true, std::move(evict)});
    s.byPeer[peer]++;
    s.freshByPeer[peer]++;
    if (!privileged) {
      s.fresh++;
      s.byAddress[address]++;
      s.freshByAddress[address]++;
    }
  }
  if (victim) victim();
  return Ticket(s_, id);
}

}  // namespace p2prpc
