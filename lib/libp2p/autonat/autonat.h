// AutoNAT v1 ("/libp2p/autonat/1.0.0"): a host asks peers to dial it back at its addresses and
// learns from their answers whether it is reachable from outside.
//  - Message: the one protobuf message of the protocol (DIAL and DIAL_RESPONSE).
//  - AutoNATService: answers DIAL requests by dialling the asker back, only at addresses with the
//    IP the asker's connection comes from (so it cannot be used to make us dial third parties),
//    never at relayed or private addresses, within a per-minute budget overall and per peer.
//  - probe: the client's side of one request.
//  - Reachability: turns the answers into the host's reachability (0 unknown, 1 public,
//    2 private) with a confidence of up to 3 agreeing answers, and reports each change. The
//    reachability changes only after `threshold` disagreeing answers in a row from distinct peers,
//    and only once they have spent the confidence of the current one.
// Thread-safety: the service and Reachability may be used from any thread (internal lock);
// probe uses only the stream it is given.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <algorithm>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/libp2p/pbwire/stream.h"
#include "lib/multiformats/multiaddr.h"

namespace p2p::autonat {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
inline constexpr size_t kMaxMessageSize = 4096;

enum class ResponseStatus : uint32_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};

struct Message {
  enum class Type : uint32_t { Dial = 0, DialResponse = 1 };
  struct PeerInfo {
    Bytes id;  // peer id bytes
    std::vector<Bytes> addrs;
    bool operator==(const PeerInfo&) const = default;
  };
  struct DialResponse {
    std::optional<ResponseStatus> status;
    std::optional<std::string> statusText;
    Bytes addr;
    bool operator==(const DialResponse&) const = default;
  };
  std::optional<Type> type;
  std::optional<PeerInfo> dial;  // Dial { peer }
  std::optional<DialResponse> dialResponse;
  bool operator==(const Message&) const = default;
};

Bytes encode(const Message& m);
base::Result<Message> decode(std::span<const uint8_t> in);

struct ServiceOptions {
  int throttleGlobalMax = 30;  // answered requests per throttle interval
  int throttlePeerMax = 3;
  std::chrono::seconds throttleInterval{60};
  std::chrono::seconds dialTimeout{15};
  // Whether an address may be dialled back (false for private ranges the host does not dial).
  std::function<bool(const mf::Multiaddr&)> dialable;
  // Told each answer that handle() sends, with the asking peer (for logs and tools).
  std::function<void(const mf::PeerId&, const Message::DialResponse&)> onAnswer;
};

// Dials `peer` at `addrs` on a new connection; gives the address that answered.
using DialBackFn =
    std::function<base::Result<mf::Multiaddr>(const base::Context&, const mf::PeerId&, const std::vector<mf::Multiaddr>&)>;

class AutoNATService {
 public:
  AutoNATService(ServiceOptions opts, DialBackFn dialBack, base::Clock* clock = nullptr);
  // Serves one request of `peer`, whose connection comes from `remoteAddr`.
  void handle(const base::Context& ctx, pbwire::BlockingStream& s, const mf::PeerId& peer, const mf::Multiaddr& remoteAddr);
  // The answer to a request, without the stream (what handle sends).
  Message answer(const base::Context& ctx, const Message& request, const mf::PeerId& peer, const mf::Multiaddr& remoteAddr);

 private:
  bool admit(const mf::PeerId& peer);
  base::Clock& clock() { return clock_ ? *clock_ : base::clock(); }

  ServiceOptions opts_;
  DialBackFn dialBack_;
  base::Clock* clock_;
  std::mutex mu_;
  std::deque<std::chrono::system_clock::time_point> recent_;                  // GUARDED_BY(mu_)
  std::map<mf::PeerId, std::deque<std::chrono::system_clock::time_point>> perPeer_;  // GUARDED_BY(mu_)
};

struct ProbeResult {
  ResponseStatus status;
  std::string statusText;
  std::optional<mf::Multiaddr> addr;  // the address the server reached, on OK
};

// Sends a DIAL with our id and addresses on `s` and reads the answer.
base::Result<ProbeResult> probe(const base::Context& ctx, pbwire::BlockingStream& s, const mf::PeerId& self,
                                const std::vector<mf::Multiaddr>& addrs);

class Reachability {
 public:
  // Called with the new reachability on every change. `threshold` is at least 1.
  explicit Reachability(std::function<void(int)> onChange, size_t threshold = 1)
      : onChange_(std::move(onChange)), threshold_(std::max<size_t>(threshold, 1)) {}
  // Records one answer of `peer`: OK counts for public, a dial error for private; other answers
  // (refusals, bad requests) say nothing. Several answers of one peer in a run count once.
  void record(const mf::PeerId& peer, ResponseStatus status);
  // An answer of a peer not named (each counts as another peer).
  void record(ResponseStatus status);
  int current();
  int confidence();

 private:
  void add(std::optional<mf::PeerId> peer, ResponseStatus status);
  std::function<void(int)> onChange_;
  size_t threshold_;
  std::mutex mu_;
  int status_ = 0, confidence_ = 0;  // GUARDED_BY(mu_)
  // The current run of answers against status_: the status they say and who said it.
  int runStatus_ = 0;                  // GUARDED_BY(mu_)
  std::vector<mf::PeerId> runPeers_;   // GUARDED_BY(mu_)
  size_t runAnonymous_ = 0;            // GUARDED_BY(mu_)
};

}  // namespace p2p::autonat
