#include "lib/speedtest/speedtest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/http/server/server.h"

namespace speedtest {
namespace {

using ::testing::HasSubstr;

// The service and one test server on loopback, with a few knobs.
class LoopbackService {
 public:
  LoopbackService() : server_([this](http::ServerRequest& r, http::ResponseWriter& w) { serve(r, w); }) {
    auto port = server_.listenTcp("127.0.0.1", 0);
    if (port) base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  ~LoopbackService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }
  const std::string& base() const { return base_; }

  std::string serversJson;  // set before use; "%BASE%" stands for base()
  std::atomic<int> latencyHits{0};
  std::atomic<uint64_t> uploadedBytes{0};
  std::atomic<int> uploads{0};
  std::atomic<int> failDownloadsFrom{-1};  // the n-th download (0-based) and later answer 500
  std::atomic<int> downloads{0};
  std::string lastDownloadQuery;           // guarded by mu_
  std::string lastUploadFirstBytes;        // guarded by mu_
  // How long each /config and /s/download answer is held back (released when the service ends).
  std::atomic<int> configDelayMs{0};
  std::atomic<int> downloadDelayMs{0};
  // Misbehaviour: every download answers this many bytes whatever was asked (-1: as asked); the
  // configuration, latency and upload answers are these texts when set.
  std::atomic<int64_t> downloadAnswerBytes{-1};
  std::string configAnswer;   // guarded by mu_
  std::string latencyAnswer;  // guarded by mu_
  std::string uploadAnswer;   // guarded by mu_
  std::mutex mu_;

 private:
  void hold(int ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
  }
  void serve(http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.path == "/config") {
      hold(configDelayMs);
      std::lock_guard lock(mu_);
      if (!configAnswer.empty()) return w.json(200, configAnswer);
      return w.json(200, R"({"ip":"203.0.113.7","lat":"48.8566","lon":"2.3522","isp":"Fake"})");
    }
    if (r.path == "/servers") {
      std::string s = serversJson;
      for (size_t at; (at = s.find("%BASE%")) != std::string::npos;) s.replace(at, 6, base_);
      return w.json(200, s);
    }
    if (r.path == "/s/latency") {
      ++latencyHits;
      std::lock_guard lock(mu_);
      return w.send(200, "text/plain", latencyAnswer.empty() ? "pong" : latencyAnswer);
    }
    if (r.path == "/s/download") {
      const int n = downloads++;
      {
        std::lock_guard lock(mu_);
        lastDownloadQuery = r.rawQuery;
      }
      hold(downloadDelayMs);
      if (failDownloadsFrom >= 0 && n >= failDownloadsFrom) return w.send(500, "text/plain", "broken");
      size_t bytes = std::stoul(r.rawQuery.substr(r.rawQuery.find('=') + 1));
      if (downloadAnswerBytes >= 0) bytes = static_cast<size_t>(downloadAnswerBytes.load());
      return w.send(200, "application/octet-stream", std::string(bytes, 'x'));
    }
    if (r.path == "/s/upload") {
      ++uploads;
      uploadedBytes += r.body.size();
      {
        std::lock_guard lock(mu_);
        lastUploadFirstBytes = r.body.substr(0, 16);
      }
      std::lock_guard lock(mu_);
      return w.send(200, "text/plain", uploadAnswer.empty() ? "ok" : uploadAnswer);
    }
    w.send(404, "text/plain", "no");
  }

  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  http::Server server_;
  std::string base_;
};

Options smallTests(const std::string& base) {
  Options o;
  o.baseUrl = base + "/";
  o.pingCount = 3;
  o.downloadSize = 64 * 1024;
  o.uploadSize = 48 * 1024;
  o.maxRequests = 4;
  return o;
}

TEST(SpeedTestClient, ListsServersWithDistancesAndChoosesTheClosest) {
  LoopbackService service;
  ASSERT_FALSE(service.base().empty());
  service.serversJson = R"([
    {"url":"http://far/","lat":"40.7128","lon":"-74.0060","name":"New York","country":"US","sponsor":"A","id":"1","host":"far:8080"},
    {"url":"%BASE%/s","lat":"51.5074","lon":"-0.1278","name":"London","country":"GB","sponsor":"B","id":"2","host":"near:8080"},
    {"url":"http://nowhere","lat":"north","lon":"0","id":"3"},
    {"name":"no url is skipped"}
  ])";
  Client client(smallTests(service.base()));
  const auto ctx = base::Context::background();
  auto servers = client.fetchServers(ctx);  // asks for the caller first
  ASSERT_TRUE(servers) << servers.error().text();
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_EQ((*servers)[0].url, "http://far");
  EXPECT_NEAR((*servers)[0].distance, 5837, 5);  // Paris to New York
  EXPECT_NEAR((*servers)[1].distance, 343, 2);   // Paris to London
  EXPECT_EQ((*servers)[1].host, "near:8080");
  EXPECT_FALSE((*servers)[2].positionKnown);
  EXPECT_EQ((*servers)[2].distance, 0);

  auto chosen = Client::findServer(*servers);
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)[0].name, "London");
  EXPECT_EQ((*chosen)[1].name, "New York");
  EXPECT_EQ((*chosen)[2].id, "3");  // unknown position comes last
  auto preferred = Client::findServer(*servers, {"1"});
  ASSERT_TRUE(preferred);
  ASSERT_EQ(preferred->size(), 1u);
  EXPECT_EQ((*preferred)[0].name, "New York");
  auto none = Client::findServer({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoServers));
  EXPECT_FALSE(Client::findServer(*servers, {"9"}));
}

