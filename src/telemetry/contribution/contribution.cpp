/*
 * Two ticker-driven loops report the device: one carries a single record and its headers from
 * period to period, the other builds a new settings map for each report. The contribution record
 * is filled once by buildNodeAccountContribution; StreamNodeContributionInfo then refreshes, signs
 * and posts it. Refreshing has to come before signing, because the signature covers the time stamp
 * and gigabyte-hours just set.
 */
#include "src/telemetry/contribution/contribution.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/ticker.h"
#include "lib/hoststats/hoststats.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/crypto/rsa.h"
#include "src/env/env.h"
#include "src/health/geoip.h"
#include "src/metrics/latest_result.h"
#include "src/monitoring/state.h"
#include "src/mutable/devices.h"
#include "src/mutable/state.h"

namespace tolm::metrics {
namespace {

using namespace std::chrono_literals;

base::Logger& log() { return base::logger("agent:metrics"); }

constexpr auto kContributionPeriod = 600s;
constexpr auto kSettingsPeriod = 120s;
// A platform call that has not ended within this time is given up (retries included).
constexpr auto kPlatformTimeout = 30s;
constexpr double kPerGiB = 9.313225746154785e-10;  // 2^-30

std::mutex sourceMu;
std::function<uint64_t(const std::string&)> freeSpaceSource;  // guarded by sourceMu

uint64_t freeBytes(const std::string& path) {
  {
    // The source runs with sourceMu held, so it must not call setFreeSpaceSourceForTesting, and
    // replacing it waits for a running call to end.
    std::lock_guard lock(sourceMu);
    if (freeSpaceSource) return freeSpaceSource(path);
  }
  auto fs = hoststats::fileSystemStats(path);
  return fs ? fs->freeBlocks * fs->blockSize : 0;
}

}  // namespace

void setFreeSpaceSourceForTesting(std::function<uint64_t(const std::string& path)> source) {
  std::lock_guard lock(sourceMu);
  freeSpaceSource = std::move(source);
}

base::Result<CreateNodeAccountContributionParams> buildNodeAccountContribution(NodeAccountContribution& record) {
  // Set ahead of the checks, so the record has its machine id even when the build fails.
  record.MachineID = env::MachineID();
  const config::AgentConfigStruct cfg = config::AgentConfig();
  const std::string key = cfg.ControlPlanePrivateKey.value_or("");
  const std::string nodeId = cfg.ControlPlaneNodeId.value_or("");
  CreateNodeAccountContributionParams headers;
  if (key.empty() || nodeId.empty()) {
    return base::fail("invalid configuration, 'controlplaneprivatekey' or 'controlplanenodeid' is nil");
  }
  auto pair = crypto::GetAsymmetricKeyFromPrivate(key);
  if (!pair) return std::unexpected(pair.error());
  headers.XNodePublicKey = pair->PublicKey;
  record.NodeID = nodeId;
  // Start of the first period: the first refresh moves this value to PeriodStart.
  record.PeriodEnd = base::unixSeconds();
  return headers;
}

void updateNodeAccountContribution(NodeAccountContribution& record) {
  record.OwningAccountId = mutablelayer::CurrentUserAccountID();
  const int64_t now = base::unixSeconds();
  record.TimeStamp = now;
  const double free = static_cast<double>(freeBytes(config::AgentConfig().DataLocation.value_or("")));
  const double offer = static_cast<double>(contribute::ClaimedContributedSpace());
  // The smaller of offer and free space counts, and 600 s is a sixth of an hour: 100 GiB offered
  // with 40 GiB free gives 40 / 6 = 6.67. The divisor has to change together with
  // kContributionPeriod.
  record.AvailableContributionGBH = std::min(offer, free) * kPerGiB / 6;
  // Must run before PeriodEnd is overwritten, or the period would have no length.
  record.PeriodStart = record.PeriodEnd;
  record.PeriodEnd = now;
  auto latest = LatestTolmAgentSpeedTestResult();
  // Without a speed test BandWidth and Region keep what they held, which is unset in a new record.
  if (!latest) return;
  // The fraction is dropped, not rounded: 93.7 is reported as 93.
  record.BandWidth = static_cast<int64_t>(std::trunc(latest->download_speed()));
  health::GeoIP geo;
  if (auto looked = health::GetGeoIP(base::Context::background(), latest->client_ip()); looked) {
    geo = std::move(*looked);
  } else {
    log().error(looked.error().text());
  }
  // After a failed lookup geo is still empty, so the region becomes "/" and the report goes out
  // all the same.
  record.Region = geo.country_code + "/" + geo.region;
}

// The fields run together without separators and %v picks the form of the number, so a verifier
// has to rebuild the same bytes: "N", "A", 1700000000, 6.5 and "M" give "NA17000000006.5M".
std::string nodeAccountContributionSignedText(const NodeAccountContribution& r) {
  return base::sprintf("%s%s%v%v%s", r.NodeID, r.OwningAccountId, r.TimeStamp, r.AvailableContributionGBH, r.MachineID);
}

base::Result<void> signNodeAccountContribution(const NodeAccountContribution& record,
                                               CreateNodeAccountContributionParams& headers) {
  // Read from the configuration again for each report, so a key removed after launch makes the
  // next signing fail.
  const std::string key = config::AgentConfig().ControlPlanePrivateKey.value_or("");
  if (key.empty()) return base::fail("invalid configuration, 'controlplaneprivatekey' is nil");
  auto pair = crypto::GetAsymmetricKeyFromPrivate(key);
  if (!pair) return std::unexpected(pair.error());
  auto signature = crypto::SignWithPKCS1(base::Context::background(), nodeAccountContributionSignedText(record), *pair);
  if (!signature) {
    log().error("Signature generation error: ", signature.error());
    return std::unexpected(signature.error());
  }
  headers.XNodeContributionSig = *signature;
  return {};
}

base::Result<void> StreamNodeContributionInfo(NodeAccountContribution& record,
                                              CreateNodeAccountContributionParams& headers) {
  // Returning before the refresh leaves PeriodEnd alone, so the next report also covers the
  // skipped time.
  if (monitoring::GetStorageStatus() != monitoring::READY || mutablelayer::CurrentUserAccountID().empty()) return {};
  updateNodeAccountContribution(record);
  log().debug("signing node account contribution");
  if (auto signedOk = signNodeAccountContribution(record, headers); !signedOk) {
    log().errorf("signNodeAccountContribution error: %s", signedOk.error().text());
    return signedOk;
  }
  // Derived from the background context, so the end of the loop's context does not cut off a
  // report under way; the timeout bounds the call.
  const base::CancelScope bounded(base::Context::background(), kPlatformTimeout);
  auto answer = mutablelayer::PlatformClient()->CreateNodeAccountContributionWithResponse(bounded.ctx, headers, record);
  if (!answer) {
    log().errorf("Platform: %s", answer.error().text());
    return std::unexpected(answer.error());
  }
  // An answer other than 201 is logged but still returns success; a call without an answer returns
  // its error.
  if (answer->StatusCode() != 201) log().errorf("Platform: %s", "");
  return {};
}

void NodeContributionInfoLoop(const base::Context& ctx) {
  NodeAccountContribution record;
  CreateNodeAccountContributionParams headers;
  if (auto built = buildNodeAccountContribution(record); built) {
    headers = std::move(*built);
  } else {
    // The loop starts regardless; if the key is missing, signing fails and is logged again in each
    // period that gets that far.
    log().error("node contribution info", built.error());
  }
  base::Ticker ticker(kContributionPeriod);
  // The wait comes first, so the first report goes out one full period after launch.
  while (ticker.wait(ctx)) {
    if (auto r = StreamNodeContributionInfo(record, headers); !r) {
      log().errorf("StreamNodeContributionInfo: %s", r.error().text());
    }
  }
}

std::map<std::string, std::string> nodeSettings() {
  std::string host = "N/A";
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed array is offered, so the name stays terminated even if it is cut
  // short. On failure "N/A" is sent.
  if (::gethostname(name, sizeof name - 1) == 0) {
    host = name;
  } else {
    log().error("Could not retrieve host name", base::Error(env::errnoText(errno)));
  }
  return {{"agent_version", std::string(env::AgentVersion)},
          {"operating_system", "linux"},
          {"status", monitoring::GetStorageStatus()},
          {"timestamp", std::to_string(base::unixSeconds())},
          {"device_name", host}};
}

void SendNodeSettingsUpdate() {
  const std::string user = mutablelayer::CurrentUserID();
  if (user.empty()) return;
  const base::CancelScope bounded(base::Context::background(), kPlatformTimeout);
  if (auto r = mutablelayer::UpdateDeviceSettings(bounded.ctx, user, nodeSettings()); !r) {
    log().error("Error while sending node settings update: ", r.error());
  }
}

void NodeSettingsUpdateLoop(const base::Context& ctx) {
  base::Ticker ticker(kSettingsPeriod);
  while (ticker.wait(ctx)) SendNodeSettingsUpdate();
}

}  // namespace tolm::metrics
