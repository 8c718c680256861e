/*
 * Keeps one internet speed measurement current, in memory and in the key-value store. A status
 * check asks whether the result at hand still serves; if not, it measures, publishes, stores, and
 * asks again before it reports READY. A fresh result in memory is not enough: a check ends without
 * a refresh only when the stored record is fresh and its address equals the one the speed-test
 * service reports.
 */
#include "src/metrics/speedtest/speedtest.h"

#include <chrono>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/speedtest/speedtest.h"
#include "src/env/env.h"
#include "src/localdb/store.h"
#include "src/monitoring/state.h"

namespace tolm::metrics {
namespace {

base::Logger& log() { return base::logger("agent:metrics"); }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().now().time_since_epoch()).count();
}

// Takes a pointer to const: from here on the result is shared with readers, so its fields are set
// before this call.
void publish(std::shared_ptr<const TolmAgentSpeedTestResult> result) { publishSpeedTestResult(std::move(result)); }

std::mutex clientMu;
std::shared_ptr<speedtest::Client> installedClient;  // guarded by clientMu
std::shared_ptr<speedtest::Client> settingClient;    // guarded by clientMu; made on first use

std::string reasonText(const std::optional<base::Error>& reason) { return reason ? reason->text() : "<nil>"; }

// Drops the fraction: 1,999,999 ns becomes 1, and anything under a millisecond becomes 0.
int64_t wholeMillis(std::chrono::nanoseconds d) { return d.count() / 1'000'000; }

}  // namespace

// An installed client wins over the one made from the setting. Callers share ownership, so a
// measurement under way keeps its client alive when another is installed.
std::shared_ptr<speedtest::Client> speedTestClient() {
  std::lock_guard lock(clientMu);
  if (installedClient) return installedClient;
  if (!settingClient) {
    speedtest::Options options;
    options.baseUrl = env::setting("TOLM_SPEEDTEST_URL", "");
    settingClient = std::make_shared<speedtest::Client>(std::move(options));
  }
  return settingClient;
}

void installSpeedTestClient(std::shared_ptr<speedtest::Client> client) {
  std::lock_guard lock(clientMu);
  installedClient = std::move(client);
}

AgeCheck checkIfSpeedTestResultIsRecentEnough(const TolmAgentSpeedTestResult& result, int64_t now) {
  const int64_t age = (now - result.timestamp()) / 1000;  // truncates toward zero
  // The limit itself counts as fresh: 28800 s passes, 28801 s does not.
  if (age <= SpeedTestFreshSeconds) {
    log().infof("SpeedTest result is recent enough (%d seconds ago)", age);
    return {};
  }
  return {age > SpeedTestExpiredSeconds,
          base::Error(base::sprintf("SpeedTestResult is too old: (%ds) (must be maximum %ds old before being refreshed!)",
                                    age, SpeedTestFreshSeconds))};
}

RefreshDecision CheckIfSpeedTestShouldBeRefreshed(const base::Context& ctx) {
  // An old held result settles the matter without the store or the network. A fresh one does not,
  // since the public address may have changed after it was measured.
  if (const auto held = LatestTolmAgentSpeedTestResult()) {
    const AgeCheck age = checkIfSpeedTestResultIsRecentEnough(*held, nowMillis());
    if (age.tooOld) return {true, age.fullyExpired, age.tooOld};
  }
  auto stored = localdb::Get(localdb::AgentSpeedTestBucket, localdb::AgentSpeedTestLatestKey);
  if (!stored) return {true, true, stored.error()};
  auto record = std::make_shared<TolmAgentSpeedTestResult>();
  if (auto decoded = tolmtypes::decodeMetricsMessage(*stored, *record); !decoded) {
    log().error("Error while decoding tolmAgentSpeedTestResult");
    return {true, true, decoded.error()};
  }
  // Asked only once there is a record to compare with. A failure counts as fully expired, however
  // fresh the held result is, so the caller drops the status to STARTING.
  auto user = speedTestClient()->fetchUserInfo(ctx);
  if (!user) return {true, true, user.error()};
  if (user->ip == record->client_ip()) {
    const AgeCheck age = checkIfSpeedTestResultIsRecentEnough(*record, nowMillis());
    if (age.tooOld) return {true, age.fullyExpired, age.tooOld};
    // Runs on each check that needs no refresh, so the decoded record replaces the held result
    // then too, not only after a restart.
    publish(std::move(record));
    return {false, false, std::nullopt};
  }
  log().infof("Current ClientIp: %s, Last speed test result ClientIp: %s", user->ip, record->client_ip());
  log().info("Public IP changed from previous speedtest, regenerating speedtest result...");
  return {true, true, std::nullopt};
}

