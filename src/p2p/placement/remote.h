// The client side of the storage RPC service and of the upload stream, as one object:
// `RemoteStorageService()` pushes blocks to peers ("PutBlock", "ProxyBlock"), asks them to heal
// blocks ("Heal"), dials them, and writes upload-stream frames.
//
// AskToInlinePin and AskToInlineProxy return (0, none) when every block was accepted, else the
// index of the failing descriptor and the error; the blocks come from the outgoing-block
// directory (AskToInlineProxy takes DAG blocks from the content node). Every call may use a
// relayed connection. A "PutBlock" or "ProxyBlock" whose stream fails before the peer answers
// (a peer refuses new calls past its bound by resetting them; p2prpc::ErrCallCut of the client's
// turn-taking opener) is made again after a pause, for up to kRefusedCallWindow; the peer's own
// error answer is returned as it is. Thread-safe; every call uses its own stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/rpc.h"
#include "src/config/addresses.h"
#include "src/p2p/upload/sender.h"

namespace tolm::p2p::placement {

using storage::CidDesc;
using PushResult = std::pair<int, std::optional<base::Error>>;

class StorageServiceInterface {
 public:
  virtual ~StorageServiceInterface() = default;
  virtual base::Result<void> AskToHeal(const std::vector<CidDesc>& descriptors, const mf::PeerId& peer) = 0;
  virtual PushResult AskToInlinePin(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                    const mf::PeerId& peer) = 0;
  virtual PushResult AskToInlineProxy(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                      const mf::PeerId& proxyPeer, const mf::PeerId& destination) = 0;
  // Dials the peer on the control-plane host.
  virtual base::Result<void> ConnectToPeer(const config::AddrInfo& peer) = 0;
  virtual upload::SendResult ProxyObjectWithStream(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                                   const mf::PeerId& proxyPeer, const mf::PeerId& destination,
                                                   p2prpc::ByteStream& stream) = 0;
  virtual upload::SendResult StreamObjects(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                           const mf::PeerId& peer, p2prpc::ByteStream& stream) = 0;
};

inline constexpr std::chrono::seconds kRefusedCallWindow{5};

struct StorageServiceOptions {
  // Each empty function reads the live control plane at the call.
  std::function<std::shared_ptr<p2prpc::Client>()> client;
  std::function<std::shared_ptr<::p2p::Host>()> host;
  std::function<std::string()> blockDir;  // the outgoing-block directory, ending in "/"
  std::function<base::Result<std::vector<uint8_t>>(const base::Context&, const std::string& cid)> getBlock;
  std::chrono::nanoseconds healTimeout{std::chrono::seconds(60)};
  std::chrono::nanoseconds dialTimeout{std::chrono::seconds(30)};
};

class StorageServiceStruct final : public StorageServiceInterface {
 public:
  explicit StorageServiceStruct(StorageServiceOptions options = {});
  base::Result<void> AskToHeal(const std::vector<CidDesc>& descriptors, const mf::PeerId& peer) override;
  PushResult AskToInlinePin(const base::Context& ctx, const std::vector<CidDesc>& descriptors, const mf::PeerId& peer) override;
  PushResult AskToInlineProxy(const base::Context& ctx, const std::vector<CidDesc>& descriptors, const mf::PeerId& proxyPeer,
                              const mf::PeerId& destination) override;
  base::Result<void> ConnectToPeer(const config::AddrInfo& peer) override;
  upload::SendResult ProxyObjectWithStream(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                           const mf::PeerId& proxyPeer, const mf::PeerId& destination,
                                           p2prpc::ByteStream& stream) override;
  upload::SendResult StreamObjects(const base::Context& ctx, const std::vector<CidDesc>& descriptors, const mf::PeerId& peer,
                                   p2prpc::ByteStream& stream) override;

 private:
  StorageServiceOptions opts_;
};

// The process-wide client side: a StorageServiceStruct on the live control plane.
StorageServiceInterface& RemoteStorageService();

}  // namespace tolm::p2p::placement
