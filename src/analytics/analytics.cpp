/*
 * Turns agent activity into analytics events and delivers them through a client that exists only
 * while both deployment settings are present. The hourly loop sends its reports on its own thread;
 * file events and reports requested by other code go through the queue of EventSenders. Either way
 * the user and class are fixed on the calling thread, and logEvent later adds the common
 * properties and makes the request. InitAnalyticsClient has to run first, because without a client
 * the sending functions return and do nothing. The client, the request time limit and the sender
 * queue are process-wide state.
 */
#include "src/analytics/analytics.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/ticker.h"
#include "lib/hoststats/command.h"
#include "lib/hoststats/hoststats.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/env/env.h"
#include "src/mutable/state.h"

namespace tolm::analytics {
namespace {

base::Logger& log() { return base::logger("agent:analytics"); }

std::mutex clientMu;
std::shared_ptr<const ::analytics::Client> client;  // guarded by clientMu; null while off

// Hands out a share of the client, so a request in progress keeps its client alive when
// InitAnalyticsClient replaces or clears it. The lock covers the copy alone, not the request.
std::shared_ptr<const ::analytics::Client> currentClient() {
  std::lock_guard lock(clientMu);
  return client;
}

std::atomic<int64_t> gRequestTimeoutMs{std::chrono::milliseconds(kRequestTimeout).count()};

// Every request to the service ends at its time limit.
base::CancelScope boundedRequest() {
  // The limit is read anew for each request. The scope starts from the background context, so
  // ending the hourly loop's context does not cancel a request under way.
  return base::CancelScope(base::Context::background(), std::chrono::milliseconds(gRequestTimeoutMs.load()));
}

// The senders of the events: kSenders threads take the events from a queue of at most
// kQueueCapacity; an event that finds the queue full is dropped. The threads are made on first
// use and live for the whole process, as does the owner.
class EventSenders {
 public:
  static EventSenders& instance() {
    // Allocated and never deleted: destroying a joinable std::thread calls std::terminate, so the
    // destructor must not run at process exit.
    static EventSenders* senders = new EventSenders();
    return *senders;
  }
  // False, with nothing queued, when the queue is full.
  bool start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueueCapacity) return false;
    queue_.push_back(std::move(fn));
    // Adds one thread per accepted event until there are kSenders: the first event makes one, the
    // second another, even if the first thread is idle by then. A new thread blocks on mu_ until
    // this call releases it.
    if (threads_.size() < kSenders) threads_.emplace_back([this] { run(); });
    cv_.notify_one();
    return true;
  }
  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Both conditions are needed: an event already taken by a sender has left the queue but is
    // still being sent. The result is false if the limit passes first.
    return idleCv_.wait_for(lock, limit, [&] { return busy_ == 0 && queue_.empty(); });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the removal from the queue, so waitIdle cannot find an
      // empty queue and no busy sender while an event is in hand.
      ++busy_;
      lock.unlock();
      // Runs unlocked, so that other threads can queue events and the other sender can work during
      // a slow request. Nothing here catches an exception, so one that leaves fn ends the process.
      fn();
      lock.lock();
      --busy_;
      idleCv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_; never joined
  size_t busy_ = 0;                          // guarded by mu_
};

// Builds the offset by hand to get the colon that RFC 3339 wants and strftime's %z does not write.
// The sign is split off first so that hours and minutes come from a positive number: an offset of
// -12600 seconds gives 3 and 30, hence "-03:30". A zero offset becomes "Z".
std::string rfc3339Local(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  const long abs = offset < 0 ? -offset : offset;
  return base::sprintf("%s%s%02d:%02d", buf, offset < 0 ? "-" : "+", abs / 3600, (abs % 3600) / 60);
}

// Who an event is about, read when the event is made: an event queued for a sender goes out
// naming the user and class of that moment, whoever is signed in when it is sent.
struct Subject {
  std::string user;
  std::string nodeClass;
};

Subject subjectNow() { return {mutablelayer::CurrentUserID(), config::AgentConfig().Class.value_or("")}; }

