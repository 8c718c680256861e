// The status of a record just read, from its Expiry: 0 live, -1 in the trash, a positive value
// before the current Unix second the time it was deleted for good (a positive value not before it
// lies ahead and counts as live, like any other negative value). Reads nothing itself; the time is
// base::clock()'s, taken once per call. Thread-safe.
#pragma once

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"

namespace tolm::fsnamespace {

// The errors the routes map to 405 and 404: the mutable layer's, which a record read fails with too.
inline const base::Error& ErrInvalidOperation = mutablelayer::ErrInvalidOperation;
inline const base::Error& ErrInvalidRequest = mutablelayer::ErrInvalidRequest;

struct MidStatus {
  bool notDeleted = true;  // false exactly when 0 < Expiry < now
  bool trashed = false;    // true exactly when Expiry == -1
};
MidStatus getMidStatus(const base::Context& ctx, const mutablelayer::MutableRecord& record);

// Nothing for a live record; a deleted one logs "Mid %s is Permanently deleted" and fails with
// "Invalid Request"; a trashed one logs "Mid %s is Trashed" and fails with "Invalid Operation".
base::Result<void> CheckMidStatus(const base::Context& ctx, const mutablelayer::MutableRecord& record);

}  // namespace tolm::fsnamespace
