#pragma once
// The logger of the agent's p2p layer ("agent:p2p"), shared by the files of src/p2p and its folders.

#include "lib/base/log.h"

namespace tolm::p2p {

inline base::Logger& log() {
  static base::Logger& l = base::logger("agent:p2p");
  return l;
}

}  // namespace tolm::p2p
