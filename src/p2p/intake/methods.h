// The process-wide block intake and the block methods of the storage RPC service ("Heal",
// "ProxyBlock", "PutBlock"), which run on it.
//
// Until the control plane's start installs the intake, the block methods refuse every block
// with "environment is not ready yet" (as they do while the node is not "READY"); "Heal" still
// answers without error. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/p2prpc/rpc.h"
#include "src/p2p/intake/intake.h"

namespace tolm::p2p::intake {

// The intake the block methods and the upload stream use; null before the start.
std::shared_ptr<BlockIntake> currentIntake();
void installIntake(std::shared_ptr<BlockIntake> intake);

// Adds "Heal", "ProxyBlock" and "PutBlock" to `methods`. Each replies with an empty record of
// its argument's type; "PutBlock" and "ProxyBlock" fail with the intake's error.
void addBlockMethods(std::map<std::string, p2prpc::Method>& methods);

}  // namespace tolm::p2p::intake
