/*
 * Reads the agent configuration afresh for the data location and the local key, while the logger
 * is built once, on first use, and shared by every caller.
 */
#include "src/transfer/storage.h"

#include <span>

#include "src/config/state.h"
#include "src/crypto/keys.h"

namespace tolm::transfer {

const misc::TolmEventLogger& log() {
  static const misc::TolmEventLogger logger = misc::GenerateTolmLogger("agent:storage");
  return logger;
}

std::string dataLocation() { return config::AgentConfig().DataLocation.value_or(config::TolmPath()); }

base::Result<std::vector<uint8_t>> localKey() {
  // A named copy, so that the bytes outlive the span passed on below.
  const std::string text = config::AgentConfig().DataPlanePrivateKey.value_or("");
  return crypto::GenerateKeyFromData(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tolm::transfer