TEST(SpeedTestClient, MeasuresLatencyDownloadAndUploadAndResetsItsTotals) {
  LoopbackService service;
  service.serversJson = R"([{"url":"%BASE%/s","lat":"0","lon":"0","id":"1"}])";
  Client client(smallTests(service.base()));
  const auto ctx = base::Context::background();
  auto servers = client.fetchServers(ctx);
  ASSERT_TRUE(servers) << servers.error().text();
  Server s = (*servers)[0];
  ASSERT_TRUE(client.pingTest(ctx, s));
  EXPECT_EQ(service.latencyHits.load(), 3);
  EXPECT_GT(s.latency.count(), 0);
  EXPECT_LE(s.minLatency, s.latency);
  EXPECT_GE(s.maxLatency, s.latency);
  EXPECT_GE(s.jitter.count(), 0);
  EXPECT_LE(s.jitter, s.maxLatency - s.minLatency);

  ASSERT_TRUE(client.downloadTest(ctx, s));
  ASSERT_TRUE(client.uploadTest(ctx, s));
  EXPECT_GT(s.dlSpeed, 0);
  EXPECT_GT(s.ulSpeed, 0);
  // At most maxRequests requests, one after the other, from a sixteenth of the configured size
  // and doubling: 1/16, 1/8, 1/4 and 1/2 of it here.
  EXPECT_EQ(service.downloads.load(), 4);
  EXPECT_EQ(service.uploads.load(), 4);
  {
    std::lock_guard lock(service.mu_);
    EXPECT_EQ(service.lastDownloadQuery, "size=32768");
    EXPECT_NE(service.lastUploadFirstBytes, std::string(16, '\0'));  // random bytes, not zeros
  }
  EXPECT_EQ(service.uploadedBytes.load(), 15u * 3 * 1024);
  Totals t = client.totals();
  EXPECT_EQ(t.downloaded, 15u * 4 * 1024);
  EXPECT_EQ(t.uploaded, 15u * 3 * 1024);
  EXPECT_EQ(t.downloadSamples.size(), 1u);
  EXPECT_EQ(t.uploadSamples.size(), 1u);
  client.reset();
  t = client.totals();
  EXPECT_EQ(t.downloaded, 0u);
  EXPECT_TRUE(t.downloadSamples.empty());
}

