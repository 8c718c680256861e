// A client of internet speed-test servers: who the caller is (public address, position,
// provider), which servers exist and how far they are, and latency, download and upload tests
// against one of them.
//
// The protocol is plain HTTP with JSON, under two kinds of base URL:
//   the service (Options::baseUrl)
//     GET <base>/config   -> {"ip":..,"lat":..,"lon":..,"isp":..}            (texts)
//     GET <base>/servers  -> [{"id":..,"name":..,"country":..,"sponsor":..,"host":..,"url":..,
//                              "lat":..,"lon":..}, ...]                        (texts)
//   a test server (Server::url)
//     GET  <url>/latency               -> any short answer; its round trip is one sample
//     GET  <url>/download?size=N       -> N bytes
//     POST <url>/upload                -> the body (random bytes) is the transfer
// Every answer other than 200 is an error naming the request and the status. Answers are bounded
// by their purpose: a download answer by the size asked for, the configuration, a latency answer
// and an upload's answer by 64 KiB, 4 KiB and 64 KiB, the server list by 4 MiB; a longer answer
// fails its request. Of the server list the first kMaxServers entries with a URL are kept. The
// caller's address must be an IPv4 or IPv6 literal, the whole text (a NUL in it is refused). A
// failed request's error names the request once, as the sender does.
//
// Every request is bounded: the sender's connect and stall limits, Options::requestTimeout for the
// small requests, and each transfer test's own bound (at most maxRequests requests and
// maxTestDuration in all; the request running at that moment is cut off and not counted; request
// sizes grow from a sixteenth of the configured size, doubling up to it). A
// transfer test's speed is the bits of its finished requests over the seconds they took, in
// megabits (10^6 bits) per second. Tests run on the caller's thread. A Client may be shared
// between threads: its caller record and totals take their own lock; a Server is the caller's.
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

// The most servers a list gives; the later entries are passed over.
inline constexpr size_t kMaxServers = 10000;

// The error of a server choice without any server to choose from.
inline const base::Error ErrNoServers = base::Error::sentinel("speedtest: no server to choose from");
// The error of every request of a client without a service address.
inline const base::Error ErrNotConfigured = base::Error::sentinel("speed-test service not configured");

struct Options {
  std::string baseUrl;                          // the service; empty: not configured
  std::shared_ptr<http::HttpRequestDoer> doer;  // the process's default sender when null
  int pingCount = 10;                           // latency samples per ping test
  uint64_t downloadSize = 10'000'000;           // bytes asked for per download request, at most
  uint64_t uploadSize = 2'500'000;              // random bytes sent per upload request, at most
  int maxRequests = 10;                         // requests per transfer test, at most
  std::chrono::milliseconds maxTestDuration{10000};  // per transfer test, at most
  std::chrono::milliseconds requestTimeout{10000};   // per configuration, list or latency request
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

// Bytes moved by the client's transfer tests since the last reset, and one rate sample
// (megabits per second) per transfer test.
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
  // Fills dlSpeed / ulSpeed. Fails when a request fails or none finished within the test's bound.
  base::Result<void> downloadTest(const base::Context& ctx, Server& server);
  base::Result<void> uploadTest(const base::Context& ctx, Server& server);

  Totals totals() const;
  // Back to zero totals and no samples.
  void reset();

  const Options& options() const { return options_; }

 private:
  base::Result<std::string> get(const base::Context& ctx, const std::string& url, size_t maxBytes);
  base::Result<double> transfer(const base::Context& ctx, const Server& server, bool upload);
  base::Result<http::Response> send(const base::Context& ctx, const http::Request& request);

  Options options_;
  std::shared_ptr<http::HttpRequestDoer> doer_;
  mutable std::mutex mu_;
  std::optional<User> user_;  // guarded by mu_
  Totals totals_;             // guarded by mu_
};

// Great-circle distance in km between two positions in decimal degrees (mean Earth radius 6371 km).
double distanceKm(double lat1, double lon1, double lat2, double lon2);

}  // namespace speedtest
