// The RPC layer on a libp2p host: the client's streams come from Host::newStream, the server
// takes the host's streams of its protocol. Limited (relayed) connections are used by a call
// only when it allows them; the host gives no way to open a new direct connection on demand, so
// such a call fails when every connection to the peer is limited.
#pragma once

#include <memory>
#include <string>

#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/rpc.h"

namespace p2prpc {

inline const Error ErrLimitedConnection = Error::sentinel("rpc: only a limited connection to the peer");

class HostStreamOpener final : public StreamOpener {
 public:
  explicit HostStreamOpener(std::shared_ptr<p2p::Host> host) : host_(std::move(host)) {}
  Result<std::unique_ptr<ByteStream>> open(const base::Context& ctx, const mf::PeerId& peer, const std::string& protocol,
                                           bool allowLimited) override;

 private:
  std::shared_ptr<p2p::Host> host_;
};

// A host stream in the blocking form.
std::unique_ptr<ByteStream> wrapStream(std::shared_ptr<p2p::Stream> s);

// Routes the host's streams of `protocol` to `server` (which must outlive the handler: remove
// it with host->removeStreamHandler(protocol) or close the host first).
void serveOn(p2p::Host& host, const std::string& protocol, Server& server);

}  // namespace p2prpc
