// The package's named loggers. Internal to src/config.
#pragma once

#include "lib/base/log.h"

namespace tolm::config::detail {

inline base::Logger& configLog() {
  static base::Logger& l = base::logger("agent:config");
  return l;
}
// The control-plane key operations log as the crypto primitives do.
inline base::Logger& cryptoLog() {
  static base::Logger& l = base::logger("agent:crypto");
  return l;
}

}  // namespace tolm::config::detail
