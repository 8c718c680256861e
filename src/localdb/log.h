#pragma once
// The logger of the local database ("agent:localdb").

#include "lib/base/log.h"

namespace tolm::localdb {

inline base::Logger& log() {
  static base::Logger& l = base::logger("agent:localdb");
  return l;
}

}  // namespace tolm::localdb
