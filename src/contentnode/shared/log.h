#pragma once
// The logger of the planes' shared services ("agent:p2p/shared").

#include "lib/base/log.h"

namespace tolm::p2p::shared {

inline base::Logger& log() {
  static base::Logger& l = base::logger("agent:p2p/shared");
  return l;
}

}  // namespace tolm::p2p::shared