// Sends one event with the common properties; the caller's properties win.
base::Result<void> logEvent(std::string_view name, TolmEventProperties own, const Subject& who) {
  auto c = currentClient();
  // With analytics off this counts as success, so an event queued before the client was cleared
  // ends here quietly.
  if (!c) return {};
  // The GPU query runs for each event sent. Its failure costs only the GpuName property; the event
  // still goes out.
  if (auto gpu = getGPUName(); gpu) {
    own.values["GpuName"] = *gpu;
  } else {
    log().error("Error fetching GPU name:", gpu.error());
  }
  TolmEventProperties common;
  common.values = {{"os", std::string("linux")},
                   {"userId", who.user},
                   {"version", std::string(env::AgentVersion)},
                   {"hostId", env::MachineID()},
                   {"arch", std::string("amd64")},
                   {"source", std::string("Agent")},
                   {"class", who.nodeClass}};
  // ConcatProps overwrites, so the merge has to start from the common set and lay the event's own
  // values over it.
  common.ConcatProps(&own);
  const base::CancelScope bounded = boundedRequest();
  if (auto r = c->Track(bounded.ctx, who.user, name, common.values); !r) {
    log().errorf("Analytics service: unable to track event %s: %s", name, r.error().text());
    return r;
  }
  log().infof("Logged event : %s", name);
  return {};
}

// An hourly report as it stood when it was made: its user, the figures of the data location and
// of the contribution, the locale and the time.
struct AgentUpReport {
  Subject who;
  uint64_t avail = 0;
  float useFraction = 0;
  uint64_t claimed = 0;
  int64_t effective = 0;
  std::string locale;
  base::WallTime made;
};

// The report of this moment; none while no user is known.
std::optional<AgentUpReport> agentUpNow() {
  AgentUpReport r;
  r.who = subjectNow();
  if (r.who.user.empty()) return std::nullopt;
  uint64_t total = 0;
  uint64_t used = 0;
  // A failing query leaves the figures at zero and the report is still made. With 100 blocks of
  // which 25 are free, useFraction becomes 0.75: node_use_percentage carries a fraction, not a
  // number up to 100.
  if (auto fs = hoststats::fileSystemStats(config::AgentConfig().DataLocation.value_or("")); fs) {
    r.avail = fs->freeBlocks * fs->blockSize;
    total = fs->blocks * fs->blockSize;
    used = (fs->blocks - fs->freeBlocks) * fs->blockSize;
  }
  // No total (a failing query): nothing is in use.
  r.useFraction = total ? static_cast<float>(used) / static_cast<float>(total) : 0.0f;
  r.claimed = contribute::ClaimedContributedSpace();
  r.effective = contribute::EffectiveContributedSpace();
  r.locale = systemLocale();
  r.made = base::clock().now();
  return r;
}

void UpdateUser(const AgentUpReport& r) {
  auto c = currentClient();
  if (!c) return;
  // The temporary scope lives until the end of this initializer, so its context stays valid for
  // the whole call. Each of the two updates gets a full time limit of its own, and the second is
  // tried even if this one fails.
  if (auto e = c->UpdateUser(boundedRequest().ctx, r.who.user, "$set_once", {{"$created", rfc3339Local(r.made)}}); !e) {
    log().errorf("Analytics service: unable to update the user profile: %s", e.error().text());
  }
  Properties set{{"$os", std::string("linux")},
                 {"hostId", env::MachineID()},
                 {"node_avail_bytes", r.avail},
                 {"node_use_percentage", r.useFraction}};
  // A zero figure is left out rather than sent as 0, so the update does not mention that entry of
  // the profile. An undetermined locale is treated the same way.
  if (r.claimed != 0) set["contribution_user_size_last"] = static_cast<int64_t>(r.claimed);
  if (r.effective != 0) set["effective_used_storage_last"] = r.effective;
  if (!r.locale.empty() && r.locale != "und") set["locale"] = r.locale;
  if (auto e = c->UpdateUser(boundedRequest().ctx, r.who.user, "$set", set); !e) {
    log().errorf("Analytics service: unable to update the user profile: %s", e.error().text());
  }
}

