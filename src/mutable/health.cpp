#include "src/mutable/health.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/http/client/client.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"

namespace tolm::mutablelayer {
namespace {

void setStatusToStartingAndLogError(const std::string& error) {
  monitoring::MutableLayerStatus.set(monitoring::STARTING);
  const base::Context bg = base::Context::background();
  log().Errorf(bg, "Self monitoring -- Error when attempting to get Mutable Layer Platform health endpoint: %s", error);
  log().Info(bg, "Self monitoring -- Mutable Layer Platform status: DOWN");
}

std::shared_ptr<http::HttpRequestDoer> healthClient() {
  // A client of its own: never the retrying sender, no token, no trace id.
  static std::shared_ptr<http::HttpRequestDoer> doer = std::make_shared<http::CurlDoer>(
      http::CurlOptions{.connectTimeout = HealthCheckTimeout, .stallTimeout = HealthCheckTimeout});
  return doer;
}

}  // namespace

void UpdateMutableLayerStatus() {
  const base::Context bg = base::Context::background();
  log().Info(bg, "Self monitoring -- Checking Mutable Layer Platform status on  : " + platformApiBase());
  base::CancelScope scope(bg, HealthCheckTimeout);
  // The health JSON is a status and a few components.
  http::Request request{.method = "GET", .url = platformHealthEndpoint(), .maxResponseBytes = 64 << 10};
  auto answer = healthClient()->Do(scope.ctx, request);
  if (!answer) return setStatusToStartingAndLogError(answer.error().text());
  // The HTTP status is not examined: any answer carrying the health JSON is used.
  nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return setStatusToStartingAndLogError("invalid health answer");
  std::string status;
  if (auto it = body.find("status"); it != body.end()) {
    if (!it->is_string()) return setStatusToStartingAndLogError("invalid health answer");
    status = it->get<std::string>();
  }
  SetPlatformHealthStatus(status);
  if (status == "UP") {
    monitoring::MutableLayerStatus.set(monitoring::READY);
    log().Info(bg, "Self monitoring -- Mutable Layer Platform status: READY");
    return;
  }
  // A platform that reports itself not up is treated like one that cannot be reached.
  monitoring::MutableLayerStatus.set(monitoring::STARTING);
  log().Info(bg, "Self monitoring -- Mutable Layer Platform status: DOWN");
}

void updateStatusIndefitely(const base::Context& ctx) {
  while (base::clock().sleepFor(ctx, HealthCheckPeriod)) {
    UpdateMutableLayerStatus();
    monitoring::UpdateStorageStatus();
  }
}

StatusLoop::StatusLoop(const base::Context& loopCtx)
    : scope_(loopCtx), thread_([ctx = scope_.ctx] { updateStatusIndefitely(ctx); }) {}

StatusLoop::~StatusLoop() {
  scope_.cancel();
  thread_.join();
}

std::unique_ptr<StatusLoop> InitMutable(const base::Context& loopCtx) {
  UpdateMutableLayerStatus();
  monitoring::UpdateStorageStatus();
  return std::make_unique<StatusLoop>(loopCtx);
}

}  // namespace tolm::mutablelayer
