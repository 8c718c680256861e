// What the content node hands to the facilities both planes share (src/contentnode/shared): the host's
// network events, the DHT modes, the advertised-address count and the resource report. Kept in
// one place so the calls stay small.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/context.h"
#include "lib/ipfs/node/node.h"

namespace tolm::contentnode::detail {

// Keeps the data-plane reachability and NAT holders current from the node's host events until
// the host closes.
void watchHostEvents(const base::Context& ctx, const std::shared_ptr<::ipfs::node::Node>& node);
// Refreshes the data-plane DHT-mode holders from the node's wide-area DHT.
void updateDhtModes(const std::shared_ptr<::ipfs::node::Node>& node);
// The data-plane advertised-address holder.
void setAdvertisedAddrCount(int64_t count);
// Makes the node's resource manager the one the data-plane resource watcher is refreshed from.
void rememberResourceManager(const std::shared_ptr<::ipfs::node::Node>& node);
// Refreshes and logs the data-plane resource watcher at once and every 10 seconds until `ctx` is done.
void reportResourcesPeriodically(const base::Context& ctx, const std::shared_ptr<::ipfs::node::Node>& node);

}  // namespace tolm::contentnode::detail
