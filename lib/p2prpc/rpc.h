// Request/response RPC over streams, one stream per call (see framing.h for the bytes).
//
// Server: services are registered by name, each with its methods. Every incoming stream is
// served on its own thread, at most ServerOptions::maxConcurrentCalls at once; a stream beyond
// that is reset at once. With ServerOptions::admission, calls are also bounded per peer, per
// source address and among those whose argument has not arrived yet (see admission.h); a call
// becomes proven once its argument is read whole. A call's header must arrive within
// headerTimeout, and every read of its argument and every step of the writing of its reply make
// progress within stallTimeout (0: only the readTimeout of the whole, the callTimeout for the
// reply), so that streams which send nothing, or never take their reply, hold no call for long.
// A call whose header names an unknown service or method is answered with an error (ErrType::Server) and an empty reply. A method's error text reaches the caller as the
// call's error; its reply is sent in either case.
//
// Client: call() opens a stream to the peer, writes header and argument, and reads the answer
// and the reply. A remote failure is an Error whose text is exactly the server's text and whose
// cause is ErrRemote. Arguments and replies are encoded MessagePack values; the templates below
// take records with ADL functions `void toMsgpack(msgpack::Writer&, const T&)` and
// `Result<void> fromMsgpack(msgpack::Reader&, T&)`.
//
// Server and Client are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/p2prpc/admission.h"
#include "lib/p2prpc/framing.h"

namespace p2prpc {

inline const Error ErrRemote = Error::sentinel("rpc: remote error");
inline const Error ErrServerClosed = Error::sentinel("rpc: server closed");

// What a method learns about its call.
struct CallInfo {
  mf::PeerId remotePeer;
  std::string service;
  std::string method;
  std::string remoteAddress;  // the caller's address key ("": unknown)
};

// A method: decodes `arg` (one MessagePack value), does its work and writes at most one value
// into `reply` (nothing written sends nil). A returned error is sent to the caller by its text.
using Method = std::function<Result<void>(const base::Context& ctx, const CallInfo& call, std::span<const uint8_t> arg,
                                          base::msgpack::Writer& reply)>;

struct ServerOptions {
  size_t maxConcurrentCalls = 256;
  size_t maxHeaderSize = 4 * 1024;
  size_t maxMessageSize = 64 * 1024 * 1024;  // argument and reply
  std::chrono::seconds readTimeout{60};      // to receive header and argument
  std::chrono::seconds callTimeout{10 * 60}; // the whole call, reply included
  std::optional<AdmissionLimits> admission;  // none: only maxConcurrentCalls
  // Peers that pass the per-address and new-call bounds and may use the reserved calls.
  std::function<bool(const mf::PeerId&)> privileged;
  std::chrono::milliseconds headerTimeout{0};  // 0: readTimeout alone
  std::chrono::milliseconds stallTimeout{0};   // reads and reply writes; 0: the whole's bound alone
};

class Server {
 public:
  explicit Server(ServerOptions opts = {}) : opts_(std::move(opts)) {
    if (opts_.admission) admission_.emplace(*opts_.admission);
  }
  ~Server() { close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `methods` under `service`. Fails for an empty name, a name taken, or no methods.
  Result<void> registerService(const std::string& service, std::map<std::string, Method> methods);

  // Takes an incoming stream and returns at once; the call runs on a thread of its own.
  void serve(std::unique_ptr<ByteStream> s);
  // serve() in two steps, for a host that waits for the call's first bytes without a thread:
  // admit() counts the stream (an empty ticket without admission; nullopt, with the stream reset,
  // beyond the bounds), start() runs its call on a thread of its own.
  std::optional<Admission::Ticket> admit(const std::shared_ptr<ByteStream>& s);
  void start(std::shared_ptr<ByteStream> s, Admission::Ticket ticket);
  // How long an admitted stream may wait for its first bytes.
  std::chrono::milliseconds firstBytesTimeout() const;

  // Serves one call on the calling thread (what serve() runs); `ticket`, when given, is proven
  // once the argument is read.
  void serveNow(ByteStream& s, const base::Context& ctx, Admission::Ticket* ticket = nullptr);

  // Stops taking streams, cancels running calls and waits for their threads.
  void close();

  size_t activeCalls() const;
  // The admission's figures (zero without admission).
  Admission::Counts admissionCounts() const;

 private:
  std::optional<Method> find(const Header& h, Answer& answer) const;
  void reapFinished();  // joins finished threads; lock held

  ServerOptions opts_;
  std::optional<Admission> admission_;
  base::CancelScope scope_{base::Context::background()};
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Method>> services_;  // guarded by mu_
  std::map<uint64_t, std::thread> workers_;                        // guarded by mu_
  std::vector<std::thread> finished_;                              // guarded by mu_
  uint64_t nextWorker_ = 0;                                        // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
  std::condition_variable idle_;
};

struct ClientOptions {
  size_t maxHeaderSize = 4 * 1024;
  size_t maxMessageSize = 64 * 1024 * 1024;
};

struct CallOptions {
  bool allowLimited = false;  // the call may run over a limited (relayed) connection
  // A peer that stops taking the call's bytes, or reading on once its answer began, for this long
  // fails the call (0: only the context's deadline).
  std::chrono::milliseconds stallTimeout{0};
  // The answer must begin this long after the call was written (0: only the context's deadline).
  std::chrono::milliseconds answerTimeout{0};
  // The call's stream must be open this long after the call began (0: only the context's deadline).
  std::chrono::milliseconds openTimeout{0};
};

class Client {
 public:
  Client(std::shared_ptr<StreamOpener> opener, std::string protocol, ClientOptions opts = {})
      : opener_(std::move(opener)), protocol_(std::move(protocol)), opts_(opts) {}

  // `arg` is one encoded value; the reply's encoded value goes to `reply` when not null (also
  // when the call failed remotely).
  Result<void> call(const base::Context& ctx, const mf::PeerId& peer, const std::string& service,
                    const std::string& method, std::span<const uint8_t> arg, Bytes* reply,
                    CallOptions opts = {}) const;

  template <typename A, typename R>
  Result<void> call(const base::Context& ctx, const mf::PeerId& peer, const std::string& service,
                    const std::string& method, const A& arg, R& reply, CallOptions opts = {}) const {
    base::msgpack::Writer w;
    toMsgpack(w, arg);
    Bytes out;
    auto res = call(ctx, peer, service, method, w.bytes(), &out, opts);
    if (!out.empty()) {
      base::msgpack::Reader r(out);
      if (!r.readNilIf()) {
        if (auto d = fromMsgpack(r, reply); !d && res) return std::unexpected(d.error().wrap("rpc: decoding reply"));
      }
    }
    return res;
  }

  const std::string& protocol() const { return protocol_; }

 private:
  std::shared_ptr<StreamOpener> opener_;
  std::string protocol_;
  ClientOptions opts_;
};

}  // namespace p2prpc
