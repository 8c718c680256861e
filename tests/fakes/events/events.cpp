/*
 * Collects posted event batches in memory for a test to read back as a copy.
 */
#include "tests/fakes/events/events.h"

namespace tolm::fakes {

FakeEvents::FakeEvents() {
  router().handle("POST", "/log", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_array()) return sendError(w, 400, "expected a JSON array of events");
    // Held across the whole loop, so the events of two simultaneous batches do not interleave.
    std::lock_guard lock(mu_);
    for (auto& e : body) events_.push_back(e);
    w.json(200, R"({"status":"ok"})");
  });
}

std::vector<nlohmann::ordered_json> FakeEvents::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace tolm::fakes
