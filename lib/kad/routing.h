// What the agent's threads ask of a DHT, single or dual: records, providers and peers, each call
// taking a Context whose cancellation or deadline ends it. Implementations are thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/kad/message.h"
#include "lib/multiformats/cid.h"

namespace kad {

inline const Error ErrNotFound = Error::sentinel("routing: not found");

// Providers as a search finds them. The producer pushes and finally finishes; readers take them in
// order. Thread-safe.
class ProviderStream {
 public:
  // The next provider; nothing once the search has ended (or `ctx` is done) and all were taken.
  std::optional<PeerInfo> next(const base::Context& ctx);
  // Everything until the end of the search.
  std::vector<PeerInfo> collect(const base::Context& ctx);
  // Ends the search early; later next() calls drain what arrived and then return nothing.
  void cancel();

  // Producer side.
  void push(PeerInfo p);
  void finish();
  void setCancel(std::function<void()> fn);
  bool finished() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PeerInfo> queue_;     // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::function<void()> cancel_;   // guarded by mu_
};

class Routing {
 public:
  virtual ~Routing() = default;
  // Validates `value`, stores it locally and on the closest peers. Fails when the validator
  // refuses it or prefers the value already held for `key`.
  virtual Result<void> PutValue(const base::Context& ctx, const std::string& key, const Bytes& value) = 0;
  // The best valid value found for `key` before `ctx`'s deadline; ErrNotFound when there is none.
  virtual Result<Bytes> GetValue(const base::Context& ctx, const std::string& key) = 0;
  // Records us as a provider of `cid`, locally and (with `announce`) on the closest peers.
  virtual Result<void> Provide(const base::Context& ctx, const mf::Cid& cid, bool announce = true) = 0;
  // Streams the providers of `cid`, at most `limit` of them (0: no limit). The search runs until
  // it ends, the limit is reached, `ctx` is done or the stream is cancelled.
  virtual std::shared_ptr<ProviderStream> FindProvidersAsync(const base::Context& ctx, const mf::Cid& cid,
                                                             size_t limit) = 0;
  // The addresses of `peer`, from the closest peers to it.
  virtual Result<PeerInfo> FindPeer(const base::Context& ctx, const mf::PeerId& peer) = 0;
};

}  // namespace kad
