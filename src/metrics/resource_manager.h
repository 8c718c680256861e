// The resource managers' own Prometheus families in the process's default registry, registered
// once on first use: connections and streams by direction, memory and file descriptors of the
// system, transient, service and protocol scopes, and the count of refused resources. The trace
// reporter keeps them current from a manager's events. Thread-safe.
#pragma once

#include <memory>

#include "lib/libp2p/rcmgr/trace.h"

namespace tolm::metrics {

// A reporter for ResourceManager::Options::reporters; every call returns the same one.
std::shared_ptr<::p2p::rcmgr::TraceReporter> ResourceManagerStatsReporter();

}  // namespace tolm::metrics
