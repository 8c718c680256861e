/*
 * Holds the process-wide status values and resource watchers of a control plane and a data plane.
 * Text values start as "Unknown" and address counts at 0; each object lives on the heap behind a
 * reference and stays until the process ends. The references are bound in the order written here
 * during static initialisation, so a static initialiser in another file can't count on them being
 * bound yet.
 */
#include "src/p2p/shared/state.h"

namespace tolm::p2p::shared {

namespace {

// Made once and never destroyed: activities still running at exit may read them.
GenericType<std::string>& text() { return *new GenericType<std::string>(std::string("Unknown")); }
GenericType<int64_t>& count() { return *new GenericType<int64_t>(0); }

}  // namespace

GenericType<std::string>& ControlPlaneNodeNetworkReachability = text();
GenericType<std::string>& ControlPlaneNodeNatTransportProtocol = text();
GenericType<std::string>& ControlPlaneNodeNatDeviceType = text();
GenericType<std::string>& ControlPlaneNodeConfiguredDhtMode = text();
GenericType<std::string>& ControlPlaneNodeOperatingDhtMode = text();
GenericType<int64_t>& ControlPlaneNodeTotalReachableAdvertisedAddrs = count();

GenericType<std::string>& DataPlaneNodeNetworkReachability = text();
GenericType<std::string>& DataPlaneNodeNatTransportProtocol = text();
GenericType<std::string>& DataPlaneNodeNatDeviceType = text();
GenericType<std::string>& DataPlaneNodeConfiguredDhtMode = text();
GenericType<std::string>& DataPlaneNodeOperatingDhtMode = text();
GenericType<int64_t>& DataPlaneNodeTotalReachableAdvertisedAddrs = count();

ResourceWatcher& ControlPlaneResourceWatcher = *new ResourceWatcher(NewResourceWatcher());
ResourceWatcher& DataPlaneResourceWatcher = *new ResourceWatcher(NewResourceWatcher());

std::shared_ptr<::p2p::rcmgr::TraceReporter> ControlPlaneTraceReporter() {
  // The aliasing constructor with an empty owner gives a pointer that owns nothing: dropping the
  // last copy never deletes the watcher, which has to outlive them all.
  return std::shared_ptr<::p2p::rcmgr::TraceReporter>(std::shared_ptr<void>(), &ControlPlaneResourceWatcher);
}

void forgetDataPlaneManagerForTesting();  // resource_watcher.cpp

// Puts the start values back into the same objects, so references already taken elsewhere stay
// valid.
void resetForTesting() {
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