// Makes its requests one after the other, the event first and then the profile updates, from one
// report, so their figures agree. A failed event, already logged by logEvent, does not hold back
// the updates.
void sendAgentUp(const AgentUpReport& r) {
  TolmEventProperties props;
  props.values = {{"node_avail_bytes", r.avail}, {"node_use_percentage", r.useFraction}};
  if (r.claimed != 0) props.values["contribution_user_size"] = static_cast<int64_t>(r.claimed);
  if (r.effective != 0) props.values["effective_used_storage"] = r.effective;
  log().debugf("Logging AgentUp event payload : %s", ::analytics::propertiesJson(props.values));
  (void)logEvent("AGENT_UP", props, r.who);
  UpdateUser(r);
}

void sendInBackground(std::string name, TolmEventProperties props) {
  // While analytics is off, no event is queued and no sender thread is created.
  if (!currentClient()) return;
  // The captures are evaluated on the calling thread, which fixes the subject before the event
  // waits in the queue. The name is copied, not moved, because the warning below still needs it.
  const bool queued = EventSenders::instance().start(
      [name, props = std::move(props), who = subjectNow()] { (void)logEvent(name, props, who); });
  if (!queued) log().warnf("Analytics service: too many events waiting, event %s dropped", name);
}

}  // namespace

TolmEventProperties& TolmEventProperties::ConcatProps(const TolmEventProperties* other) {
  if (!other) return *this;
  for (const auto& [k, v] : other->values) values[k] = v;
  return *this;
}

void InitAnalyticsClient() {
  const std::string base = env::setting("TOLM_ANALYTICS_URL");
  const std::string token = env::setting("TOLM_ANALYTICS_TOKEN");
  std::lock_guard lock(clientMu);
  // One missing setting is enough to turn analytics off. An existing client is dropped, so a
  // repeated call can switch analytics off as well as on.
  if (base.empty() || token.empty()) {
    client.reset();
    log().info("Product analytics is off: TOLM_ANALYTICS_URL or TOLM_ANALYTICS_TOKEN is not set");
    return;
  }
  client = std::make_shared<const ::analytics::Client>(::analytics::ClientOptions{base, token, nullptr});
}

// Blocks the calling thread until the context is done. The reports are sent on that thread, so
// they take no place in the event queue and are not dropped when it is full.
void InitAnalytics(const base::Context& ctx, std::chrono::nanoseconds interval) {
  base::Ticker ticker(interval);
  while (ticker.wait(ctx)) LogAgentUp();
}

void LogAgentUp() {
  // Checked before the report is built, which spares the file system query while analytics is off.
  if (!currentClient()) return;
  if (auto report = agentUpNow()) sendAgentUp(*report);
}

void LogAgentUpInBackground() {
  if (!currentClient()) return;
  // Made on the caller's thread, so the report keeps the user and figures of the call however long
  // it waits in the queue.
  auto report = agentUpNow();
  if (!report) return;
  if (!EventSenders::instance().start([r = std::move(*report)] { sendAgentUp(r); })) {
    log().warn("Analytics service: too many events waiting, event AGENT_UP dropped");
  }
}

// Copies the values out, so the result can be queued without holding on to the record. The
// counters are loaded one by one and need not belong to one moment if another thread still changes
// them.
TolmEventProperties fileUploadedProperties(const metrics::FileUploadEvent& e) {
  TolmEventProperties p;
  p.values = {{"taskId", e.TaskID},
              {"sizeBytes", e.SizeBytes},
              {"fileExtension", e.FileExtension},
              {"chunkStrategy", e.Strategy},
              {"nbDataShards", e.NbDataShards.load()},
              {"nbParityShards", e.NbParityShards.load()},
              {"numDataShardsUploaded", e.NbDataShardsUploaded.load()},
              {"numParityShardsUploaded", e.NbParityShardsUploaded.load()},
              {"numChunks", e.NbChunks.load()},
              {"numChunksUploaded", e.NbChunksUploaded.load()},
              {"successfulShardPins", e.SuccessfulShardPins.load()},
              {"durationSec", e.TimeEnd - e.TimeStart},
              {"success", e.Success},
              {"failureReason", e.FailureReason},
              {"connectivity_mode", e.ConnectivityMode}};
  return p;
}

