// The resource scopes of a host's connections and streams, as its files share them: the error
// of a refused reservation, and a stream's scope handed to the yamux stream, which releases it
// when the stream ends (however it ends: closed, reset, or its connection gone).
#pragma once

#include <memory>
#include <string>

#include "lib/libp2p/host/host.h"

namespace p2p::detail {

inline Error limitError(std::string text) { return Error::withCause(std::move(text), ErrLimit); }

inline void releaseOnEnd(yamux::Stream& s, const std::shared_ptr<rcmgr::StreamScope>& scope) {
  s.onEnd([scope] { scope->done(); });
}

}  // namespace p2p::detail