TEST(SpeedTestClient, ReportsFailuresWithTheRequest) {
  LoopbackService service;
  service.serversJson = "not json";
  Client client(smallTests(service.base()));
  const auto ctx = base::Context::background();
  auto servers = client.fetchServers(ctx);
  ASSERT_FALSE(servers);
  EXPECT_THAT(servers.error().text(), HasSubstr("/servers: the answer is no JSON array"));

  // A transfer that fails mid-test fails the test.
  service.failDownloadsFrom = 2;
  Server s;
  s.url = service.base() + "/s";
  auto down = client.downloadTest(ctx, s);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), HasSubstr("/s/download?size=16384: status 500"));  // the third request
  EXPECT_EQ(client.totals().downloaded, 0u);

  Server gone;
  gone.url = service.base() + "/missing";
  auto ping = client.pingTest(ctx, gone);
  ASSERT_FALSE(ping);
  EXPECT_THAT(ping.error().text(), HasSubstr("GET " + service.base() + "/missing/latency: status 404"));

  Client unconfigured(Options{});
  auto user = unconfigured.fetchUserInfo(ctx);
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().is(ErrNotConfigured));
  EXPECT_EQ(user.error().text(), "speed-test service not configured");
  EXPECT_TRUE(unconfigured.fetchServers(ctx).error().is(ErrNotConfigured));

  // Nobody listening any more: a transport failure naming the request.
  std::string closedBase;
  {
    LoopbackService gone;
    closedBase = gone.base();
  }
  Client unreachable(smallTests(closedBase));
  auto failed = unreachable.fetchUserInfo(ctx);
  ASSERT_FALSE(failed);
  // Named once, as the sender names it.
  EXPECT_THAT(failed.error().text(), HasSubstr("speedtest: Get \"" + closedBase + "/config\": "));
  EXPECT_EQ(failed.error().text().find(closedBase), failed.error().text().rfind(closedBase)) << failed.error().text();
}

// The list is read entry by entry into its records, not as a document tree (which cost tens of
// times the size of a list of small entries), and no more than kMaxServers entries are kept.
TEST(SpeedTestClient, AServerListIsReadWithinItsOwnSize) {
  LoopbackService service;
  const auto ctx = base::Context::background();
  // Members of other kinds, nested values, non-object elements and duplicate keys.
  service.serversJson = R"([7, "x", null, [ {"url":"http://nested"} ],
    {"url":"http://a/","id":12,"lat":52.520,"lon":13.4e0,"name":{"url":"http://inner"},"sponsor":true,
     "extra":[{"url":"http://deeper"}],"country":"DE","country":"AT","host":null},
    {"id":"no url"}])";
  Client client(smallTests(service.base()));
  auto servers = client.fetchServers(ctx);
  ASSERT_TRUE(servers) << servers.error().text();
  ASSERT_EQ(servers->size(), 1u);
  const Server& a = (*servers)[0];
  EXPECT_EQ(a.url, "http://a");
  EXPECT_EQ(a.id, "12");
  EXPECT_EQ(a.lat, "52.52");
  EXPECT_EQ(a.lon, "13.4");
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.sponsor, "");
  EXPECT_EQ(a.country, "AT");
  EXPECT_EQ(a.host, "");
  EXPECT_TRUE(a.positionKnown);

  for (const char* broken : {"{\"url\":\"http://a\"}", "[{\"url\":\"http://a\"}] trailing", "[{\"url\":"}) {
    SCOPED_TRACE(broken);
    service.serversJson = broken;
    auto r = client.fetchServers(ctx);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("the answer is no JSON array"));
  }

  // Nearly 4 MiB of the smallest entries: only the first kMaxServers are kept.
  std::string list = "[";
  for (size_t i = 0; list.size() < (4 << 20) - 64; ++i) list += (i ? ",{\"url\":\"u" : "{\"url\":\"u") + std::to_string(i) + "\"}";
  list += "]";
  service.serversJson = list;
  servers = client.fetchServers(ctx);
  ASSERT_TRUE(servers) << servers.error().text();
  ASSERT_EQ(servers->size(), kMaxServers);
  EXPECT_EQ(servers->front().url, "u0");
  EXPECT_EQ(servers->back().url, "u" + std::to_string(kMaxServers - 1));
}

// A slow or hung server cannot hold a test longer than its bound.
TEST(SpeedTestClient, EveryRequestIsBounded) {
  LoopbackService service;
  const auto ctx = base::Context::background();
  Server s;
  s.url = service.base() + "/s";

  // Slow transfers: the test stops asking once its time is up and counts what finished.
  Options o = smallTests(service.base());
  o.maxRequests = 10;
  o.maxTestDuration = std::chrono::milliseconds(600);
  service.downloadDelayMs = 150;
  Client slow(o);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.downloadTest(ctx, s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(service.downloads.load(), 10);
  EXPECT_GT(s.dlSpeed, 0);
  EXPECT_LT(slow.totals().downloaded, 10u * 64 * 1024);

  // A server that answers nothing within the bound fails the test.
  service.downloadDelayMs = 20000;
  o.maxTestDuration = std::chrono::milliseconds(200);
  Client hung(o);
  auto down = hung.downloadTest(ctx, s);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), HasSubstr("download test: no request finished within 200 ms"));

  // The small requests have their own limit.
  service.configDelayMs = 20000;
  o.requestTimeout = std::chrono::milliseconds(200);
  Client stalled(o);
  auto user = stalled.fetchUserInfo(ctx);
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().is(base::ErrDeadlineExceeded)) << user.error().text();
}

