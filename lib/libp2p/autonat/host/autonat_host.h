// AutoNAT v1 on the libp2p host. The service answers "/libp2p/autonat/1.0.0" requests, dialling
// back from a separate dialer host of its own (a fresh connection under another identity, so an
// existing connection to the asker never counts as a successful dial). The client asks a peer to
// dial it back, feeds the answer to its Reachability and raises EvtLocalReachabilityChanged on the
// host's event bus at each change.
//
// Each request is served on a thread owned by this object; close() (or the destructor) closes the
// dialer host and joins the threads. The handler stays registered but refuses new requests
// (removing it would announce a protocol change to every peer while the host shuts down).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/libp2p/autonat/autonat.h"
#include "lib/libp2p/host/host.h"

namespace p2p::autonat {

class AutoNATHost {
 public:
  struct Options {
    bool service = true;
    ServiceOptions serviceOptions;
  };
  AutoNATHost(std::shared_ptr<Host> host, Options opts);
  ~AutoNATHost();
  void close();

  // Asks `server` to dial us back at our announced addresses; records the answer.
  base::Result<ProbeResult> probe(const base::Context& ctx, const mf::PeerId& server);
  Reachability& reachability() { return reach_; }

 private:
  void spawn(std::function<void(const base::Context&)> fn);
  struct Gate {
    std::mutex mu;
    AutoNATHost* self = nullptr;  // GUARDED_BY(mu); null once closed
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  std::shared_ptr<Host> host_;
  Options opts_;
  std::shared_ptr<Host> dialer_;
  std::unique_ptr<AutoNATService> svc_;
  Reachability reach_;
  base::CancelScope scope_{base::Context::background()};
  std::mutex mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> threads_;  // GUARDED_BY(mu_)
  bool closed_ = false;        // GUARDED_BY(mu_)
};

}  // namespace p2p::autonat
