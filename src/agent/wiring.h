// The agent's composition root: installs, before the command line runs, the start-up hooks that
// bring the subsystems above the agent core into the start-up sequence (the core cannot link
// them itself), and owns the background activities they start.
#pragma once

#include <cstdint>
#include <string>

namespace tolm::agent {

// Deployment settings of the local API's listeners (see the README's settings table).
struct ListenerSettings {
  std::string restSocket;   // TOLM_API_SOCKET, default "/tmp/tolm-agent.sock"
  std::string eventSocket;  // TOLM_EVENTS_SOCKET, default "/tmp/tolm-agent-events.sock"
  uint16_t tcpPort = 8080;      // TOLM_API_PORT
  uint16_t metricsPort = 8082;  // TOLM_METRICS_PORT
  std::string identityProviderUrl;   // from TOLM_IDENTITY_PROVIDER_HOST: the issuer is this + "/"
  std::string platformAudience;      // TOLM_PLATFORM_AUDIENCE
};
ListenerSettings listenerSettings();

// Registers process-wide schemas and installs the start-up hooks. Call once, first thing in main.
void installAgent();

}  // namespace tolm::agent
