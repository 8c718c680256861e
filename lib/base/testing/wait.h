// Waiting in tests for something another thread does: a condition polled until it holds or a
// deadline passes. Tests assert on the result with a message saying what did not happen, e.g.
//   ASSERT_TRUE(eventually([&] { return server.wantlist().size() == 1; })) << "the want never arrived";
// Prefer a condition variable where the code under test offers one; this is for state that only
// a getter shows. The deadline is generous (tests run in parallel on loaded machines): it bounds
// a failure, never a success.
#pragma once

#include <chrono>
#include <functional>

namespace base::testing {

inline constexpr std::chrono::seconds kEventually{20};

// True as soon as `done()` holds, false when it still does not after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kEventually);

}  // namespace base::testing
