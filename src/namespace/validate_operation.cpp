/*
 * Derives a record's state from its Expiry and the clock, then turns a state that forbids use into
 * an error.
 */
#include "src/namespace/validate_operation.h"

#include <chrono>

#include "lib/base/clock.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

MidStatus getMidStatus(const base::Context&, const mutablelayer::MutableRecord& record) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  // With now = 1000, Expiry 999 is deleted but 1000 still passes. An Expiry of -1 is not above 0,
  // so a trashed record keeps notDeleted true.
  return MidStatus{!(record.Expiry > 0 && record.Expiry < now), record.Expiry == -1};
}

base::Result<void> CheckMidStatus(const base::Context& ctx, const mutablelayer::MutableRecord& record) {
  const MidStatus status = getMidStatus(ctx, record);
  if (!status.notDeleted) {
    transfer::log().Errorf(ctx, "Mid %s is Permanently deleted", record.Mid);
    return std::unexpected(ErrInvalidRequest);
  }
  if (status.trashed) {
    transfer::log().Errorf(ctx, "Mid %s is Trashed", record.Mid);
    return std::unexpected(ErrInvalidOperation);
  }
  return base::ok();
}

}  // namespace tolm::fsnamespace
