// Product analytics: "AGENT_UP" every hour (and when the local API adopts another user's token)
// followed by two updates of the user's profile, "FILE_UPLOADED" when an upload task ends and
// "FILE_DOWNLOADED" when a file download ends.
//
// The service is the deployment settings TOLM_ANALYTICS_URL and TOLM_ANALYTICS_TOKEN (no
// defaults); while either is unset one INFO line says so and nothing is ever sent. Every event
// carries the common properties (operating system, user, version, host, architecture, source,
// class and, when `lspci` finds any, the GPU names), its own properties merged over them. No
// "AGENT_UP" is sent while no user is known. The events of the other tasks are sent by kSenders
// threads owned here, from a queue of at most kQueueCapacity events: an event that finds the queue
// full is dropped with one Warn line. Every request ends within kRequestTimeout. A failure is
// logged at Error through "agent:analytics" and the event is lost.
// The token never reaches a log line. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/analytics/analytics.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/metrics/download_event.h"
#include "src/metrics/upload_event.h"

namespace tolm::analytics {

using Properties = ::analytics::Properties;

inline constexpr size_t kSenders = 2;
inline constexpr size_t kQueueCapacity = 16;
inline constexpr std::chrono::seconds kRequestTimeout{10};

// An event's own properties; ConcatProps copies every entry of `other` over these.
struct TolmEventProperties {
  Properties values;
  TolmEventProperties& ConcatProps(const TolmEventProperties* other);
};

// Builds the client from the settings (or logs that analytics is off). Called once at start-up
// before the loop; again in tests.
void InitAnalyticsClient();
// LogAgentUp every `interval` until `ctx` is done; the first one an interval after the start.
void InitAnalytics(const base::Context& ctx, std::chrono::nanoseconds interval);

void LogAgentUp();
// Start LogAgentUp on a task of its own (the local API, on another user's token).
void LogAgentUpInBackground();
void LogFileUploaded(const metrics::FileUploadEvent& event);
void LogFileDownloaded(const metrics::FileDownloadedEvent& event);

// The pieces, for their rules.
TolmEventProperties fileUploadedProperties(const metrics::FileUploadEvent& event);
TolmEventProperties fileDownloadedProperties(const metrics::FileDownloadedEvent& event);
// The names of the display controllers in `lspci -vnn` output, joined with ", ".
base::Result<std::string> parseGpuNames(std::string_view lspciOutput);
base::Result<std::string> getGPUName();
// The BCP 47 tag of the first of LC_ALL, LC_MESSAGES and LANG that is set ("en_US.UTF-8" gives
// "en-US"); "und" when none is, or for "C" and "POSIX".
std::string systemLocale();

// Waits (real time, up to `limit`) until every event task has ended. For tests.
bool waitForEventTasksForTesting(std::chrono::milliseconds limit = std::chrono::seconds(10));
// Tests: another time limit than kRequestTimeout for the requests from now on.
void setRequestTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace tolm::analytics
