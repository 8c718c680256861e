// GET and PUT "/settings": the space the device offers (kept in the platform's device record) and
// the data location (kept in "config.yaml"; a new one moves the data and ends the process).
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "lib/base/json/writer.h"
#include "src/api/datamove/move.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/request.h"
#include "src/api/handlers/services.h"
#include "src/api/handlers/steps.h"
#include "src/api/identity/identity.h"
#include "src/api/schemas/schemas.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/monitoring/state.h"
#include "src/mutable/devices.h"
#include "src/mutable/state.h"

namespace tolm::api {
namespace {

// The exit is scheduled before PutSettings writes its answer, so this delay is the time left for
// the answer to go out.
constexpr std::chrono::milliseconds kExitDelay{500};

// Reads the configuration at each call, so a call after a move can differ from one made before it.
std::string liveLocation() { return config::AgentConfig().DataLocation.value_or(config::TolmPath()); }

struct SettingsBody {
  std::optional<std::string> dataLocation;
  std::optional<float> storageSize;
};

// An empty body counts as {}, which leaves both members unset and makes a PUT change nothing. The
// parser is told not to throw, so malformed text shows up as a discarded value and becomes an
// ordinary failure.
base::Result<SettingsBody> readSettings(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::fail("the body is not a JSON object");
  SettingsBody out;
  if (j.contains("dataLocation") && !j["dataLocation"].is_null()) {
    if (!j["dataLocation"].is_string()) return base::fail("dataLocation must be a text");
    out.dataLocation = j["dataLocation"].get<std::string>();
  }
  if (j.contains("storageSize") && !j["storageSize"].is_null()) {
    if (!j["storageSize"].is_number()) return base::fail("storageSize must be a number");
    const double v = j["storageSize"].get<double>();
    // The offer is a size: a negative or unbounded one would turn into a huge byte count.
    if (!std::isfinite(v) || v < 0 || v > 3.4e38) return base::fail("storageSize must be a non-negative number");
    // The bound checked above lies just under the largest float (about 3.403e38), so this
    // narrowing can't overflow.
    out.storageSize = static_cast<float>(v);
  }
  return out;
}

std::string answer(const std::string& location, std::optional<float> storageSize) {
  return schemas::toJson(schemas::Settings{location, storageSize});
}

// Prefers the installed delayed exit and otherwise builds one from exitProcess, which
// nodeServices() has filled if it was unset. The lambda takes its own copy of that function
// because it may run after `s` is gone.
void exitAfterDelay() {
  const NodeServices s = nodeServices();
  if (s.exitProcessAfterDelay) return s.exitProcessAfterDelay(kExitDelay);
  runInBackground([exit = s.exitProcess](const base::Context& ctx) {
    (void)ctx.waitFor(kExitDelay);
    // The result of the wait is ignored, so the process also ends when the wait is cut short.
    exit(0);
  });
}

}  // namespace

// Without a precision, to_chars writes the shortest text that reads back as the same float,
// whatever the locale: 2.5 becomes "2.5". GetSettings relies on this when it parses the stored
// text with from_chars.
std::string contributionGBText(float gigabytes) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, gigabytes, std::chars_format::general);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Counts a gigabyte as 1024^3 bytes, so 2.5 gives 2684354560.
uint64_t claimedBytesOf(float gigabytes) {
  const double bytes = static_cast<double>(gigabytes) * 1073741824.0;
  // Written as a negation so that NaN, which fails every comparison, also ends up as 0.
  if (!(bytes > 0)) return 0;
  // As a double this constant rounds up to 2^64, so everything that would not fit is caught here;
  // converting such a value to uint64_t is undefined behaviour.
  if (bytes >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

HandlerResult TolmAgentImpl::GetSettings(RouteContext& c, const GetSettingsParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  handTokenOn(c.request());
  // Only the local application may change whose identity the agent carries.
  if (isLocalClient(c.request())) (void)extractContributionAccountIDAndJWT(c.request(), ctx);
  if (refusedByStorageStatus(ctx, c, {monitoring::READY, monitoring::READY_LIMITED})) return {};
  auto device = mutablelayer::GetDevice(ctx, params.XTolmUserID);
  // Two different misses: a failed lookup answers 500, while a lookup that worked but found no
  // device answers 404 with a JSON null.
  if (!device) return handleError(ctx, c, 500, "Unable to retrieve device for : " + params.XTolmUserID);
  if (!*device) {
    c.json(404, "null\n");
    return {};
  }
  // Remains 0 when the device has no settings, no "ContributionGB" entry, or an entry that is not
  // a plain number.
  float storageSize = 0;
  if ((*device)->Settings) {
    auto it = (*device)->Settings->find("ContributionGB");
    if (it != (*device)->Settings->end()) {
      float v = 0;
      auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
      // The whole text must be consumed: "12abc" parses as 12 but stops early, so it is dropped
      // and 0 is answered.
      if (ec == std::errc() && end == it->second.data() + it->second.size()) storageSize = v;
    }
  }
  c.json(200, answer(liveLocation(), storageSize));
  return {};
}

// A local request passes the storage status gate, the device lookup and the body check before
// anything is changed. A new data location then takes over the request and ends in a process exit;
// otherwise the offer, if there is one, is claimed and stored in the device record.
HandlerResult TolmAgentImpl::PutSettings(RouteContext& c, const PutSettingsParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  // The node's settings, identity and data are the local application's: over TCP any user of
  // the platform could otherwise change a storage or super node's offer or move its data.
  if (!isLocalClient(c.request())) {
    // A remote request is refused either way; the body is read just to choose the message. One
    // that can't be parsed gets the general refusal.
    auto asked = readSettings(c.request().body);
    if (asked && asked->dataLocation && !datamove::namesLiveLocation(liveLocation(), *asked->dataLocation)) {
      return handleError(ctx, c, 403, "Unable to complete data move :only local clients may move the data location");
    }
    return handleError(ctx, c, 403, "Error when attempting to update the settings - only local clients may update the settings");
  }
  ActivityScope activity(traceId);
  handTokenOn(c.request());
  if (refusedByStorageStatus(ctx, c, {monitoring::READY, monitoring::READY_LIMITED})) return {};
  auto device = mutablelayer::GetDevice(ctx, params.XTolmUserID);
  if (!device) return handleError(ctx, c, 500, "Unable to retrieve device for : " + params.XTolmUserID);
  auto body = readSettings(c.request().body);
  if (!body) return handleError(ctx, c, 400, "Unable to parse request :" + body.error().text());

  const std::string live = liveLocation();
  // Sending the current location back is not a move, so a client may return the settings it was
  // given with just the size changed.
  if (body->dataLocation && !datamove::namesLiveLocation(live, *body->dataLocation)) {
    // Moving the data is for the local application only.
    if (!isLocalClient(c.request())) {
      return handleError(ctx, c, 403, "Unable to complete data move :only local clients may move the data location");
    }
    log().Info(ctx, "New data location asked, relocating data");
    auto moved = datamove::moveDataLocation(ctx, *body->dataLocation);
    monitoring::SelfMonitoringPaused = false;
    log().Info(ctx, "Asking the agent to stop to complete the process");
    // Runs after a failed move as well as a successful one, so both answers below are followed by
    // the exit.
    exitAfterDelay();
    if (!moved) return handleError(ctx, c, 500, "Unable to complete data move :" + moved.error().text());
    // Asks for the location again instead of using `live`, which was read before the move.
    c.json(200, answer(liveLocation(), body->storageSize));
    return {};
  }

  if (body->storageSize) {
    const float gigabytes = *body->storageSize;
    // Without a device record the effective space restarts from 0, and the new record below takes
    // its size from that value.
    if (!*device) contribute::setEffectiveContributedSpace(0);
    contribute::setClaimedContributedSpace(claimedBytesOf(gigabytes));
    const std::string text = contributionGBText(gigabytes);
    // A placeholder failure; both branches below overwrite it.
    base::Result<mutablelayer::Device> stored = base::fail("no device");
    if (*device) {
      // Works on a copy of the stored device, so its other settings survive and just
      // "ContributionGB" is replaced.
      mutablelayer::Device d = **device;
      if (!d.Settings) d.Settings.emplace();
      (*d.Settings)["ContributionGB"] = text;
      // Records the space in effect, which is kept apart from the claim set above.
      d.EffectiveContributionSize = contribute::EffectiveContributedSpace();
      stored = mutablelayer::UpdateDevice(ctx, params.XTolmUserID, d);
    } else {
      mutablelayer::Device d;
      d.EffectiveContributionSize = contribute::EffectiveContributedSpace();
      d.Settings = std::map<std::string, std::string>{{"ContributionGB", text}};
      stored = mutablelayer::CreateDevice(ctx, params.XTolmUserID, d);
    }
    if (!stored) return handleError(ctx, c, 500, "Unable to add/update device :" + stored.error().text());
  }
  // Nothing to change (no offer, no new location) changes nothing and answers the settings.
  c.json(200, answer(live, body->storageSize));
  return {};
}

}  // namespace tolm::api
