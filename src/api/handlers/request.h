// Small helpers the handlers share.
#pragma once

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "src/api/identity/identity.h"
#include "src/misc/identity/activity.h"

namespace tolm::api {

// Registers the request's trace id as a running activity for the life of the object.
class ActivityScope {
 public:
  explicit ActivityScope(std::string name) : name_(std::move(name)) { misc::StartActivity(name_); }
  ~ActivityScope() { misc::CompleteActivity(name_); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  std::string name_;
};

// Runs `fn` as a background activity of the process (at once, on this thread, when none is
// installed).
inline void runInBackground(std::function<void(const base::Context&)> fn) {
  const IdentityServices s = identityServices();
  if (s.startBackground) s.startBackground(std::move(fn));
  else fn(base::Context::background());
}

}  // namespace tolm::api
