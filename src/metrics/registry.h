// The process's default metrics registry, which the metrics listener exposes, and its text
// exposition. Every instrument of the agent registers here.
#pragma once

#include <memory>
#include <string>

#include <prometheus/registry.h>

namespace tolm::metrics {

prometheus::Registry& defaultRegistry();

// The registry's metrics in the Prometheus text exposition format.
std::string exposition();

}  // namespace tolm::metrics
