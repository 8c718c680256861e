// This machine's device record, the private swarm (key check, configuration in contribution
// mode), send records and the event log. Thin wrappers that turn the answer into a result or an
// error text; stateless and safe from any thread. The device id is env::MachineID().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/api/tolmplatformv1/api.h"

namespace tolm::mutablelayer {

using Device = tolmplatformv1::Device;

// No list and no error when the platform answers 404.
base::Result<std::optional<std::vector<Device>>> GetAllDevices(const base::Context& ctx, const std::string& userId);
// No device and no error when the platform answers 404.
base::Result<std::optional<Device>> GetDevice(const base::Context& ctx, const std::string& userId);
base::Result<Device> UpdateDevice(const base::Context& ctx, const std::string& userId, const Device& device);
// Sets device.DeviceId to the machine id, then creates it.
base::Result<Device> CreateDevice(const base::Context& ctx, const std::string& userId, Device& device);
base::Result<void> IncreaseEffectiveContribution(const base::Context& ctx, const std::string& userId, int64_t bytes);
base::Result<void> UpdateDeviceSettings(const base::Context& ctx, const std::string& userId,
                                        const std::map<std::string, std::string>& settings);

base::Result<bool> ValidateHashedSwarmKeyWithTargetedPlatform(const base::Context& ctx, const std::string& hashedKey);

struct SwarmConfiguration {
  std::vector<std::string> dataPlaneBootstrap;
  std::vector<std::string> controlPlaneBootstrap;
  std::string swarmKey;
};
// Through PlatformClientWithAccessToken (an error before the first ApplyAccessToken).
base::Result<SwarmConfiguration> GetSwarmConfiguration(const base::Context& ctx);

base::Result<tolmplatformv1::TolmSendRecord> CreateTolmSendRecord(const base::Context& ctx,
                                                                  const tolmplatformv1::TolmSendRecord& record);
base::Result<tolmplatformv1::UpdateTolmSendRecord> UpdateTolmSendRecord(const base::Context& ctx,
                                                                        const std::string& sendItemId,
                                                                        const tolmplatformv1::UpdateTolmSendRecord& record);
// True only for a 200 answer; asked without any token.
bool IsValidSendID(const base::Context& ctx, const std::string& sendId);

// Posts the event as the one element of a JSON array to the events service.
base::Result<void> LogEvent(const base::Context& ctx, const nlohmann::json& event);
// The same for an event already encoded (its key order and numbers kept as written); a text that
// is not one JSON value is an error and nothing is sent.
base::Result<void> LogEventJson(const base::Context& ctx, std::string_view eventJson);

}  // namespace tolm::mutablelayer
