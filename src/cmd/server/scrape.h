// What the metrics listener (port 8082) serves: the default registry (core instruments, request
// metrics, the resource managers' families, the process figures) together with the figures of
// every measured datastore, gathered at each scrape.
#pragma once

#include <memory>

#include <prometheus/collectable.h>

#include "lib/http/server/server.h"

namespace tolm::cmd {

// The measured datastores' figures (ipfs::ds::measuredSamples()) as counter families, one per
// figure, named by the figure with every character outside [a-zA-Z0-9_:] written as "_"
// ("blocks.put_total" becomes "blocks_put_total").
std::shared_ptr<prometheus::Collectable> datastoreCollector();

// Adds the datastore collector to the default registry's gathering, once per process (later
// calls do nothing). Thread-safe.
void installScrapeSources();

// GET "/metrics": 200 with the text exposition of the default registry, or 500 with the gathering
// error.
void serveMetrics(http::ServerRequest& request, http::ResponseWriter& writer);

}  // namespace tolm::cmd
