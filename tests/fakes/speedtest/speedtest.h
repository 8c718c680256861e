// A fake of the speed-test service: the service and one test server on one loopback port.
//   GET  /config                -> the caller as set by setUser (default 198.51.100.10 in Paris)
//   GET  /servers               -> the servers as set by setServers; by default this fake's own
//                                  test server, at serverUrl()
//   GET  /server/latency        -> "pong"
//   GET  /server/download?size=N -> N bytes (at most 64 MiB; at most the cap when one is set)
//   POST /server/upload         -> "ok"; the body is counted (FakeService records it too)
// baseUrl() is what TOLM_SPEEDTEST_URL names. Knobs for the failures a client must survive: an
// empty server list (setServers of []), status 500 (failWith), a refused test server
// (refuseTestServer: the list names a port nobody listens on) and slow answers (setDelay).
// Scripted answers (FakeService::script) work too. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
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
  ~FakeSpeedTest() override;

  void setUser(FakeSpeedTestUser user);
  // The JSON array answered by GET /servers; in its texts "%SELF%" stands for serverUrl() and
  // "%HOST%" for this fake's "127.0.0.1:<port>".
  void setServers(nlohmann::json servers);
  // Every request whose path starts with `pathPrefix` ("/config", "/server/download", "/" for
  // all) answers `status` (0: normal answers again).
  void failWith(std::string pathPrefix, int status);
  // The default server list names a test server on a port that refuses connections (false: this
  // fake's own again).
  void refuseTestServer(bool refuse);
  // Download answers carry at most `bytes` of what they are asked for (0: all of it). A client
  // counts the bytes it got, so a loopback link still measures fast on a fraction of the bytes.
  void capDownloads(size_t bytes);
  // Every answer whose path starts with `pathPrefix` is held back `delay` first (released at once
  // when the fake stops); zero: no delay.
  void setDelay(std::string pathPrefix, std::chrono::milliseconds delay);

  // This fake's own test server: baseUrl() followed by "server".
  std::string serverUrl() const;
  // The number of requests served per path ("/config", "/servers", "/server/download", ...).
  int hits(const std::string& path) const;
  // Bytes received by POST /server/upload.
  uint64_t uploadedBytes() const;

 private:
  // Counts the request, waits out its delay; false when a failure status was sent instead.
  bool enter(const std::string& path, http::ResponseWriter& w);
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;                  // guarded by mu_
  FakeSpeedTestUser user_;                 // guarded by mu_
  std::optional<nlohmann::json> servers_;  // guarded by mu_; unset: this fake's own server
  std::map<std::string, int> hits_;        // guarded by mu_
  std::string failPrefix_;                 // guarded by mu_
  int failStatus_ = 0;                     // guarded by mu_
  std::string delayPrefix_;                // guarded by mu_
  std::chrono::milliseconds delay_{0};     // guarded by mu_
  bool refuse_ = false;                    // guarded by mu_
  size_t downloadCap_ = 0;                 // guarded by mu_
  uint64_t uploaded_ = 0;                  // guarded by mu_
  int refusedFd_ = -1;                     // holds refusedPort_ bound, without listening
  uint16_t refusedPort_ = 0;               // a port that refuses connections
};

}  // namespace tolm::fakes