// The key for the reason is failReason here but failureReason in the upload event, so code that
// handles both events has to know both names.
TolmEventProperties fileDownloadedProperties(const metrics::FileDownloadedEvent& e) {
  TolmEventProperties p;
  p.values = {{"sizeBytes", e.SizeBytes},
              {"fileExtension", e.FileExtension},
              {"numChunks", e.NbChunks},
              {"numChunksDownloaded", e.NbSuccessfulChunks.load()},
              {"nbTotalShards", e.NbTotalShards.load()},
              {"nbSuccessfulShards", e.NbSuccessfulShards.load()},
              {"durationSec", e.TimeEnd - e.TimeStart},
              {"success", e.Success},
              {"failReason", e.FailureReason},
              {"connectivity_mode", e.connectivityMode()}};
  return p;
}

void LogFileUploaded(const metrics::FileUploadEvent& event) { sendInBackground("FILE_UPLOADED", fileUploadedProperties(event)); }

void LogFileDownloaded(const metrics::FileDownloadedEvent& event) {
  sendInBackground("FILE_DOWNLOADED", fileDownloadedProperties(event));
}

// Splits each display line at its colons and takes the third piece, which is the name when the
// address holds one colon. "01:00.0 3D controller [0302]: Vendor Model [10de:2204]" gives "01",
// "00.0 3D controller [0302]" and " Vendor Model [10de", of which "Vendor Model " remains.
base::Result<std::string> parseGpuNames(std::string_view output) {
  static const std::regex display("VGA|3D|Display");
  std::string names;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    const std::string line(output.substr(0, nl));
    // The last line may lack a newline; the whole rest is then consumed, which ends the loop.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!std::regex_search(line, display)) continue;
    std::vector<std::string_view> pieces;
    std::string_view rest = line;
    while (true) {
      const size_t colon = rest.find(':');
      pieces.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (pieces.size() <= 2) continue;
    std::string_view name = pieces[2];
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    // The cut comes after the trimming, so a blank before the bracket stays in the name. A piece
    // that starts with a bracket leaves nothing and is skipped.
    if (const size_t bracket = name.find('['); bracket != std::string_view::npos) name = name.substr(0, bracket);
    if (name.empty()) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (names.empty()) return base::fail("GPU name not found");
  return names;
}

base::Result<std::string> getGPUName() {
  hoststats::CommandOptions options;
  // The error output joins the parsed text, where lines without a display word are ignored. The
  // -nn in the arguments adds the bracketed codes at which parseGpuNames ends a name.
  options.mergeStderr = true;
  auto out = hoststats::runCommand(base::Context::background(), {"lspci", "-vnn"}, options);
  if (!out) return std::unexpected(out.error());
  return parseGpuNames(*out);
}

std::string systemLocale() {
  std::string value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable set to an empty string counts as unset. The first non-empty one decides alone:
    // LC_ALL=C gives "und" even if LANG names a language.
    if (const char* v = std::getenv(name); v && *v) {
      value = v;
      break;
    }
  }
  // Cuts the encoding and modifier before the comparison, so "de_CH.UTF-8@euro" becomes "de_CH"
  // and "C.UTF-8" is recognised as "C".
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return "und";
  for (char& c : value) {
    if (c == '_') c = '-';
    // Runs after the underscore has been replaced, so only letters, digits and hyphens pass; a
    // single other character makes the whole value "und".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "und";
  }
  return value;
}

bool waitForEventTasksForTesting(std::chrono::milliseconds limit) { return EventSenders::instance().waitIdle(limit); }

void setRequestTimeoutForTesting(std::chrono::milliseconds timeout) { gRequestTimeoutMs = timeout.count(); }

}  // namespace tolm::analytics
