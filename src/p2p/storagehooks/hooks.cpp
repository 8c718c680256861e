/*
 * Connects block intake, the storage-request answerer and the upload receiver to the running node.
 * The parts meet through the installed intake: startBlockIntake publishes it, while the upload
 * handlers and the garbage-collection activity fetch it with currentIntake when they need it, so
 * both can be set up before it exists. The listener and the garbage collection run as background
 * activities on one shared set of workers.
 */
#include "src/p2p/storagehooks/hooks.h"

#include "lib/base/log.h"
#include "lib/base/workers.h"
#include "lib/multiformats/ipnet.h"
#include "src/config/state.h"
#include "src/env/exit.h"
#include "src/metrics/snapshot/snapshot.h"
#include "src/monitoring/state.h"
#include "src/p2p/intake/methods.h"
#include "src/p2p/service.h"
#include "src/p2p/storage/requests.h"
#include "src/p2p/upload/receiver.h"

namespace tolm::p2p::storagehooks {
namespace {

using namespace std::chrono_literals;

// The activities started here; they live as long as the process.
base::Workers& activities() {
  // Never deleted, so no destructor runs at process exit while an activity may still be using it.
  static auto* w = new base::Workers();
  return *w;
}

base::Result<void> notReady() { return std::unexpected(intake::ErrNotReady); }

}  // namespace

void addStorageServiceMethods(std::map<std::string, p2prpc::Method>& methods) {
  intake::addBlockMethods(methods);
  methods["ReceiveStorageRequestResponses"] = storage::receiveStorageRequestResponsesMethod();
}

void startStorageRequestListener(std::shared_ptr<::p2p::Host> host, std::shared_ptr<p2prpc::Client> client,
                                 std::shared_ptr<pubsub::Subscription> subscription) {
  storage::AnswererOptions options;
  options.host = std::move(host);
  options.client = std::move(client);
  auto answerer = std::make_shared<storage::StorageRequestAnswerer>(std::move(options));
  // The lambda holds its own shared pointers, so answerer and subscription outlive this call for
  // as long as the activity runs.
  activities().spawn([answerer, subscription](const base::Context& ctx) {
    answerer->handleStorageRequests1_0_0(ctx, *subscription);
  });
}

void startBlockIntake(std::shared_ptr<p2prpc::Client> client) {
  intake::IntakeOptions options;
  options.dir = config::TolmPath() + "/tmpStorageBs/";
  options.rpcClient = std::move(client);
  // A destination's address: that of a direct connection to it, else the first one known for it.
  options.destinationAddress = [](const mf::PeerId& peer) -> std::string {
    // Looked up on each call, so a host that is not there yet gives an empty address for that call
    // only.
    auto host = ControlPlaneHost();
    if (!host) return "";
    for (const auto& c : host->connsToPeer(peer)) {
      // Transient connections are passed over; with no other kind open, the peer store's addresses
      // decide.
      if (!c->transient) return mf::sourceAddressKey(c->remoteAddr);
    }
    for (const auto& a : host->peerStore().addrs(peer)) {
      if (auto key = mf::sourceAddressKey(a); !key.empty()) return key;
    }
    return "";
  };
  auto made = std::make_shared<intake::BlockIntake>(std::move(options));
  // Started before it is installed, so currentIntake never hands out an intake whose start has not
  // succeeded.
  if (auto r = made->start(); !r) env::abortWith(r.error());
  intake::installIntake(made);
}

void registerUploadStreamHandler(::p2p::Host& host) {
  // Lives as long as the process: the host's handler refers to it.
  static auto* receiver = new upload::UploadReceiver({[](const storage::PinReqArgs& r) {
                                                        auto in = intake::currentIntake();
                                                        return in ? in->putBlock(false, r) : notReady();
                                                      },
                                                      [](const storage::PinProxyArgs& r, const mf::PeerId& from,
                                                         const std::string& fromAddress) {
                                                        auto in = intake::currentIntake();
                                                        return in ? in->ProxyBlock(false, r, from, fromAddress) : notReady();
                                                      }},
                                                     upload::agentReceiverLimits(storage::TrustedSuperNodes()));
  receiver->registerOn(host);
}

void startGarbageCollectionFeature() {
  activities().spawn([](const base::Context& ctx) {
    std::shared_ptr<intake::BlockIntake> in;
    // Polls every 50 ms until both conditions hold. The shared pointer then keeps this intake
    // alive while the statistics run.
    while (!(in = intake::currentIntake()) || monitoring::GetStorageStatus() != monitoring::READY) {
      if (ctx.waitFor(50ms)) return;
    }
    in->InitGarbageCollectionFeature(ctx);
  });
}

}  // namespace tolm::p2p::storagehooks
