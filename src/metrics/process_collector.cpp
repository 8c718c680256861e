/*
 * Turns a few files of the proc file system into six Prometheus families each time it is
 * collected. Small parsers read a whole file, a strict number and the fields of the stat line, and
 * each figure travels as an optional, so that one unreadable file or field leaves out its own
 * figures and not the rest. The collector holds nothing but the root path, so no state is carried
 * from one collection to the next.
 */
#include "src/metrics/process_collector.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace tolm::metrics {
namespace {

// Reads to the end of the stream and does not ask for a size first, as files under /proc commonly
// report a size of 0.
std::optional<std::string> readAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be one number in range. An empty text, "12x" or a minus sign for an
  // unsigned type gives no value.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses: field 3 (state) is element 0.
std::vector<std::string> statFields(const std::string& text) {
  std::vector<std::string> fields;
  // The last parenthesis ends the command name: "42 (a) b) S 1" yields "S" and "1".
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                std::optional<double> value) {
  prometheus::MetricFamily f{std::move(name), std::move(help), type, {}};
  // Without a value the family keeps its name and type but gets no series.
  if (value) {
    prometheus::ClientMetric m;
    if (type == prometheus::MetricType::Counter) {
      m.counter.value = *value;
    } else {
      m.gauge.value = *value;
    }
    f.metric.push_back(std::move(m));
  }
  return f;
}

class ProcessCollector final : public prometheus::Collectable {
 public:
  explicit ProcessCollector(std::string root) : root_(std::move(root)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::optional<double> cpu, rss, vsize, start;
    if (auto stat = readAll(root_ + "/self/stat")) {
      // Elements (fields - 3): utime 11, stime 12, starttime 19, vsize 20, rss 21.
      const auto f = statFields(*stat);
      // Index 21 is the highest one read, so a shorter line leaves out all four figures taken from
      // this file.
      if (f.size() > 21) {
        auto utime = number<uint64_t>(f[11]);
        auto stime = number<uint64_t>(f[12]);
        // Both times are in clock ticks: 300 + 100 ticks at 100 per second are 4 seconds.
        if (utime && stime) cpu = static_cast<double>(*utime + *stime) / ticks;
        if (auto v = number<uint64_t>(f[20])) vsize = static_cast<double>(*v);
        // Counted in pages, so 1000 pages of 4096 bytes give 4096000 bytes.
        if (auto v = number<int64_t>(f[21])) rss = static_cast<double>(*v) * page;
        if (auto started = number<uint64_t>(f[19]); started) {
          // The start is given in ticks since boot. With a boot time of 1700000000 and 5000 ticks
          // at 100 per second it is 1700000050.
          if (auto boot = bootTime()) start = static_cast<double>(*boot) + static_cast<double>(*started) / ticks;
        }
      }
    }
    using prometheus::MetricType;
    return {
        family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter, cpu),
        family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, maxFds()),
        family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openFds()),
        family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, rss),
        family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
               MetricType::Gauge, start),
        family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, vsize),
    };
  }

 private:
  std::optional<uint64_t> bootTime() const {
    auto stat = readAll(root_ + "/stat");
    if (!stat) return std::nullopt;
    std::istringstream in(*stat);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("btime ")) return number<uint64_t>(std::string_view(line).substr(6));
    }
    return std::nullopt;
  }

  std::optional<double> openFds() const {
    std::error_code ec;
    // The error code form reports a missing directory as no value, where the other form would
    // throw.
    std::filesystem::directory_iterator it(root_ + "/self/fd", ec);
    if (ec) return std::nullopt;
    double n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      ++n;
    }
    // The iterator skips "." and "..", so the entries counted are descriptors.
    return n;
  }

  std::optional<double> maxFds() const {
    auto limits = readAll(root_ + "/self/limits");
    if (!limits) return std::nullopt;
    std::istringstream in(*limits);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Max open files")) continue;
      // Skips the 14 characters of "Max open files"; the first word after them is the soft limit.
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      // No limit is shown as the largest 64-bit number, which as a double is rounded to 2^64.
      if (soft == "unlimited") return static_cast<double>(UINT64_MAX);
      if (auto v = number<uint64_t>(soft)) return static_cast<double>(*v);
    }
    return std::nullopt;
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> processCollector(std::string procRoot) {
  return std::make_shared<ProcessCollector>(std::move(procRoot));
}

}  // namespace tolm::metrics
