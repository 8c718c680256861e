/*
 * Turns host facts, the latest speed-test result and the data location into two scores through
 * threshold ladders and a country table. Slow inputs pass through Kept objects, which hold one
 * answer at a time and compute it on a separate thread, while the speed tiers are worked out anew
 * at each call. The performance score adds its tiers and scales the sum; the green score
 * multiplies drive by country and looks up the country only once the drive is known. Computations
 * may outlive the caller that started them, so their lambdas own whatever they capture.
 */
#include "src/health/scores.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/format.h"
#include "lib/hoststats/command.h"
#include "src/config/state.h"
#include "src/health/geoip.h"
#include "src/metrics/latest_result.h"

namespace tolm::health {
namespace {

std::mutex rootMu;
std::string hostRoot = "/";  // guarded by rootMu

// The reader is built while the lock is held, so a concurrent setHostRootForTesting cannot change
// the string midway.
hoststats::Reader hostReader() {
  std::lock_guard lock(rootMu);
  return hoststats::Reader(hostRoot);
}

// Built once, on first use, and never deleted, so a computation still running during static
// destruction can read it. std::less<> lets find take a string_view without making a std::string.
// The "Default" entry must stay in the table: countryScore dereferences its lookup unchecked.
const std::map<std::string, int32_t, std::less<>>& countryTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, int32_t, std::less<>>;
    const std::pair<int32_t, const char*> groups[] = {
        {1, "AO ZW"},
        {2, "BA"},
        {3, "EE HT IQ KH LA ML RS SR XK ZA"},
        {4, "AG AI AS AU AW BF BG BM BQ BS CK CN CV CW CZ DJ DM ER FK FM FO GA GD GI GM GN GP GT GU GW GY IC ID "
            "IN JE KI KM KN KP KY KZ LB LC ME MF MG MH MK MP MQ MR MS MV NC NE NR NU PF PL PM PW RE SB SC SH SN "
            "SO SS ST SX TC TD TG TL TM TO TV UA VC VG VU WS YE YT Default"},
        {5, "AE BB BH BJ BN BO CG CL CM CU CY DE DO EC FJ GQ HN IR JM KE KW LK LR LY MA MM MU NI PG PH PK PR PS "
            "PT RW SA SD SI SY TT UZ VE VI VN"},
        {6, "AR AZ BD CI DZ EG GH GR JO JP KR MD MT MW MX MY NG OM PA PE QA RO RU SL SV TH TN TW TZ"},
        {7, "AF AM BI BY BZ CA CO DK ES GB GF IE IL IM IT NA NL SG SK SM TR US ZM"},
        {8, "AT BE BR FI GE GL HR HU KG LT LU LV MZ NZ TJ UG"},
        {9, "AD CF CR FR LI MC UY"},
        {10, "CH NO SE"},
    };
    for (const auto& [score, codes] : groups) {
      std::string_view rest = codes;
      while (!rest.empty()) {
        const size_t sp = rest.find(' ');
        // With no space left, sp is npos and substr takes the whole remainder, so the last code of
        // a group is stored before the loop breaks. emplace leaves an existing entry alone: a code
        // listed in two groups would keep the lower group's score.
        t->emplace(std::string(rest.substr(0, sp)), score);
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
    return t;
  }();
  return *table;
}

// One kept answer of a slow input: the value for `key`, younger than kScoreInputsTtl, or a new
// one. One computation at a time, on a thread of its own under a context that only its own
// deadline (kScoreInputTimeout) ends: callers wait for it, or for their own end, and take its
// answer, so however many ask, and however soon they leave, the input is computed at most once
// per key and period. A computation that ran out of time keeps nothing (`keep` false).
class Kept {
 public:
  using Compute = std::function<base::Result<int32_t>(const base::Context& ctx, bool& keep)>;
  // Cancelling first lets a computation that heeds its context end early. The join comes after the
  // lock is released because the worker needs mu_ to store its answer; joining under the lock
  // would deadlock. Destroying a joinable std::thread would terminate the process.
  ~Kept() {
    std::thread running;
    {
      std::lock_guard lock(mu_);
      running = std::move(thread_);
      if (cancel_) cancel_();
    }
    if (running.joinable()) running.join();
  }
  base::Result<int32_t> get(const base::Context& ctx, const std::string& key, Compute compute) {
    std::unique_lock lock(mu_);
    // Counts the computations ended before this caller came, so that an older last_ is not
    // mistaken for an answer it waited for.
    uint64_t seen = finished_;
    for (;;) {
      // Only one key is held at a time: an answer for another key replaces this one. Errors are
      // returned from here just like scores.
      if (entry_ && entry_->key == key && std::chrono::steady_clock::now() - entry_->at < kScoreInputsTtl) {
        return entry_->value;
      }
      // A computation for this key that ended since this caller came, but kept nothing.
      if (finished_ != seen && last_ && last_->key == key) return last_->value;
      // If a computation for another key was running, the caller waits for its end, finds that
      // last_ has a different key, and gets here to start its own. seen is taken before start
      // because start may release the lock while joining, and the new computation could end
      // meanwhile.
      if (!computing_) {
        seen = finished_;
        start(key, compute, lock);
      }
      // Checked after the start, so even a caller whose context has already ended sets the
      // computation going for later ones.
      if (auto err = ctx.err()) return std::unexpected(*err);
      // The end of ctx does not signal done_, so the wait is cut into 20 ms slices to notice it.
      done_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  void reset() {
    std::thread running;
    {
      std::lock_guard lock(mu_);
      entry_.reset();
      last_.reset();
      running = std::move(thread_);
    }
    if (running.joinable()) running.join();
  }

 private:
  struct Entry {
    std::string key;
    base::Result<int32_t> value;
    std::chrono::steady_clock::time_point at;
  };
  // Caller holds mu_ (through `lock`), and no computation runs.
  void start(const std::string& key, const Compute& compute, std::unique_lock<std::mutex>& lock) {
    // Moved out first, since assigning to a std::thread that is still joinable terminates the
    // process.
    std::thread previous = std::move(thread_);
    computing_ = true;
    auto [inputCtx, cancel] = base::withTimeout(base::Context::background(), kScoreInputTimeout);
    cancel_ = cancel;
    thread_ = std::thread([this, key, compute, inputCtx = inputCtx, cancel = cancel] {
      bool keep = true;
      base::Result<int32_t> value = compute(inputCtx, keep);
      // Must be read before cancel(), which ends the context itself; in the other order no answer
      // would ever be kept.
      keep = keep && !inputCtx.done();
      cancel();
      {
        std::lock_guard lock(mu_);
        // The age counts from the end of the computation, not from its start.
        Entry e{key, value, std::chrono::steady_clock::now()};
        if (keep) entry_ = e;
        // Stored even when not kept, so callers already waiting get this answer while later ones
        // start a new computation.
        last_ = std::move(e);
        computing_ = false;
        ++finished_;
      }
      done_.notify_all();
    });
    if (previous.joinable()) {
      lock.unlock();  // it has ended (computing_ was false) and only needs joining
      previous.join();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable done_;
  std::optional<Entry> entry_;  // guarded by mu_: the kept answer
  std::optional<Entry> last_;   // guarded by mu_: the last answer, kept or not
  bool computing_ = false;      // guarded by mu_
  uint64_t finished_ = 0;       // guarded by mu_: computations ended
  std::thread thread_;          // guarded by mu_
  base::CancelFunc cancel_;     // guarded by mu_
};

// The drive score of the data location's disk, by the location; the country score, by the
// speed test's client address.
Kept keptDrive;
Kept keptCountry;
// The host's processor and memory tiers, by the root they are read under.
Kept keptHostTiers;

// Returns the tier of the first limit above the value, or the last tier when there is none. The
// array types force exactly one more tier than limits.
template <size_t N>
int32_t tierBelow(double value, const double (&limits)[N], const int32_t (&tiers)[N + 1]) {
  for (size_t i = 0; i < N; ++i) {
    if (value < limits[i]) return tiers[i];
  }
  return tiers[N];
}

}  // namespace

void setHostRootForTesting(std::string root) {
  std::lock_guard lock(rootMu);
  hostRoot = std::move(root);
}

void resetScoreInputsForTesting() {
  keptDrive.reset();
  keptCountry.reset();
  keptHostTiers.reset();
}

// A value equal to a limit belongs to the tier above: 2.0 is not below 2.0 but is below 2.2,
// giving 6.
int32_t cpuTier(double ghz) {
  static const double limits[] = {1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.4, 2.6, 2.8};
  static const int32_t tiers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return tierBelow(ghz, limits, tiers);
}

int32_t memoryTier(uint64_t totalBytes) {
  static const double limits[] = {4, 8, 16, 32, 64, 128};
  static const int32_t tiers[] = {1, 3, 5, 7, 8, 9, 10};
  // The shift drops the fraction of a GiB, so a host reporting 15.6 GiB counts as 15, which is
  // below 16 and gives tier 5.
  return tierBelow(static_cast<double>(totalBytes >> 30), limits, tiers);
}

int32_t speedTier(double mbps) {
  static const double limits[] = {50, 75, 100, 125, 150, 175, 200, 225, 250};
  static const int32_t tiers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return tierBelow(mbps, limits, tiers);
}

int32_t countryScore(std::string_view code) {
  const auto& table = countryTable();
  auto it = table.find(code);
  return it != table.end() ? it->second : table.find("Default")->second;
}

// Output "Filesystem 1K-blocks\n/dev/sda1 100" gives "/dev/sda1". A header with just a newline
// after it still makes two lines, the second empty, and fails with the zero-length error instead
// of the line-count one.
base::Result<std::string> parseDfOutput(std::string_view output) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t nl = output.find('\n');
    lines.push_back(output.substr(0, nl));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return base::fail("unexpected df output length");
  std::string_view line = lines[1];
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < line.size() && space(line[i])) ++i;
  size_t end = i;
  while (end < line.size() && !space(line[end])) ++end;
  if (end == i) return base::fail("df Result length is zero");
  return std::string(line.substr(i, end - i));
}

base::Result<std::string> getVolumeName(const base::Context& ctx, const std::string& path) {
  // The "--" ends df's options, so a path beginning with a dash is still taken as a path.
  auto out = hoststats::runCommand(ctx, {"df", "--", path});
  if (!out) return std::unexpected(out.error());
  return parseDfOutput(*out);
}

base::Result<std::string> getDevicePath(const base::Context& ctx) {
  const std::string location = config::AgentConfig().DataLocation.value_or("");
  if (location.empty()) return base::fail("DataLocation Value is Empty");
  return getVolumeName(ctx, location);
}

base::Result<int32_t> driveTypeScore(const std::vector<hoststats::BlockDevice>& disks, std::string_view device) {
  for (const auto& disk : disks) {
    for (const auto& part : disk.partitions) {
      // An empty name is skipped because find would report it inside every device. The match is by
      // substring: partition "sda1" is found in "/dev/sda1".
      if (part.empty() || device.find(part) == std::string_view::npos) continue;
      if (!disk.ssd) return kHddScore;
      return disk.nvme ? kNvmeScore : kSsdScore;
    }
  }
  return base::fail("No matching found for Device Partitions and FileSystem Name");
}

base::Result<int32_t> getDriveTypeScore(std::string_view device) {
  auto disks = hostReader().blockDevices();
  if (!disks) {
    std::printf("%s\n", base::sprintf("Error getting block storage info: %v", disks.error()).c_str());
    std::fflush(stdout);
    // The empty inventory makes the caller see the "No matching found" error; the real cause
    // appears only in the printed line.
    return driveTypeScore({}, device);
  }
  return driveTypeScore(*disks, device);
}

base::Result<int32_t> getCountryScore(const base::Context& ctx) {
  auto latest = metrics::LatestTolmAgentSpeedTestResult();
  if (!latest) return base::fail("LatestTolmAgentSpeedTestResult is not initialized");
  const std::string ip = latest->client_ip();
  // ip is captured by value because the lookup may go on after this function has returned.
  return keptCountry.get(ctx, ip, [ip](const base::Context& inputCtx, bool&) -> base::Result<int32_t> {
    auto geo = GetGeoIP(inputCtx, ip);
    if (!geo) return std::unexpected(geo.error());
    return countryScore(geo->country_code);
  });
}

base::Result<int32_t> getDataDriveScore(const base::Context& ctx) {
  const std::string location = config::AgentConfig().DataLocation.value_or("");
  return keptDrive.get(ctx, location, [](const base::Context& inputCtx, bool&) -> base::Result<int32_t> {
    auto device = getDevicePath(inputCtx);
    if (!device) return std::unexpected(device.error());
    return getDriveTypeScore(*device);
  });
}

metrics::Score CalculatePeformanceScore() {
  std::string root;
  {
    std::lock_guard lock(rootMu);
    root = hostRoot;
  }
  // Reading the processors' frequencies makes the kernel sample every processor: kept like the
  // disk facts.
  auto hostTiers = keptHostTiers.get(base::Context::background(), root, [](const base::Context&, bool&) -> base::Result<int32_t> {
    const hoststats::Reader reader = hostReader();
    auto memory = reader.virtualMemory();
    if (!memory) return std::unexpected(memory.error());
    auto cpus = reader.cpuInfo();
    if (!cpus) return std::unexpected(cpus.error());
    if (cpus->empty()) return base::fail("no processor found");
    double mhz = 0;
    for (const auto& cpu : *cpus) mhz += cpu.mhz;
    // The mean over all listed processors, from MHz to GHz: 2400 and 2800 average to 2.6, which is
    // tier 9.
    const double ghz = (mhz / static_cast<double>(cpus->size())) / 1000.0;
    return cpuTier(ghz) + memoryTier(memory->total);
  });
  if (!hostTiers) return {-1.0f, hostTiers.error()};
  auto latest = metrics::LatestTolmAgentSpeedTestResult();
  if (!latest) return {-1.0f, base::Error("LatestTolmAgentSpeedTestResult is not initialized")};
  const int32_t sum = *hostTiers + speedTier(latest->download_speed()) + speedTier(latest->upload_speed());
  // Four tiers of 1 to 10 give 10 to 100. For example CPU 8, memory 5, download 4 and upload 1 add
  // up to 18 and score 45.
  return {static_cast<float>(sum) * 2.5f, std::nullopt};
}

metrics::Score CaculateGreenScore(const base::Context& ctx) {
  const int32_t fallbackCountry = countryScore("Default");
  auto drive = getDataDriveScore(ctx);
  // A failed drive skips the country lookup altogether, so the result is 4 x 3 = 12 whatever the
  // node's address.
  if (!drive) return {static_cast<float>(fallbackCountry * kHddScore), drive.error()};
  auto country = getCountryScore(ctx);
  if (!country) return {static_cast<float>(*drive * fallbackCountry), country.error()};
  return {static_cast<float>(*drive * *country), std::nullopt};
}

}  // namespace tolm::health