// Each step returns its error at once, so a failure before the publish leaves both the held result
// and the stored record as they were.
base::Result<void> GenerateAndSaveSpeedTestValues(const base::Context& ctx) {
  log().info("Refreshing Latest speed test result...");
  const auto client = speedTestClient();
  auto user = client->fetchUserInfo(ctx);
  if (!user) return std::unexpected(user.error());
  auto servers = client->fetchServers(ctx);
  if (!servers) return std::unexpected(servers.error());
  auto chosen = speedtest::Client::findServer(*servers);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return std::unexpected(speedtest::ErrNoServers);
  // The tests put their figures into this copy and the result below is read from it, so all three
  // must come first.
  speedtest::Server server = chosen->front();
  if (auto r = client->pingTest(ctx, server); !r) return r;
  if (auto r = client->downloadTest(ctx, server); !r) return r;
  if (auto r = client->uploadTest(ctx, server); !r) return r;

  auto result = std::make_shared<TolmAgentSpeedTestResult>();
  result->set_timestamp(nowMillis());
  result->set_client_ip(user->ip);
  result->set_client_latitude(user->lat);
  result->set_client_longitude(user->lon);
  result->set_client_isp(user->isp);
  result->set_server_url(server.url);
  result->set_server_latitude(server.lat);
  result->set_server_longitude(server.lon);
  result->set_server_city(server.name);
  result->set_server_country(server.country);
  result->set_server_sponsor(server.sponsor);
  result->set_server_id(server.id);
  result->set_server_host_port(server.host);
  result->set_server_distance_from_client(server.distance);
  result->set_latency(wholeMillis(server.latency));
  result->set_max_latency(wholeMillis(server.maxLatency));
  result->set_min_latency(wholeMillis(server.minLatency));
  result->set_jitter(wholeMillis(server.jitter));
  result->set_download_speed(server.dlSpeed);
  result->set_upload_speed(server.ulSpeed);
  // Publishing comes before encoding and storing, so an error in either still leaves the new
  // result in memory.
  publish(result);

  auto encoded = tolmtypes::encodeMetricsMessage(*result);
  if (!encoded) {
    log().error(encoded.error().text());
    return std::unexpected(encoded.error());
  }
  client->reset();
  auto stored = localdb::AddOrUpdate(localdb::AgentSpeedTestBucket, localdb::AgentSpeedTestLatestKey, *encoded);
  log().info("Done Refreshing Latest speed test result...");
  return stored;
}

void updateSpeedTestStatus(const base::Context& ctx) {
  auto& l = log();
  auto ready = [&] {
    l.info("Self monitoring -- SpeedTestStatus LatestTolmAgentSpeedTestResult is valid!");
    l.info("Self monitoring -- SpeedTestStatus is 'READY'!");
    monitoring::SpeedtestStatus.set(monitoring::READY);
  };
  l.info("Self monitoring -- Updating SpeedTestStatus...");
  const RefreshDecision decision = CheckIfSpeedTestShouldBeRefreshed(ctx);
  if (!decision.refresh) {
    ready();
  } else {
    // At an age between 8 and 12 hours the status is left alone: a READY node stays READY while it
    // measures, and even if that measurement fails.
    if (decision.fullyExpired) {
      l.info("Self monitoring -- SpeedTestStatus LatestTolmAgentSpeedTestResult needs to be refreshed and is fully expired!");
      monitoring::SpeedtestStatus.set(monitoring::STARTING);
      l.infof("Self monitoring -- SpeedTestStatus LatestTolmAgentSpeedTestResult is not valid, reason: %v",
              reasonText(decision.reason));
      l.info("Self monitoring -- SpeedTestStatus is 'STARTING'!");
    } else {
      l.info("Self monitoring -- SpeedTestStatus LatestTolmAgentSpeedTestResult needs to be refreshed but is not fully expired!");
    }
    l.info("Self monitoring -- SpeedTestStatus will regenerate a new speed test...");
    if (auto measured = GenerateAndSaveSpeedTestValues(ctx); !measured) {
      l.infof("Self monitoring -- SpeedTestStatus failed to regenerate a new speed test: %s", measured.error().text());
    } else {
      // Decides again from the store and the service: READY needs a record that reads back, is
      // fresh and carries the current address.
      const RefreshDecision after = CheckIfSpeedTestShouldBeRefreshed(ctx);
      if (after.refresh) {
        l.infof("Self monitoring -- SpeedTestStatus LatestTolmAgentSpeedTestResult is not valid, reason: %s",
                reasonText(after.reason));
      } else {
        ready();
      }
    }
  }
  l.info("Self monitoring -- Done updating SpeedTestStatus");
}

void InitBackgroundSpeedTest(const base::Context& ctx) {
  // Set first because a record between 8 and 12 hours old makes the check leave the status as it
  // finds it.
  monitoring::SpeedtestStatus.set(monitoring::STARTING);
  updateSpeedTestStatus(ctx);
}

void RunBackgroundSpeedTest(const base::Context& ctx) {
  InitBackgroundSpeedTest(ctx);
  // The sleep reports false once ctx is done, which ends the loop. The storage status is
  // recomputed after the check so that it takes in the status just set.
  while (base::clock().sleepFor(ctx, SpeedTestCheckPeriod)) {
    updateSpeedTestStatus(ctx);
    monitoring::UpdateStorageStatus();
  }
}

}  // namespace tolm::metrics
