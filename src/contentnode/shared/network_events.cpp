/*
 * Turns the numbers reported by a host and a DHT into fixed texts and stores them in holders
 * supplied by the caller. The event loop is fed by one bus subscription and occupies its thread
 * until that yields nothing more; the DHT-mode refresh is a single pass. Both use text functions
 * whose default branches answer an unlisted number with a text instead of an error. Each holder
 * locks only itself, so someone reading several of them during an update may see old and new
 * values side by side.
 */
#include "src/contentnode/shared/network_events.h"

#include "lib/base/log.h"
#include "src/contentnode/shared/log.h"

namespace tolm::p2p::shared {

std::string_view reachabilityText(int reachability) {
  switch (reachability) {
    case 0: return "Unknown";
    case 1: return "Public";
    case 2: return "Private";
    default: return "(unrecognized)";
  }
}

std::string_view natTransportProtocolText(int transportProtocol) {
  switch (transportProtocol) {
    case 0: return "UDP";
    case 1: return "TCP";
    default: return "unrecognized";
  }
}

std::string_view natDeviceTypeText(int natDeviceType) {
  switch (natDeviceType) {
    case 0: return "Unknown";
    case 1: return "Cone";
    case 2: return "Symmetric";
    default: return "unrecognized";
  }
}

std::string_view configuredDhtModeText(int mode) {
  switch (mode) {
    case 0: return "Auto";
    case 1: return "Client";
    case 2: return "Server";
    case 3: return "AutoServer";
    default: return "Unknown";
  }
}

// The numbering differs from the configured mode's: 1 is "Server" here but "Client" there, so the
// two functions are not interchangeable.
std::string_view operatingDhtModeText(int mode) {
  switch (mode) {
    case 1: return "Server";
    case 2: return "Client";
    default: return "Unknown";
  }
}

void SubscribeAndReactToEvents(std::string_view plane, ::p2p::Host& host, GenericType<std::string>& reachability,
                               GenericType<std::string>& natTransportProtocol, GenericType<std::string>& natDeviceType,
                               const base::Context& ctx) {
  auto sub = host.eventBus().subscribe(
      {::p2p::eventKind<::p2p::EvtLocalReachabilityChanged>(), ::p2p::eventKind<::p2p::EvtNATDeviceTypeChanged>()});
  if (!sub && ctx.done()) return;  // the plane is being shut down: nothing left to watch
  // panicf throws, so the dereference below is reached only with a subscription in hand.
  if (!sub) log().panicf("%s host refused the network event subscription: %s", plane, sub.error().text());
  const std::shared_ptr<::p2p::Subscription> events = std::move(*sub);
  // However the loop ends, the holders are not reset and keep their last texts.
  while (auto e = events->next(ctx)) {
    if (const auto* nat = std::get_if<::p2p::EvtNATDeviceTypeChanged>(&*e)) {
      log().debugf("%s handling a NAT device type changed event", plane);
      // The view refers to a string literal, so it is still valid for the log line after the
      // holder has taken its own copy.
      auto transport = natTransportProtocolText(nat->transportProtocol);
      natTransportProtocol.Set(std::string(transport));
      log().debugf("%sNodeNatTransportProtocol set to %s", plane, transport);
      auto device = natDeviceTypeText(nat->natDeviceType);
      natDeviceType.Set(std::string(device));
      log().debugf("%sNodeNatDeviceType set to %s", plane, device);
    } else if (const auto* r = std::get_if<::p2p::EvtLocalReachabilityChanged>(&*e)) {
      log().debugf("%s handling a local reachability changed event", plane);
      auto text = reachabilityText(r->reachability);
      reachability.Set(std::string(text));
      log().debugf("%sNodeNetworkReachability set to %s", plane, text);
    }
  }
  events->close();
}

std::pair<std::string, std::string> getDhtModes(const ::kad::Dht& dht) {
  // The enums are passed as plain numbers, so renumbering them would change the texts without a
  // compile error.
  return {std::string(configuredDhtModeText(static_cast<int>(dht.configuredMode()))),
          std::string(operatingDhtModeText(static_cast<int>(dht.operatingMode())))};
}

void UpdateDhtModesVariables(std::string_view plane, const ::kad::Dht& dht, GenericType<std::string>& configuredMode,
                             GenericType<std::string>& operatingMode) {
  auto [configured, operating] = getDhtModes(dht);
  configuredMode.Set(configured);
  operatingMode.Set(operating);
  log().debugf("%s configured DHT mode is %s", plane, configured);
  log().debugf("%s operating DHT mode is %s", plane, operating);
}

}  // namespace tolm::p2p::shared
