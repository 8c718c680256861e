// The call counter the upload handler's pieces share: "function_call_count" by function name and
// outcome, counted as a call starts ("false") and again when it succeeds ("true").
#pragma once

#include <string>
#include <string_view>

#include "src/p2p/storage/instruments.h"

namespace tolm::transfer::detail {

inline void countCall(std::string_view fn, bool ok) {
  p2p::storage::CounterInc("function_call_count", {std::string(fn), ok ? "true" : "false"});
}

}  // namespace tolm::transfer::detail
