// What the storage package shares: its named logger "agent:storage" (also the file-system
// namespace's), the data location as configured at the moment of the call, and the local key
// that protects the keys kept in stored upload tasks. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "src/misc/logger.h"

namespace tolm::transfer {

// The package logger "agent:storage". Lines carry the context's trace id; no key, dedup key or
// read key is ever written to it.
const misc::TolmEventLogger& log();

// The configured data location (`DataLocation`, else the agent's home directory), read anew at
// every call so that a move of the data location is followed at once.
std::string dataLocation();

// The local key: SHA-256 of the text of the configured data-plane private key, derived at every
// call and never stored. An empty or missing key fails with "empty data".
base::Result<std::vector<uint8_t>> localKey();

}  // namespace tolm::transfer
