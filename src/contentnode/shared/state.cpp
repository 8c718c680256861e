/*
 * Defines the connectivity values and resource watchers of both planes as objects in static
 * storage, and publishes them through references. Each object sits in a wrapper that constructs it
 * during static initialization and skips its destructor at exit. Code elsewhere reaches the
 * objects through the references alone, since the storage has internal linkage. A test reset puts
 * the same objects back to their starting state in place, so addresses taken earlier stay valid.
 */
#include "src/contentnode/shared/state.h"

namespace tolm::p2p::shared {

namespace {

// Storage whose object is made at program start and never destroyed: activities still running
// at exit may use it. The references below are bound at compile time, so other files may take
// their addresses at any moment.
template <typename T>
union Immortal {
  template <typename... A>
  explicit Immortal(A&&... a) : value(std::forward<A>(a)...) {}
  // The empty body is what keeps `value` alive: a union does not destroy its members by itself,
  // and without this a member with a non-trivial destructor would leave the union's own destructor
  // deleted.
  ~Immortal() {}
  T value;
};

using Text = Immortal<GenericType<std::string>>;
using Count = Immortal<GenericType<int64_t>>;

Text cpReachability{"Unknown"}, cpNatTransport{"Unknown"}, cpNatDevice{"Unknown"}, cpConfiguredDht{"Unknown"},
    cpOperatingDht{"Unknown"};
Count cpAddrs{int64_t{0}};
Text dpReachability{"Unknown"}, dpNatTransport{"Unknown"}, dpNatDevice{"Unknown"}, dpConfiguredDht{"Unknown"},
    dpOperatingDht{"Unknown"};
Count dpAddrs{int64_t{0}};
// The empty argument pack default-constructs both watchers.
Immortal<ResourceWatcher> cpWatcher, dpWatcher;

}  // namespace

// With constinit, a binding that needed run-time code would fail to compile.
constinit GenericType<std::string>& ControlPlaneNodeNetworkReachability = cpReachability.value;
constinit GenericType<std::string>& ControlPlaneNodeNatTransportProtocol = cpNatTransport.value;
constinit GenericType<std::string>& ControlPlaneNodeNatDeviceType = cpNatDevice.value;
constinit GenericType<std::string>& ControlPlaneNodeConfiguredDhtMode = cpConfiguredDht.value;
constinit GenericType<std::string>& ControlPlaneNodeOperatingDhtMode = cpOperatingDht.value;
constinit GenericType<int64_t>& ControlPlaneNodeTotalReachableAdvertisedAddrs = cpAddrs.value;

constinit GenericType<std::string>& DataPlaneNodeNetworkReachability = dpReachability.value;
constinit GenericType<std::string>& DataPlaneNodeNatTransportProtocol = dpNatTransport.value;
constinit GenericType<std::string>& DataPlaneNodeNatDeviceType = dpNatDevice.value;
constinit GenericType<std::string>& DataPlaneNodeConfiguredDhtMode = dpConfiguredDht.value;
constinit GenericType<std::string>& DataPlaneNodeOperatingDhtMode = dpOperatingDht.value;
constinit GenericType<int64_t>& DataPlaneNodeTotalReachableAdvertisedAddrs = dpAddrs.value;

constinit ResourceWatcher& ControlPlaneResourceWatcher = cpWatcher.value;
constinit ResourceWatcher& DataPlaneResourceWatcher = dpWatcher.value;

std::shared_ptr<::p2p::rcmgr::TraceReporter> ControlPlaneTraceReporter() {
  // Aliasing an empty shared_ptr gives a non-null pointer with no control block: use_count() is 0
  // and dropping the last copy deletes nothing.
  return std::shared_ptr<::p2p::rcmgr::TraceReporter>(std::shared_ptr<void>(), &ControlPlaneResourceWatcher);
}

void forgetDataPlaneManagerForTesting();  // resource_watcher.cpp

void resetForTesting() {
  // The list deduces a single pointer type, so the int64_t holders are set separately below. A new
  // string holder must be added here too, and "Unknown" must match the initializers above.
  for (auto* h : {&ControlPlaneNodeNetworkReachability, &ControlPlaneNodeNatTransportProtocol,
                  &ControlPlaneNodeNatDeviceType, &ControlPlaneNodeConfiguredDhtMode, &ControlPlaneNodeOperatingDhtMode,
                  &DataPlaneNodeNetworkReachability, &DataPlaneNodeNatTransportProtocol, &DataPlaneNodeNatDeviceType,
                  &DataPlaneNodeConfiguredDhtMode, &DataPlaneNodeOperatingDhtMode}) {
    h->Set("Unknown");
  }
  ControlPlaneNodeTotalReachableAdvertisedAddrs.Set(0);
  DataPlaneNodeTotalReachableAdvertisedAddrs.Set(0);
  ControlPlaneResourceWatcher.resetTables();
  DataPlaneResourceWatcher.resetTables();
  forgetDataPlaneManagerForTesting();
}

}  // namespace tolm::p2p::shared
