// Keeping a plane's connectivity holders current.
//
// SubscribeAndReactToEvents follows one host's event bus (reachability and NAT device type
// events) and writes three holders of its plane; UpdateDhtModesVariables writes the two DHT-mode
// holders from a DHT's current state. The plane label ("ControlPlane" or "DataPlane") begins
// every log line, directly in front of the holder's name ("DataPlaneNodeNatDeviceType set to
// Cone"). Lines go to the logger "agent:p2p/shared" at debug level.
//
// Values outside the known ranges never fail: they read "(unrecognized)" for reachability,
// "unrecognized" for the NAT transport protocol and device type, "Unknown" for both DHT modes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/kad/dht.h"
#include "lib/libp2p/host/host.h"
#include "src/contentnode/shared/generic_type.h"

namespace tolm::p2p::shared {

inline constexpr std::string_view kControlPlane = "ControlPlane";
inline constexpr std::string_view kDataPlane = "DataPlane";

// The holders' texts of the host's and the DHT's numbers.
// 0 "Unknown", 1 "Public", 2 "Private", else "(unrecognized)".
std::string_view reachabilityText(int reachability);
// 0 "UDP", 1 "TCP", else "unrecognized".
std::string_view natTransportProtocolText(int transportProtocol);
// 0 "Unknown", 1 "Cone", 2 "Symmetric", else "unrecognized".
std::string_view natDeviceTypeText(int natDeviceType);
// 0 "Auto", 1 "Client", 2 "Server", 3 "AutoServer", else "Unknown".
std::string_view configuredDhtModeText(int mode);
// 1 "Server", 2 "Client", else "Unknown" (not settled yet).
std::string_view operatingDhtModeText(int mode);

// Subscribes to `host`'s reachability and NAT device type events (one subscription) and, until
// the subscription's queue closes (the host closes) or `ctx` is done, takes them in delivery
// order: a reachability event sets `reachability`; a NAT device type event sets
// `natTransportProtocol` and then `natDeviceType`, both for every event. Events raised before the
// call are not seen. `host` must be alive for the call's first step only: afterwards the activity
// holds nothing but the subscription. Blocking: run it on a thread of the plane's own.
// A host that refuses the subscription (its bus is already closed) is unrecoverable: the call
// logs at PANIC level with the host's error (throwing base::Panic).
void SubscribeAndReactToEvents(std::string_view plane, ::p2p::Host& host, GenericType<std::string>& reachability,
                               GenericType<std::string>& natTransportProtocol, GenericType<std::string>& natDeviceType,
                               const base::Context& ctx = base::Context::background());

// The DHT's configured mode and the mode it operates in now, as holder texts.
std::pair<std::string, std::string> getDhtModes(const ::kad::Dht& dht);

// Sets `configuredMode` and then `operatingMode` from `dht` (the content node passes the WAN
// member of its dual DHT) and logs "<plane> configured DHT mode is <text>" and "<plane> operating
// DHT mode is <text>". Never blocks; thread-safe.
void UpdateDhtModesVariables(std::string_view plane, const ::kad::Dht& dht, GenericType<std::string>& configuredMode,
                             GenericType<std::string>& operatingMode);

}  // namespace tolm::p2p::shared
