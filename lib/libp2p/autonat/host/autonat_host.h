// AutoNAT v1 on the libp2p host. The service answers "/libp2p/autonat/1.0.0" requests, dialling
// back from a separate dialer host of its own (a fresh connection under another identity, so an
// existing connection to the asker never counts as a successful dial). The client asks a peer to
// dial it back, feeds the answer to its Reachability and raises EvtLocalReachabilityChanged on the
// host's event bus at each change.
//
// With `client` set, a probing loop runs: after the boot delay, each round asks up to
// `peersPerRound` connected peers (direct connections only) whose identify lists the protocol,
// in random order; the next round follows after the retry interval while the reachability is
// unknown and after the refresh interval once it is known. The reachability changes only after
// `threshold` agreeing answers of distinct peers (see Reachability).
//
// Identify's observed addresses feed a NatTypeDetector, which raises EvtNATDeviceTypeChanged.
//
// Each request and the loop run on threads owned by this object; close() (or the destructor)
// stops them, closes the dialer host and joins the threads. The handler stays registered but refuses new requests
// (removing it would announce a protocol change to every peer while the host shuts down).
#pragma once

#include <chrono>
#include <memory>

#include "lib/base/workers.h"
#include "lib/libp2p/autonat/autonat.h"
#include "lib/libp2p/autonat/nattype.h"
#include "lib/libp2p/host/host.h"

namespace p2p::autonat {

class AutoNATHost {
 public:
  struct ClientOptions {
    std::chrono::milliseconds bootDelay{std::chrono::seconds(15)};
    std::chrono::milliseconds retryInterval{std::chrono::seconds(90)};  // while unknown
    std::chrono::milliseconds refreshInterval{std::chrono::minutes(15)};
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    size_t peersPerRound = 4;
  };
  struct Options {
    bool service = true;
    ServiceOptions serviceOptions;
    bool client = false;  // run the probing loop
    ClientOptions clientOptions;
    // Agreeing answers of distinct peers needed to change the reachability.
    size_t threshold = 4;
  };
  AutoNATHost(std::shared_ptr<Host> host, Options opts);
  ~AutoNATHost();
  void close();

  // Asks `server` to dial us back at our announced addresses; records the answer.
  base::Result<ProbeResult> probe(const base::Context& ctx, const mf::PeerId& server);
  // One round of the loop: asks the candidate peers in turn; gives how many answered.
  size_t probeRound(const base::Context& ctx);
  Reachability& reachability() { return reach_; }

 private:
  void clientLoop(const base::Context& ctx);
  void watchObservedAddrs();

  std::shared_ptr<Host> host_;
  Options opts_;
  std::shared_ptr<Host> dialer_;
  std::unique_ptr<AutoNATService> svc_;
  Reachability reach_;
  // Fed by identify's observed addresses; raises the NAT device type event.
  NatTypeDetector nat_;
  // Jobs of stream handlers that may outlive this object: none starts once it is closed.
  std::shared_ptr<base::Workers> workers_ = std::make_shared<base::Workers>();
};

}  // namespace p2p::autonat
