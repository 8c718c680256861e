// A client of internet speed-test servers: who the caller is (public address, position,
// provider), which servers exist and how far they are, and latency, download and upload tests
// against one of them.
//
// The protocol is plain HTTP with JSON, served under two kinds of base URL:
//   listing service (Options::listUrl)
//     GET <list>/user     -> {"ip":..,"lat":..,"lon":..,"isp":..}   (positions as decimal texts)
//     GET <list>/servers  -> [{"url":..,"lat":..,"lon":..,"name":..,"country":..,"sponsor":..,
//                              "id":..,"host":..}, ...]
//   test server (Server::url)
//     GET  <url>/latency            -> any short answer; its round trip is one latency sample
//     GET  <url>/download?bytes=N   -> N bytes
//     POST <url>/upload             -> the request body is counted; answer {"bytes":N}
// Every answer other than 200 is an error naming the request and the status.
//
// Tests run on the caller's thread; download and upload use `connections` parallel transfers
// (threads owned and joined by the test). A Client may be shared between threads: its totals
// and rate samples take their own lock; a Server is the caller's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/client/client.h"

namespace speedtest {

// The error of a server choice without any server to choose from.
inline const base::Error ErrNoServers = base::Error::sentinel("speedtest: no server to choose from");
// The error of every operation of a client without a listing service.
inline const base::Error ErrNotConfigured = base::Error::sentinel("speedtest: no speed-test service configured");

struct Options {
  std::string listUrl;                         // base of the listing service; empty: not configured
  std::shared_ptr<http::HttpRequestDoer> doer;  // the process's default sender when null
  int pingCount = 10;                           // latency samples per ping test
  int connections = 4;                          // parallel transfers in download and upload tests
  uint64_t downloadBytes = 32ull << 20;         // bytes asked for per download test
  uint64_t uploadBytes = 16ull << 20;           // bytes sent per upload test
  uint64_t chunkBytes = 1ull << 20;             // bytes per transfer request
  // A transfer test stops asking for more after this long; the speed is computed from what
  // arrived by then.
  std::chrono::milliseconds maxTestDuration{15000};
};

struct User {
  std::string ip;
  std::string lat;
  std::string lon;
  std::string isp;
};

struct Server {
  std::string url;
  std::string lat;
  std::string lon;
  std::string name;
  std::string country;
  std::string sponsor;
  std::string id;
  std::string host;
  double distance = 0;  // km from the caller along the great circle; 0 when a position is unknown
  bool positionKnown = false;

  // Filled by the tests.
  std::chrono::nanoseconds latency{0};     // mean round trip
  std::chrono::nanoseconds maxLatency{0};
  std::chrono::nanoseconds minLatency{0};
  std::chrono::nanoseconds jitter{0};      // standard deviation of the round trips
  double dlSpeed = 0;                      // megabits (10^6 bits) per second
  double ulSpeed = 0;
};

// Bytes moved by the client's tests since the last reset, and one rate sample (megabits per
// second) per transfer test.
struct Totals {
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
  std::vector<double> downloadSamples;
  std::vector<double> uploadSamples;
};

class Client {
 public:
  explicit Client(Options options);

  // The caller as the service sees it; remembered for the distances of fetchServers.
  base::Result<User> fetchUserInfo(const base::Context& ctx);
  // The listed servers with their distance from the caller (fetching the caller first when no
  // fetchUserInfo has succeeded yet), in listed order.
  base::Result<std::vector<Server>> fetchServers(const base::Context& ctx);
  // The servers whose id is among `preferredIds` (all of them when it is empty), closest first,
  // servers of unknown position last. Fails ErrNoServers when none remains.
  static base::Result<std::vector<Server>> findServer(const std::vector<Server>& servers,
                                                      const std::vector<std::string>& preferredIds = {});

  // Fills latency, maxLatency, minLatency and jitter. Fails on the first failed sample.
  base::Result<void> pingTest(const base::Context& ctx, Server& server);
  // Fills dlSpeed / ulSpeed. Fails when a transfer fails or nothing was moved.
  base::Result<void> downloadTest(const base::Context& ctx, Server& server);
  base::Result<void> uploadTest(const base::Context& ctx, Server& server);

  Totals totals() const;
  // Back to zero totals and no samples.
  void reset();

  const Options& options() const { return options_; }

 private:
  base::Result<std::string> get(const base::Context& ctx, const std::string& url);
  base::Result<double> transfer(const base::Context& ctx, const Server& server, bool upload);

  Options options_;
  std::shared_ptr<http::HttpRequestDoer> doer_;
  mutable std::mutex mu_;
  std::optional<User> user_;  // guarded by mu_
  Totals totals_;             // guarded by mu_
};

// Great-circle distance in km between two positions in decimal degrees (mean Earth radius 6371 km).
double distanceKm(double lat1, double lon1, double lat2, double lon2);

}  // namespace speedtest
