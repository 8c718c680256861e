/*
 * Turns the kernel's text files into plain structs. Each Reader method fetches whole files through
 * read, which puts the root in front of the path, then cuts the text into lines and fields and
 * parses the numbers. The pieces are views into that text, so the string has to stay alive while
 * they are used. A missing main file or value becomes an error, while optional details keep a
 * default. fileSystemStats stands apart and asks the system directly through statvfs.
 */
#include "lib/hoststats/hoststats.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

namespace hoststats {
namespace {

// Lowers the first letter so that the text fits after a colon: "No such file or directory" becomes
// "no such file or directory".
std::string errnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A final newline adds no empty line: "a\n" gives one line, while "a\n\nb" gives three, the middle
// one empty.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing white space leaves nothing between start and i, and no empty field is added for it.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole trimmed text is one number that fits T: "12 " parses as 12, while
// "12kB" and empty text fail.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  s = trim(s);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end;
}

base::Error badFile(const std::string& path, std::string_view what) {
  return base::Error(path + ": " + std::string(what));
}

}  // namespace

// Strips trailing slashes so that root_ + "/proc/..." has exactly one at the seam: "/tmp/x/"
// becomes "/tmp/x", and "/" becomes the empty string.
Reader::Reader(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_ == "/") root_.clear();
}

// Reads until fread gives nothing instead of asking for the size first, because files under /proc
// commonly report a size of 0. Errors name the path without the root, so they read the same for a
// fixture tree.
base::Result<std::string> Reader::read(const std::string& path) const {
  const std::string full = root_ + path;
  std::FILE* f = std::fopen(full.c_str(), "rb");
  if (!f) return std::unexpected(base::Error("open " + path + ": " + errnoText(errno)));
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(base::Error("read " + path + ": " + errnoText(err)));
  return out;
}

base::Result<std::vector<CpuInfo>> Reader::cpuInfo() const {
  const std::string path = "/proc/cpuinfo";
  auto text = read(path);
  if (!text) return std::unexpected(text.error());
  std::vector<CpuInfo> cpus;
  // Points at the last element of cpus. It is set again after each emplace_back, since growing the
  // vector may move its elements.
  CpuInfo* current = nullptr;
  for (std::string_view line : lines(*text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      cpus.emplace_back();
      current = &cpus.back();
      // An unreadable number falls back to the position in the list, so the third entry becomes 2.
      if (!parseNumber(value, current->cpu)) current->cpu = static_cast<int32_t>(cpus.size() - 1);
      continue;
    }
    // Lines before the first "processor" belong to no entry and are ignored.
    if (!current) continue;
    if (key == "vendor_id") current->vendorId = value;
    else if (key == "cpu family") current->family = value;
    else if (key == "model") current->model = value;
    else if (key == "model name") current->modelName = value;
    else if (key == "cpu cores") parseNumber(value, current->cores);
    else if (key == "cpu MHz") parseNumber(value, current->mhz);
    else if (key == "cache size") {
      // "512 KB"
      auto parts = fields(value);
      // Only the number is kept: "512 KB" gives 512.
      if (!parts.empty()) parseNumber(parts[0], current->cacheSizeKiB);
    } else if (key == "flags" || key == "Features") {
      // A second flags line within one entry replaces the first instead of adding to it.
      current->flags.clear();
      for (auto flag : fields(value)) current->flags.emplace_back(flag);
    }
  }
  if (cpus.empty()) return std::unexpected(badFile(path, "no processor listed"));
  for (CpuInfo& cpu : cpus) {
    // The kernel's maximum frequency (kHz) is steadier than the momentary "cpu MHz".
    auto maxFreq = read("/sys/devices/system/cpu/cpu" + std::to_string(cpu.cpu) + "/cpufreq/cpuinfo_max_freq");
    double khz = 0;
    // 3100000 kHz becomes 3100 MHz. A missing, unparsable or zero value is no error and leaves the
    // "cpu MHz" figure in place.
    if (maxFreq && parseNumber(trim(*maxFreq), khz) && khz > 0) cpu.mhz = khz / 1000.0;
  }
  return cpus;
}

base::Result<LoadAverage> Reader::loadAverage() const {
  const std::string path = "/proc/loadavg";
  auto text = read(path);
  if (!text) return std::unexpected(text.error());
  auto parts = fields(*text);
  LoadAverage load;
  if (parts.size() < 3 || !parseNumber(parts[0], load.load1) || !parseNumber(parts[1], load.load5) ||
      !parseNumber(parts[2], load.load15)) {
    return std::unexpected(badFile(path, "bad load average"));
  }
  return load;
}

base::Result<std::string> Reader::hostname() const {
  auto text = read("/proc/sys/kernel/hostname");
  if (!text) return std::unexpected(text.error());
  return std::string(trim(*text));
}

base::Result<uint64_t> Reader::uptime() const {
  const std::string path = "/proc/uptime";
  auto text = read(path);
  if (!text) return std::unexpected(text.error());
  auto parts = fields(*text);
  double seconds = 0;
  // Negative values are refused before the cast below, as converting one to an unsigned integer is
  // undefined.
  if (parts.empty() || !parseNumber(parts[0], seconds) || seconds < 0) {
    return std::unexpected(badFile(path, "bad uptime"));
  }
  // The cast drops the fraction: 12345.67 becomes 12345.
  return static_cast<uint64_t>(seconds);
}

