/*
 * Turns answers of the platform and the events service into results. The usual path is one
 * request, then three outcomes in a fixed order: no answer, the success status with its parsed
 * body, and an error text for what remains. Calls on a single device name it by env::MachineID(),
 * so they act on the machine they run on. No state is kept between calls, but the clients have to
 * be set up first.
 */
#include "src/mutable/devices.h"

#include "lib/base/format.h"
#include "lib/openapi/client/json.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/mutable/state.h"

namespace tolm::mutablelayer {
namespace v1 = tolmplatformv1;

namespace {
// A template because the response type differs with the endpoint. Call it when r holds no answer;
// the caller wraps the returned error in std::unexpected.
template <typename R>
base::Error platformFailure(const base::Context& ctx, const R& r) {
  log().Errorf(ctx, "Platform: %s", r.error().text());
  return r.error();
}
}  // namespace

// The result has two layers: a failed Result is an error, an empty optional is a 404, and a list
// without elements is a 200 with an empty array. A caller has to test both layers before using the
// list.
base::Result<std::optional<std::vector<Device>>> GetAllDevices(const base::Context& ctx, const std::string& userId) {
  auto r = PlatformClient()->GetUserDevicesWithResponse(ctx, userId, {});
  if (!r) return std::unexpected(platformFailure(ctx, r));
  if (r->StatusCode() == 404) return std::optional<std::vector<Device>>();
  if (r->StatusCode() == 200 && r->JSON200) return std::optional<std::vector<Device>>(*r->JSON200);
  return base::fail("Error while retrieving user device : " + r->Status());
}

base::Result<std::optional<Device>> GetDevice(const base::Context& ctx, const std::string& userId) {
  auto r = PlatformClient()->GetUserDeviceWithResponse(ctx, userId, env::MachineID(), {});
  if (!r) return std::unexpected(platformFailure(ctx, r));
  if (r->StatusCode() == 404) return std::optional<Device>();
  if (r->StatusCode() == 200 && r->JSON200) return std::optional<Device>(*r->JSON200);
  return base::fail("Error while retrieving user device : " + r->Status());
}

// Sends just EffectiveContributionSize and Settings; changes to other fields of device are not
// carried over. The record is picked by env::MachineID() and not by device.DeviceId, and a 404 is
// an error here, unlike in GetDevice.
base::Result<Device> UpdateDevice(const base::Context& ctx, const std::string& userId, const Device& device) {
  auto r = PlatformClient()->UpdateUserDeviceWithResponse(ctx, userId, env::MachineID(), {},
                                                          v1::UpdateDevice{device.EffectiveContributionSize, device.Settings});
  if (!r) return std::unexpected(platformFailure(ctx, r));
  if (r->StatusCode() == 200 && r->JSON200) return *r->JSON200;
  return base::fail("Error while updating user device : " + r->Status());
}

base::Result<Device> CreateDevice(const base::Context& ctx, const std::string& userId, Device& device) {
  // Written into the caller's object before the request, so the id stays changed even when the
  // creation fails.
  device.DeviceId = env::MachineID();
  auto r = PlatformClient()->CreateUserDeviceWithResponse(ctx, userId, {}, device);
  if (!r) return std::unexpected(platformFailure(ctx, r));
  if (r->StatusCode() == 201 && r->JSON201) return *r->JSON201;
  return base::fail("Error while creating user device :" + std::to_string(r->StatusCode()));
}

base::Result<void> IncreaseEffectiveContribution(const base::Context& ctx, const std::string& userId, int64_t bytes) {
  v1::UpdateEffectiveContributionAndSettings body;
  // Settings stays unset, since the same endpoint serves UpdateDeviceSettings; each of the two
  // functions fills its own field and leaves the other out.
  body.IncreaseEffectiveContributionSize = bytes;
  auto r = PlatformClient()->UpdateDeviceEffectiveContributionAndSettingsWithResponse(ctx, userId, env::MachineID(), {}, body);
  if (!r) return std::unexpected(platformFailure(ctx, r));
  if (r->StatusCode() == 200 && r->JSON200) return base::ok();
  return base::fail("Unable to update effective contribution size");
}

base::Result<void> UpdateDeviceSettings(const base::Context& ctx, const std::string& userId,
                                        const std::map<std::string, std::string>& settings) {
  v1::UpdateEffectiveContributionAndSettings body;
  body.Settings = settings;
  auto r = PlatformClient()->UpdateDeviceEffectiveContributionAndSettingsWithResponse(ctx, userId, env::MachineID(), {}, body);
  if (!r) return std::unexpected(platformFailure(ctx, r));
  if (r->StatusCode() == 200 && r->JSON200) return base::ok();
  return base::fail("Unable to update settings of device");
}

// The value is true whenever there is one: a refusal is an error and not false, so callers have to
// test the result itself. A 204 gives true, a 404 or a 500 an error text.
base::Result<bool> ValidateHashedSwarmKeyWithTargetedPlatform(const base::Context& ctx, const std::string& hashedKey) {
  auto r = PlatformClient()->ValidateSwarmWithResponse(ctx, hashedKey);
  if (!r) return std::unexpected(platformFailure(ctx, r));
  const int status = r->StatusCode();
  if (status == 204) return true;
  if (status == 404) {
    return base::fail(base::sprintf("HashedSwarmKey %s with targeted Platform not available, received HTTP status code: %d",
                                    hashedKey, status));
  }
  if (status == 400) return base::fail(base::sprintf("Invalid HashedSwarmKey %s, received HTTP status code: %d", hashedKey, status));
  return base::fail(base::sprintf("unable to validate HashedSwarmkey %s, received HTTP status code: %d", hashedKey, status));
}

base::Result<SwarmConfiguration> GetSwarmConfiguration(const base::Context& ctx) {
  auto client = PlatformClientWithAccessToken();
  if (!client) return base::fail("could not retrieve swarm - the agent has no access token yet");
  // A local copy, so both node ids below come from one reading of the configuration. An id that is
  // not set goes out as empty text.
  const auto cfg = config::AgentConfig();
  v1::GetSwarmConfigurationParams params;
  params.XTolmUserId = CurrentUserID();
  params.XTolmVersion = std::string(env::AgentVersion);
  params.XTolmIpfsPublicId = cfg.DataPlaneNodeId.value_or("");
  params.XTolmP2pPublicId = cfg.ControlPlaneNodeId.value_or("");
  auto r = client->GetSwarmConfigurationWithResponse(ctx, params);
  if (!r) {
    log().Errorf(ctx, "Platform: %s", r.error().text());
    return base::fail("could not retrieve swarm - " + r.error().text());
  }
  if (r->StatusCode() == 200 && r->JSON200) {
    const auto& s = *r->JSON200;
    // A field missing from the answer becomes an empty list or an empty key, so success does not
    // promise that a swarm key is there.
    return SwarmConfiguration{s.IpfsbootstrapNodes.value_or(std::vector<std::string>{}),
                              s.P2pbootstrapNodes.value_or(std::vector<std::string>{}), s.Swarm.value_or("")};
  }
  // Pointers to the optionals let one loop look at the four typed error bodies. The first one
  // filled supplies the message; a status without a typed body, such as 503, falls through to the
  // last error.
  const std::optional<v1::Error>* bodies[] = {&r->JSON400, &r->JSON404, &r->JSON426, &r->JSON500};
  for (const auto* e : bodies) {
    if (e->has_value()) return base::fail("could not retrieve swarm - " + (*e)->Message);
  }
  return base::fail("could not retrieve swarm - unexpected answer " + r->Status());
}

base::Result<v1::TolmSendRecord> CreateTolmSendRecord(const base::Context& ctx, const v1::TolmSendRecord& record) {
  auto r = PlatformClient()->CreateTolmSendRecordWithResponse(ctx, record);
  if (!r) {
    log().Errorf(ctx, "Platform CreateTolmSendRecord: %s", r.error().text());
    return std::unexpected(r.error());
  }
  if (r->StatusCode() == 201 && r->JSON201) return *r->JSON201;
  const std::string text = "Platform CreateTolmSendRecord response " + std::to_string(r->StatusCode());
  log().Error(ctx, text);
  return base::fail(text);
}

base::Result<v1::UpdateTolmSendRecord> UpdateTolmSendRecord(const base::Context& ctx, const std::string& sendItemId,
                                                            const v1::UpdateTolmSendRecord& record) {
  auto r = PlatformClient()->UpdateTolmSendRecordWithResponse(ctx, sendItemId, {}, record);
  if (!r) {
    log().Errorf(ctx, "Platform UpdateTolmSendRecord: %s", r.error().text());
    return std::unexpected(r.error());
  }
  // Returns the record as it was sent, without looking at the body, while CreateTolmSendRecord
  // returns the platform's answer.
  if (r->StatusCode() == 200) return record;
  const std::string text = "Platform UpdateTolmSendRecord response " + std::to_string(r->StatusCode());
  log().Error(ctx, text);
  return base::fail(text);
}

bool IsValidSendID(const base::Context& ctx, const std::string& sendId) {
  // False also covers a request that got no answer, so it does not prove that the id is unknown.
  auto r = PlatformClientWithoutJWT()->GetTolmSendRecordBySendItemIDWithResponse(ctx, sendId, {});
  return r && r->StatusCode() == 200;
}

base::Result<void> LogEvent(const base::Context& ctx, const nlohmann::json& event) {
  std::string element;
  try {
    // dump() throws when a string in the event is not valid UTF-8; the catch makes that an error
    // result and nothing is sent.
    element = event.dump();
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return LogEventJson(ctx, element);
}

base::Result<void> LogEventJson(const base::Context& ctx, std::string_view eventJson) {
  tolmevents::Event event;
  if (auto compact = openapi::compactJsonText(eventJson); !compact) {
    return std::unexpected(compact.error());
  } else if (auto stored = event.UnmarshalJSON(*compact); !stored) {
    return std::unexpected(stored.error());
  }
  auto r = TolmEventsClient()->PostLogWithResponse(ctx, std::vector<tolmevents::Event>{event});
  if (!r) return base::fail("log event failed with error " + r.error().text());
  if (r->StatusCode() != 200) return base::fail(base::sprintf("status code %d received while logging event", r->StatusCode()));
  log().Info(ctx, "Event logged.");
  return base::ok();
}

}  // namespace tolm::mutablelayer
