/*
 * Answers lookups from a table of records, with switches that replace the normal answer. Handler
 * and setters share mu_, so a changed switch counts from the next request that takes the lock.
 * When several are on, drip wins over the non-JSON body, that over the error reason, and the
 * server error alters only the status of a normal record.
 */
#include "tests/fakes/geoip/geoip.h"

namespace tolm::fakes {

FakeGeoIP::FakeGeoIP() {
  defaultRecord_ = {{"version", "IPv4"},  {"country", "Switzerland"}, {"country_code", "CH"},
                    {"country_code_iso3", "CHE"}, {"region", "Zurich"},  {"region_code", "ZH"},
                    {"city", "Zurich"},   {"latitude", 47.3769},        {"longitude", 8.5417},
                    {"org", "Fake Networks"}};
  router().handle("GET", "/:ip/json", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    const std::string ip = req.param("ip");
    std::unique_lock lock(mu_);
    if (drip_.count() > 0) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      while (!stopping_) {
        if (!w.write(" ") || !w.flush()) return;
        // The wait gives up mu_ between spaces, letting setters, other requests and the destructor
        // proceed; stopping_ cuts the interval short.
        stopCv_.wait_for(lock, drip_, [&] { return stopping_; });
      }
      return;
    }
    if (nonJson_) return w.send(200, "text/html", "<html>rate limited</html>");
    if (failReason_) {
      w.json(200, nlohmann::ordered_json{{"ip", ip}, {"error", true}, {"reason", *failReason_}}.dump());
      return;
    }
    // "ip" goes in first so that it leads the ordered output, followed by the record's keys in
    // their own order.
    nlohmann::ordered_json record = {{"ip", ip}};
    auto found = records_.find(ip);
    for (const auto& [k, v] : (found != records_.end() ? found->second : defaultRecord_).items()) record[k] = v;
    w.json(serverError_ ? 500 : 200, record.dump());
  });
}

FakeGeoIP::~FakeGeoIP() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes dripping handlers, whose loops otherwise end only when the client leaves, before stop()
  // is called.
  stopCv_.notify_all();
  stop();
}

void FakeGeoIP::setDrip(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  drip_ = interval;
}

void FakeGeoIP::setRecord(const std::string& ip, nlohmann::ordered_json record) {
  std::lock_guard lock(mu_);
  records_[ip] = std::move(record);
}

void FakeGeoIP::setDefaultRecord(nlohmann::ordered_json record) {
  std::lock_guard lock(mu_);
  defaultRecord_ = std::move(record);
}

void FakeGeoIP::failWith(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  failReason_ = std::move(reason);
}

void FakeGeoIP::setNonJson(bool on) {
  std::lock_guard lock(mu_);
  nonJson_ = on;
}

void FakeGeoIP::setServerError(bool on) {
  std::lock_guard lock(mu_);
  serverError_ = on;
}

}  // namespace tolm::fakes
