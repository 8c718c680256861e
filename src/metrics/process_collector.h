// The process's own figures as the standard Prometheus process families, read afresh at every
// gathering from the proc file system:
//   process_cpu_seconds_total (counter)  user and system CPU time, seconds
//   process_resident_memory_bytes        resident set size
//   process_virtual_memory_bytes         virtual memory size
//   process_open_fds                     open file descriptors
//   process_max_fds                      the soft limit of open file descriptors
//   process_start_time_seconds           start time, Unix seconds
// A figure whose file cannot be read is left out (its family then has no series). Thread-safe.
#pragma once

#include <memory>
#include <string>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace tolm::metrics {

// Reads "<procRoot>/self/stat", "<procRoot>/self/fd", "<procRoot>/self/limits" and
// "<procRoot>/stat" (tests point `procRoot` at a tree of their own).
std::shared_ptr<prometheus::Collectable> processCollector(std::string procRoot = "/proc");

}  // namespace tolm::metrics
