/*
 * Both routes share one handler, built twice with a different destination vector. A request passes
 * through parsing, the optional hold, the refusal check and then storage, with mu_ guarding the
 * state that the test's setters and getters also touch.
 */
#include "tests/fakes/analytics/analytics.h"

#include <algorithm>

namespace tolm::fakes {

FakeAnalytics::FakeAnalytics() {
  auto take = [this](std::vector<nlohmann::ordered_json> FakeAnalytics::*into) {
    return [this, into](http::ServerRequest& req, http::ResponseWriter& w) {
      auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_array()) return w.send(400, "text/plain", "0");
      std::unique_lock lock(mu_);
      if (hold_) {
        mostWaiting_ = std::max(mostWaiting_, ++waiting_);
        // Waiting releases mu_, so further requests can join the count and hold(false) can get in.
        // The refusal flag is read only afterwards, so refuse(true) set during a hold applies to
        // the held requests.
        released_.wait(lock, [&] { return !hold_ || stopping_; });
        --waiting_;
      }
      if (refuse_) return w.send(200, "text/plain", "0");
      for (auto& record : body) (this->*into).push_back(record);
      w.send(200, "text/plain", "1");
    };
  };
  router().handle("POST", "/track", take(&FakeAnalytics::tracked_));
  router().handle("POST", "/engage", take(&FakeAnalytics::engaged_));
}

FakeAnalytics::~FakeAnalytics() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Held handlers must be woken before stop(), while the members they use still exist.
  released_.notify_all();
  stop();
}

void FakeAnalytics::hold(bool on) {
  {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  released_.notify_all();
}

int FakeAnalytics::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int FakeAnalytics::mostWaiting() const {
  std::lock_guard lock(mu_);
  return mostWaiting_;
}

std::vector<nlohmann::ordered_json> FakeAnalytics::tracked() const {
  std::lock_guard lock(mu_);
  return tracked_;
}

std::vector<nlohmann::ordered_json> FakeAnalytics::engaged() const {
  std::lock_guard lock(mu_);
  return engaged_;
}

void FakeAnalytics::refuse(bool on) {
  std::lock_guard lock(mu_);
  refuse_ = on;
}

}  // namespace tolm::fakes
