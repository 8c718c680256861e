// The two reports of a user's device to the platform (user, consumer and provider nodes):
//
// - the contribution report, every 600 s while the node is "READY" and the user's account is
//   known: the gigabyte-hours of one period (min(offer, free space) / 2^30 / 6), the period since
//   the last report sent, and, once a speed-test result exists, the bandwidth and the geo-IP
//   region; signed with the control-plane key over "%s%s%v%v%s" of node id, account id, time
//   stamp, gigabyte-hours and machine id, with the public key alongside;
// - the device settings, every 120 s once a user is known: agent version, operating system,
//   storage status, time and host name.
//
// Failures are logged at Error through "agent:metrics" and never stop a loop; nothing is retried
// before the next period. The record and headers belong to the contribution loop alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/api/tolmplatformv1/api.h"

namespace tolm::metrics {

using tolmplatformv1::CreateNodeAccountContributionParams;
using tolmplatformv1::NodeAccountContribution;

// Fills "machineID" and, when the control-plane key and node id are configured and usable,
// "nodeID" and "periodEnd" (now); returns the headers with the public key (Base64 of the PEM
// "PUBLIC KEY" text of the key's SubjectPublicKeyInfo).
base::Result<CreateNodeAccountContributionParams> buildNodeAccountContribution(NodeAccountContribution& record);
// Refreshes the record for one report.
void updateNodeAccountContribution(NodeAccountContribution& record);
// The text that is signed.
std::string nodeAccountContributionSignedText(const NodeAccountContribution& record);
// Signs the record into the headers' "x-node-contribution-sig".
base::Result<void> signNodeAccountContribution(const NodeAccountContribution& record,
                                               CreateNodeAccountContributionParams& headers);
// One report: nothing unless "READY" with an account id; else refresh, sign and send.
base::Result<void> StreamNodeContributionInfo(NodeAccountContribution& record,
                                              CreateNodeAccountContributionParams& headers);
// Builds once, then reports every 600 s until `ctx` is done.
void NodeContributionInfoLoop(const base::Context& ctx);

// The settings map of now.
std::map<std::string, std::string> nodeSettings();
// One device-settings report, when a user is known.
void SendNodeSettingsUpdate();
// Every 120 s until `ctx` is done.
void NodeSettingsUpdateLoop(const base::Context& ctx);

// Free bytes (all free blocks) of the file system holding a path; a failing query gives 0. Tests
// replace it (null restores the statvfs query).
void setFreeSpaceSourceForTesting(std::function<uint64_t(const std::string& path)> source);

}  // namespace tolm::metrics