// Reads several files in turn and stops at the first that cannot be read. A /proc/stat without a
// "btime" line is accepted and leaves bootTime at 0.
base::Result<HostInfo> Reader::hostInfo() const {
  HostInfo info;
  auto name = hostname();
  if (!name) return std::unexpected(name.error());
  info.hostname = *name;
  auto os = read("/proc/sys/kernel/ostype");
  if (!os) return std::unexpected(os.error());
  for (char c : trim(*os)) info.os += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto release = read("/proc/sys/kernel/osrelease");
  if (!release) return std::unexpected(release.error());
  info.kernelVersion = trim(*release);
  auto up = uptime();
  if (!up) return std::unexpected(up.error());
  info.uptime = *up;
  auto stat = read("/proc/stat");
  if (!stat) return std::unexpected(stat.error());
  for (std::string_view line : lines(*stat)) {
    auto parts = fields(line);
    if (parts.size() >= 2 && parts[0] == "btime") parseNumber(parts[1], info.bootTime);
  }
  return info;
}

base::Result<VirtualMemory> Reader::virtualMemory() const {
  const std::string path = "/proc/meminfo";
  auto text = read(path);
  if (!text) return std::unexpected(text.error());
  // std::less<> lets a string_view be looked up without building a std::string.
  std::map<std::string, uint64_t, std::less<>> kib;
  for (std::string_view line : lines(*text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto parts = fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (parts.empty() || !parseNumber(parts[0], v)) continue;
    kib[std::string(trim(line.substr(0, colon)))] = v;  // kB (the lines read here all are)
  }
  // Gives bytes for a key stored in KiB, and 0 for a key the file lacks.
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = kib.find(key);
    return it == kib.end() ? 0 : it->second * 1024;
  };
  // The total is the one line that must be there, because a lookup alone could not tell a missing
  // one from 0.
  if (!kib.contains("MemTotal")) return std::unexpected(badFile(path, "no MemTotal"));
  VirtualMemory m;
  m.total = get("MemTotal");
  m.free = get("MemFree");
  m.buffers = get("Buffers");
  m.cached = get("Cached") + get("SReclaimable");
  // Without "MemAvailable", the free, buffer and cache memory together serve as the estimate.
  m.available = kib.contains("MemAvailable") ? get("MemAvailable") : m.free + m.buffers + m.cached;
  const uint64_t notUsed = m.free + m.buffers + m.cached;
  // The comparisons keep the unsigned subtraction from wrapping. With total 16000, free 2000,
  // buffers 1000 and cached 5000, used is 8000. With total 10, free 4 and 7 in buffers and cache,
  // the sum of 11 exceeds the total, so used is 10 - 4 = 6.
  m.used = m.total > notUsed ? m.total - notUsed : (m.total > m.free ? m.total - m.free : 0);
  m.usedPercent = m.total ? static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0 : 0;
  return m;
}

base::Result<std::vector<BlockDevice>> Reader::blockDevices() const {
  const std::string dir = "/sys/block";
  std::error_code ec;
  std::filesystem::directory_iterator it(root_ + dir, ec);
  if (ec) return std::unexpected(base::Error("open " + dir + ": " + errnoText(ec.value())));
  std::vector<BlockDevice> devices;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(base::Error("read " + dir + ": " + errnoText(ec.value())));
    BlockDevice d;
    d.name = it->path().filename().string();
    const std::string base = dir + "/" + d.name;
    // Both helpers treat a file that cannot be opened as an absent detail, giving 0 or an empty
    // string, since devices differ in what they offer.
    auto number = [&](const std::string& file) -> uint64_t {
      uint64_t v = 0;
      if (auto text = read(base + file); text) parseNumber(trim(*text), v);
      return v;
    };
    auto text = [&](const std::string& file) -> std::string {
      auto t = read(base + file);
      return t ? std::string(trim(*t)) : std::string();
    };
    d.sizeBytes = number("/size") * 512;  // the kernel counts 512-byte sectors here
    d.rotational = number("/queue/rotational") != 0;
    // Read separately from rotational because a missing file must leave both flags false: an
    // unknown drive is neither.
    if (auto r = read(base + "/queue/rotational"); r) d.ssd = trim(*r) == "0";
    d.nvme = d.name.starts_with("nvme");
    std::error_code partEc;
    // A device folder that cannot be opened gives an empty partition list; the call goes on.
    for (std::filesystem::directory_iterator part(root_ + base, partEc), end; !partEc && part != end;
         part.increment(partEc)) {
      std::error_code fileEc;
      if (std::filesystem::exists(part->path() / "partition", fileEc)) {
        d.partitions.push_back(part->path().filename().string());
      }
    }
    // Directory order is unspecified, so names are sorted as text, which puts "sda10" before
    // "sda2".
    std::sort(d.partitions.begin(), d.partitions.end());
    d.removable = number("/removable") != 0;
    d.readOnly = number("/ro") != 0;
    d.model = text("/device/model");
    d.vendor = text("/device/vendor");
    devices.push_back(std::move(d));
  }
  std::sort(devices.begin(), devices.end(), [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return devices;
}

base::Result<FileSystemStats> fileSystemStats(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(base::Error("statfs " + path + ": " + errnoText(errno)));
  FileSystemStats s;
  s.blocks = st.f_blocks;
  s.freeBlocks = st.f_bfree;
  s.availableBlocks = st.f_bavail;
  // Block counts are in units of f_frsize; f_bsize stands in when the file system reports 0 there.
  s.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
  return s;
}

}  // namespace hoststats
