// Admission of inbound streams that any peer may open: identities cost nothing and a few
// addresses are cheap, so every bound here is held per peer, per source address and in all.
//
// A stream is "new" from its admission until its holder calls Ticket::prove() (the stream
// delivered a whole request: an upload frame, an RPC call's argument). New streams have bounds of
// their own, well below the bounds of all streams, so that streams which never send anything can
// never take the room of those that do. When the new streams fill their bound in all, the oldest
// new stream of the address holding the most of them is pushed out (its evict callback runs)
// to make room, unless the newcomer's own address holds as many: strangers churning idle streams
// from several addresses then cannot lock an honest newcomer out, which proves itself at its
// first request.
//
// When all the room is taken, it is taken back in the same way: from the address that holds the
// most streams, the stream that carried the least data lately (the oldest among equals), unless
// the newcomer's address holds as many. Streams that do not carry data at a useful rate (at least
// usefulBytes within the last usefulWindow, counted by Ticket::carried) go first: a proven stream
// stays proven for this choice only while it carries data, so a few addresses that keep streams
// open with a trickle of tiny requests can never lock out an honest newcomer.
//
// Privileged peers (the configured super nodes) pass the per-address and new-stream bounds and
// may use `reserved`, the part of `total` that no other peer can take.
//
// An address is the text of the stream's source IP (an IPv6 address by its /64 prefix); streams
// without one (in-memory pipes) share the address "".
//
// Thread-safety: Admission and its tickets may be used from any thread; evict callbacks run
// without the lock held, on the thread that admitted the newcomer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peer_id.h"

namespace p2prpc {

struct AdmissionLimits {
  size_t total = 256;
  size_t perPeer = 16;
  size_t perAddress = 64;
  size_t reserved = 32;  // of total, for privileged peers only
  size_t newTotal = 64;
  size_t newPerPeer = 4;
  size_t newPerAddress = 16;
  // A proven stream carries data at a useful rate while it carried at least usefulBytes within
  // the last usefulWindow (0: every proven stream does).
  size_t usefulBytes = 0;
  std::chrono::milliseconds usefulWindow{std::chrono::seconds(30)};
};

// The address key of a connection's remote multiaddress (see above).
std::string addressKey(const mf::Multiaddr& remote);

class Admission {
  struct State;

 public:
  // One admitted stream; it counts until destroyed or evicted.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }
    // The stream delivered a request: it no longer counts among the new streams.
    void prove();
    // The stream carried `bytes` of data (requests that were taken).
    void carried(size_t bytes);
    void release();
    explicit operator bool() const { return id_ != 0; }

   private:
    friend class Admission;
    Ticket(std::shared_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    std::shared_ptr<State> s_;
    uint64_t id_ = 0;
  };

  struct Counts {
    size_t total = 0, fresh = 0, evicted = 0, refused = 0;
    size_t reclaimed = 0;  // of evicted: taken back when all the room was held
  };

  explicit Admission(AdmissionLimits limits);
  // A ticket for a new stream of `peer` from `address`, or an empty one when a bound is reached
  // and nothing may be pushed out. `evict` resets the stream; it may run later, from another
  // admission, until the ticket is released (once proven, only when all the room is taken).
  Ticket admit(const mf::PeerId& peer, const std::string& address, bool privileged, std::function<void()> evict);
  Counts counts() const;
  const AdmissionLimits& limits() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace p2prpc
