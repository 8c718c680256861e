// The storage RPC service "StorageService" on "/tolm/storage/control" (MessagePack messages):
// its receiving side on the control-plane host and the metrics request of the client side. The
// block methods ("Heal", "ProxyBlock", "PutBlock") and "ReceiveStorageRequestResponses" join
// storageServiceMethods() with the block intake and the storage requests.
//
// Every incoming call runs on a thread of the RPC server; the methods guard their own state.
// Any peer may call: the bytes that calls read (header and argument, held until the call ends)
// are bounded for each peer and in all by a CallBudget, and a read that would go over fails the
// call, so that no peer can tie up the node's memory with calls it never finishes. The calls
// themselves are admitted by storageRpcServerOptions(): bounded per peer, per source address and,
// until their argument has arrived, among new calls (whose header must come within 10 s and whose
// argument must keep coming), with room kept for the configured super nodes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/rpc.h"
#include "src/p2p/directory.h"

namespace tolm::p2p {

inline constexpr std::string_view kStorageRpcProtocol = "/tolm/storage/control";
inline constexpr std::string_view kStorageServiceName = "StorageService";

// The methods of "StorageService" served by this agent; "ReceiveTolmAgentMetrics" answers with a
// copy of `directory` (empty on every class but super) and never fails.
std::map<std::string, p2prpc::Method> storageServiceMethods(const NetworkDirectory& directory);

inline constexpr size_t kMaxCallBytesPerPeer = size_t(256) << 20;
inline constexpr size_t kMaxCallBytes = size_t(768) << 20;
inline const base::Error ErrCallBudgetExceeded = base::Error::sentinel("rpc: too many bytes held by calls");

// Bytes held by running calls, for each peer and in all. Thread-safe.
class CallBudget {
 public:
  CallBudget(size_t perPeer = kMaxCallBytesPerPeer, size_t total = kMaxCallBytes) : perPeer_(perPeer), total_(total) {}
  // What a refused take found: the peer's calls' bytes and all calls' bytes, and the bounds.
  struct Refusal {
    size_t peerHeld, held, perPeer, total;
  };
  // Takes `bytes` for `peer` unless that goes over either bound (then says why).
  std::optional<Refusal> tryTake(const mf::PeerId& peer, size_t bytes);
  void give(const mf::PeerId& peer, size_t bytes);
  size_t held() const;

 private:
  const size_t perPeer_, total_;
  mutable std::mutex mu_;
  size_t held_ = 0;                      // guarded by mu_
  std::map<mf::PeerId, size_t> byPeer_;  // guarded by mu_
};

// A call's stream whose reads count in `budget` until the stream is dropped; a read that goes over
// fails with ErrCallBudgetExceeded and resets the stream.
std::unique_ptr<p2prpc::ByteStream> budgetedStream(std::unique_ptr<p2prpc::ByteStream> stream, std::shared_ptr<CallBudget> budget);

// The storage RPC server's bounds; `superNodes` (base58 peer ids) are the privileged callers.
// The resource manager's stream limits of "/tolm/storage/control" (boundBlockProtocols, host.cpp)
// are the same per peer and in all, so that its scopes never refuse what the server admits.
inline constexpr size_t kStorageRpcCalls = 256;
inline constexpr size_t kStorageRpcCallsPerPeer = 32;
// The calls of one peer admitted before their argument has arrived.
inline constexpr size_t kStorageRpcNewCallsPerPeer = 8;
p2prpc::ServerOptions storageRpcServerOptions(const std::vector<std::string>& superNodes);

// The client of "/tolm/storage/control" on `host`: every operation of the agent calls through it,
// and its calls to one peer take turns so that no more of them await their answer at once than
// the peer admits as new calls of one caller (kStorageRpcNewCallsPerPeer); the others wait for
// a turn within their own deadlines instead of being reset.
std::shared_ptr<p2prpc::Client> storageRpcClient(std::shared_ptr<::p2p::Host> host);

// Registers "StorageService" on `server` and routes the host's "/tolm/storage/control" streams to
// it, each counted in one budget. `server` must outlive the host's handler (close the host first).
base::Result<void> SetupStorageRpcServer(::p2p::Host& host, p2prpc::Server& server, const NetworkDirectory& directory);

// Asks `peer` for its network directory ("ReceiveTolmAgentMetrics"), over a relayed connection
// if need be. A failure is logged, with the control plane's resource report, and returned.
base::Result<std::map<std::string, TolmAgentMetrics>> RequestTolmAgentMetrics(const base::Context& ctx,
                                                                              const p2prpc::Client& client,
                                                                              const mf::PeerId& peer);

}  // namespace tolm::p2p
