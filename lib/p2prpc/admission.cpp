#include "lib/p2prpc/admission.h"

#include <vector>

#include "lib/multiformats/ipnet.h"

namespace p2prpc {

using Clock = std::chrono::steady_clock;

struct Admission::State {
  explicit State(AdmissionLimits l) : limits(l) {}
  struct Entry {
    mf::PeerId peer;
    std::string address;
    bool privileged = false;
    bool fresh = true;
    std::function<void()> evict;
    // Data carried: in the window that began at windowStart, and in the one before it.
    Clock::time_point windowStart;
    size_t windowBytes = 0, lastWindowBytes = 0;
  };
  const AdmissionLimits limits;
  mutable std::mutex mu;
  uint64_t nextId = 1;                       // guarded by mu
  std::map<uint64_t, Entry> entries;         // guarded by mu; ids grow with admission time
  std::map<mf::PeerId, size_t> byPeer, freshByPeer;            // guarded by mu
  std::map<std::string, size_t> byAddress, freshByAddress;     // guarded by mu; unprivileged only
  size_t fresh = 0, evicted = 0, refused = 0, reclaimed = 0;  // guarded by mu; fresh: unprivileged new streams
  // Changes whenever a stream is admitted or forgotten. An address whose newcomer found nothing to
  // take back is refused again at once while nothing changed (for at most kNoRoomFor): strangers
  // retrying against a full room cost no walk over every stream. Guarded by mu.
  uint64_t generation = 0;
  std::map<std::string, std::pair<uint64_t, Clock::time_point>> noRoom;
  static constexpr std::chrono::milliseconds kNoRoomFor{250};

  // Moves e's windows on to `now`; lock held.
  void roll(Entry& e, Clock::time_point now) const {
    if (now - e.windowStart < limits.usefulWindow) return;
    e.lastWindowBytes = now - e.windowStart < 2 * limits.usefulWindow ? e.windowBytes : 0;
    e.windowBytes = 0;
    e.windowStart = now;
  }
  // What e carried lately (in the last one to two windows); lock held.
  size_t recent(Entry& e, Clock::time_point now) const {
    roll(e, now);
    return e.windowBytes + e.lastWindowBytes;
  }
  // Whether e is proven and carries data at a useful rate; lock held.
  bool useful(Entry& e, Clock::time_point now) const {
    return !e.fresh && (limits.usefulBytes == 0 || recent(e, now) >= limits.usefulBytes);
  }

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
  // The unprivileged stream to push out for a newcomer from `address`, among those that `pick`
  // accepts: of the address holding the most of them, the oldest (`byLeastData` false) or the one
  // that carried the least lately; none when the newcomer's address holds as many. Lock held.
  template <typename Pick>
  std::map<uint64_t, Entry>::iterator chooseVictim(const std::string& address, bool byLeastData, Clock::time_point now,
                                                   Pick pick) {
    std::map<std::string, size_t> held;
    for (auto& [id, e] : entries) {
      if (!e.privileged && pick(e)) held[e.address]++;
    }
    std::string heaviest;
    size_t most = 0;
    for (const auto& [a, n] : held) {
      if (n > most) {
        most = n;
        heaviest = a;
      }
    }
    const size_t mine = count(held, address);
    if (most == 0 || heaviest == address || most <= mine + 1) return entries.end();
    auto victim = entries.end();
    size_t least = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      auto& e = it->second;
      if (e.privileged || e.address != heaviest || !pick(e)) continue;
      if (!byLeastData) return it;  // ids grow with admission time: the oldest
      const size_t r = recent(e, now);
      if (victim == entries.end() || r < least) {
        victim = it;
        least = r;
      }
    }
    return victim;
  }
  // Forgets entry `id`; lock held.
  void remove(std::map<uint64_t, Entry>::iterator it) {
    Entry& e = it->second;
    unfresh(e);
    dec(byPeer, e.peer);
    if (!e.privileged) dec(byAddress, e.address);
    entries.erase(it);
    generation++;
  }
};

std::string addressKey(const mf::Multiaddr& remote) { return mf::sourceAddressKey(remote); }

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
}

void Admission::Ticket::carried(size_t bytes) {
  if (!s_ || id_ == 0) return;
  std::lock_guard lock(s_->mu);
  auto it = s_->entries.find(id_);
  if (it == s_->entries.end()) return;
  s_->roll(it->second, Clock::now());
  it->second.windowBytes += bytes;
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
  return {s_->entries.size(), s_->fresh, s_->evicted, s_->refused, s_->reclaimed};
}

Admission::Ticket Admission::admit(const mf::PeerId& peer, const std::string& address, bool privileged,
                                   std::function<void()> evict) {
  State& s = *s_;
  const AdmissionLimits& l = s.limits;
  // Streams pushed out are reset once the lock is let go, whether or not the newcomer got in.
  struct Victims {
    std::vector<std::function<void()>> v;
    ~Victims() {
      for (auto& f : v) {
        if (f) f();
      }
    }
  } victims;
  uint64_t id = 0;
  const auto now = Clock::now();
  {
    std::lock_guard lock(s.mu);
    auto refuse = [&] {
      s.refused++;
      return Ticket();
    };
    auto pushOut = [&](std::map<uint64_t, State::Entry>::iterator it) {
      victims.v.push_back(std::move(it->second.evict));
      s.remove(it);
      s.evicted++;
    };
    if (State::count(s.byPeer, peer) >= l.perPeer) return refuse();
    if (privileged) {
      if (s.entries.size() >= l.total) return refuse();
    } else {
      const size_t open = l.total > l.reserved ? l.total - l.reserved : 0;
      if (State::count(s.byAddress, address) >= l.perAddress) return refuse();
      if (State::count(s.freshByPeer, peer) >= l.newPerPeer) return refuse();
      if (State::count(s.freshByAddress, address) >= l.newPerAddress) return refuse();
      size_t unprivileged = 0;
      for (const auto& [k, n] : s.byAddress) unprivileged += n;
      if (unprivileged >= open || s.entries.size() >= l.total) {
        // All the room is held: take a stream back, first among those that carry no data at a
        // useful rate, then among all.
        if (auto seen = s.noRoom.find(address);
            seen != s.noRoom.end() && seen->second.first == s.generation && now - seen->second.second < State::kNoRoomFor) {
          return refuse();
        }
        auto it = s.chooseVictim(address, true, now, [&](State::Entry& e) { return !s.useful(e, now); });
        if (it == s.entries.end()) it = s.chooseVictim(address, true, now, [](State::Entry&) { return true; });
        if (it == s.entries.end()) {
          if (s.noRoom.size() >= 256) s.noRoom.clear();
          s.noRoom[address] = {s.generation, now};
          return refuse();
        }
        pushOut(it);
        s.reclaimed++;
      }
      if (s.fresh >= l.newTotal) {
        // Push out the oldest new stream of the address that holds the most of them, unless the
        // newcomer's address holds as many.
        auto it = s.chooseVictim(address, false, now, [](State::Entry& e) { return e.fresh; });
        if (it == s.entries.end()) return refuse();
        pushOut(it);
      }
    }
    id = s.nextId++;
    s.entries.emplace(id, State::Entry{peer, address, privileged, true, std::move(evict), now});
    s.generation++;
    s.byPeer[peer]++;
    s.freshByPeer[peer]++;
    if (!privileged) {
      s.fresh++;
      s.byAddress[address]++;
      s.freshByAddress[address]++;
    }
  }
  return Ticket(s_, id);
}

}  // namespace p2prpc
