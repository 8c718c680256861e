// The storage side's steps of the control plane's start: the storage RPC methods, the
// storage-request listener, block intake with its pin workers, the upload-stream handler and the
// garbage-collection statistics. The start sequence calls each once, in its order; the
// activities they start run until the process ends, on one context that is never cancelled.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/rpc.h"
#include "lib/pubsub/router.h"

namespace tolm::p2p::storagehooks {

// "Heal", "ProxyBlock", "PutBlock" and "ReceiveStorageRequestResponses" of "StorageService".
void addStorageServiceMethods(std::map<std::string, p2prpc::Method>& methods);

// Answers the storage requests of `subscription`, one at a time, from now on.
void startStorageRequestListener(std::shared_ptr<::p2p::Host> host, std::shared_ptr<p2prpc::Client> client,
                                 std::shared_ptr<pubsub::Subscription> subscription);

// Makes the pin queue (8192 ids) and block intake on TolmPath + "/tmpStorageBs/", starts the 32
// pin workers and queues the blocks left from an earlier run. An intake directory that cannot be
// made ends the process.
void startBlockIntake(std::shared_ptr<p2prpc::Client> client);

// Serves "/tolmnet/upload/1.0.0" on `host` into block intake.
void registerUploadStreamHandler(::p2p::Host& host);

// Once the node is "READY" (and block intake exists), logs the garbage-collection statistics
// every 10 s.
void startGarbageCollectionFeature();

}  // namespace tolm::p2p::storagehooks