// A service that answers more than asked gets no credit for it and cannot fill the agent's
// memory: every answer is bounded, and a download answer longer than the size asked for fails.
TEST(SpeedTestClient, AnswersAreBoundedAndExtraBytesAreNoSpeed) {
  LoopbackService service;
  const auto ctx = base::Context::background();
  Client client(smallTests(service.base()));
  Server s;
  s.url = service.base() + "/s";

  service.downloadAnswerBytes = 16 << 20;  // 16 MiB for every request of a few KiB
  auto down = client.downloadTest(ctx, s);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(http::ErrResponseTooLarge)) << down.error().text();
  EXPECT_THAT(down.error().text(), HasSubstr("/s/download?size=4096"));
  EXPECT_EQ(s.dlSpeed, 0);
  EXPECT_EQ(client.totals().downloaded, 0u);
  EXPECT_EQ(service.downloads.load(), 1);  // the first such answer ends the test

  // Empty answers: the error says what happened, not that nothing finished.
  service.downloadAnswerBytes = 0;
  down = client.downloadTest(ctx, s);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), HasSubstr("download test: the 4 requests that finished moved no byte"));

  // A shorter answer counts what arrived.
  service.downloadAnswerBytes = 1000;
  ASSERT_TRUE(client.downloadTest(ctx, s));
  EXPECT_EQ(client.totals().downloaded, 4000u);

  const std::string huge(1 << 20, 'x');
  {
    std::lock_guard lock(service.mu_);
    service.latencyAnswer = huge;
    service.uploadAnswer = huge;
    service.configAnswer = R"({"ip":"203.0.113.7","isp":")" + huge + R"("})";
  }
  auto ping = client.pingTest(ctx, s);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().is(http::ErrResponseTooLarge)) << ping.error().text();
  auto up = client.uploadTest(ctx, s);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(http::ErrResponseTooLarge)) << up.error().text();
  auto user = client.fetchUserInfo(ctx);
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().is(http::ErrResponseTooLarge)) << user.error().text();
}

// The address becomes a label, a stored record and a geo-IP request's path: only an IP literal.
TEST(SpeedTestClient, TheCallersAddressMustBeAnIpLiteral) {
  LoopbackService service;
  const auto ctx = base::Context::background();
  struct Case {
    std::string ip;
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.7", true},      {"2001:db8::1", true},   {"::1", true},
      {"../../admin?x=", false},  {"203.0.113", false},    {" 203.0.113.7", false},
      {"203.0.113.7/24", false},  {"example.org", false},  {"2001:db8::1%eth0", false},
      // inet_pton reads only up to a NUL: the whole text must be the address.
      {std::string("198.51.100.9\0../../admin?x=", 27), false}, {std::string("::1\0", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    {
      std::lock_guard lock(service.mu_);
      service.configAnswer = nlohmann::json{{"ip", c.ip}, {"lat", "1"}, {"lon", "2"}}.dump();
    }
    Client client(smallTests(service.base()));
    auto user = client.fetchUserInfo(ctx);
    EXPECT_EQ(user.has_value(), c.ok);
    if (user) {
      EXPECT_EQ(user->ip, c.ip);
    } else {
      EXPECT_FALSE(c.ok);
      EXPECT_THAT(user.error().text(), HasSubstr("is no IPv4 or IPv6 address"));
      EXPECT_FALSE(client.fetchServers(ctx));  // nor a server list measured from it
    }
  }
}

TEST(SpeedTestClient, AContextDoneStopsATransfer) {
  LoopbackService service;
  Client client(smallTests(service.base()));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  Server s;
  s.url = service.base() + "/s";
  auto down = client.downloadTest(ctx, s);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(base::ErrCanceled));
}

}  // namespace
}  // namespace speedtest
