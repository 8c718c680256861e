// Circuit relay v2 on the libp2p host: the hop service (when enabled) and the client transport.
// The client reserves slots on relays, accepts relayed connections on its stop handler, and dials
// "<relay addr>/p2p/<relay>/p2p-circuit/p2p/<target>"; relayed connections are secured and
// multiplexed like direct ones and registered as transient (limited).
//
// Each hop or stop exchange runs on a thread of its own, owned by this object, once its request
// has begun to arrive (a stream waiting for it holds no thread): the protocol code blocks, and
// the host's threads must not. close() (or the destructor) closes the relayed
// connections, ends the open circuits and joins the threads; the handlers stay registered but
// refuse new streams (removing them would announce a protocol change to every peer while the host
// shuts down).
#pragma once

#include <memory>

#include "lib/base/workers.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/relay/protocol.h"

namespace p2p::relay {

// The blocking face of a host stream as the relay's protocol code uses it.
class HostStream : public pbwire::BlockingStream {
 public:
  explicit HostStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override;
  base::Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) override;
  base::Result<void> closeWrite(const base::Context& ctx) override;
  void reset() override { s_->reset(); }
  const std::shared_ptr<Stream>& stream() const { return s_; }

 private:
  std::shared_ptr<Stream> s_;
};

class RelayHost {
 public:
  struct Options {
    bool service = false;  // serve the hop protocol
    Resources resources;
    bool client = true;  // accept relayed connections (stop protocol)
  };
  RelayHost(std::shared_ptr<Host> host, Options opts);
  ~RelayHost();
  void close();

  // Reserves a slot on `relay` (connecting at `addrs` first when needed).
  base::Result<ReservationResult> reserve(const base::Context& ctx, const mf::PeerId& relay,
                                          const std::vector<mf::Multiaddr> addrs = {});
  // Connects to the target of a relayed address through its relay.
  base::Result<std::shared_ptr<Connection>> dial(const base::Context& ctx, const mf::Multiaddr& circuit);
  RelayService* service() { return svc_.get(); }

 private:
  base::Result<std::shared_ptr<Connection>> upgradeRelayed(std::shared_ptr<Stream> s, Direction dir,
                                                           const mf::PeerId& remote);

  std::shared_ptr<Host> host_;
  Options opts_;
  std::shared_ptr<RelayService> svc_;
  // Jobs of stream handlers that may outlive this object: none starts once it is closed.
  std::shared_ptr<base::Workers> workers_ = std::make_shared<base::Workers>();
};

}  // namespace p2p::relay
