// A fake of the speed-test service: the listing service and one test server on one loopback port.
//   GET  /user                  -> the caller as set by setUser (default 198.51.100.10 in Paris)
//   GET  /servers               -> the servers as set by setServers; by default this fake's own
//                                  test server, at serverUrl()
//   GET  /server/latency        -> "pong"
//   GET  /server/download?bytes=N -> N bytes (at most 64 MiB)
//   POST /server/upload         -> {"bytes":<body size>}
// baseUrl() is what TOLM_SPEEDTEST_URL names. Scripted answers (FakeService::script) inject
// failures. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

struct FakeSpeedTestUser {
  std::string ip = "198.51.100.10";
  std::string lat = "48.8566";
  std::string lon = "2.3522";
  std::string isp = "Fake Provider";
};

class FakeSpeedTest : public FakeService {
 public:
  FakeSpeedTest();
  ~FakeSpeedTest() override { stop(); }

  void setUser(FakeSpeedTestUser user);
  // The JSON array answered by GET /servers; in its texts "%SELF%" stands for serverUrl() and
  // "%HOST%" for this fake's "127.0.0.1:<port>".
  void setServers(nlohmann::json servers);
  // This fake's own test server: baseUrl() followed by "server".
  std::string serverUrl() const;
  // The number of requests served per path ("/user", "/servers", "/server/download", ...).
  int hits(const std::string& path) const;

 private:
  void count(const std::string& path);
  mutable std::mutex mu_;
  FakeSpeedTestUser user_;                 // guarded by mu_
  std::optional<nlohmann::json> servers_;  // guarded by mu_; unset: this fake's own server
  std::map<std::string, int> hits_;        // guarded by mu_
};

}  // namespace tolm::fakes
