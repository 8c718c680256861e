#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "lib/base/files.h"
#include "lib/ipfs/datastore/stores.h"

namespace ipfs::ds {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShardPrefix = "/repo/flatfs/shard/v1/";
constexpr std::string_view kExtension = ".data";
constexpr std::string_view kTempPrefix = ".temp";

base::Error sysError(std::string_view what, const fs::path& p, int err) {
  return base::Error("flatfs: " + base::fileError(what, p.string(), err).text());
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '+' || c == '=';
  });
}

base::Result<void> syncPath(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", p, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sysError("sync", p, err));
  return base::ok();
}

base::Result<void> writeAll(int fd, ByteView data, const fs::path& p) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", p, errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::ok();
}

// The fsync of one directory shared by the callers that changed it together (a group commit).
// A caller's change is durable once an fsync that began after the change has succeeded: sync()
// takes a ticket after its change, and one caller at a time runs the fsync for every ticket
// taken before it began; the others wait for it. A failed fsync fails every caller it covered.
class DirSync {
 public:
  explicit DirSync(fs::path dir) : dir_(std::move(dir)) {}

  base::Result<void> sync() {
    std::unique_lock lock(mu_);
    const uint64_t ticket = ++asked_;
    while (covered_ < ticket) {
      if (failedThrough_ >= ticket) return std::unexpected(failure_);
      if (running_) {
        done_.wait(lock);
        continue;
      }
      running_ = true;
      const uint64_t upTo = asked_;
      lock.unlock();
      auto r = syncPath(dir_);
      lock.lock();
      running_ = false;
      if (r) {
        covered_ = std::max(covered_, upTo);
      } else {
        failedThrough_ = std::max(failedThrough_, upTo);
        failure_ = r.error();
      }
      done_.notify_all();
    }
    return base::ok();
  }

 private:
  const fs::path dir_;
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t asked_ = 0;          // tickets handed out
  uint64_t covered_ = 0;        // every ticket up to this one is durable
  uint64_t failedThrough_ = 0;  // the tickets up to this one were covered by a failed fsync
  base::Error failure_{""};
  bool running_ = false;
};

// A shard directory as this store knows it: whether it exists (so a put need not make it), and
// whether its own entry in the store's directory is known to be durable.
struct ShardDir {
  explicit ShardDir(fs::path p) : path(std::move(p)), sync(path) {}
  const fs::path path;
  DirSync sync;
  std::atomic<bool> made{false};
  std::atomic<bool> rooted{false};
};

class Flatfs : public Datastore {
 public:
  Flatfs(fs::path dir, std::string shardFunc, bool sync, uint64_t usage, const std::vector<std::string>& shards)
      : dir_(std::move(dir)), shardFunc_(std::move(shardFunc)), sync_(sync), usage_(usage), rootSync_(dir_) {
    for (const auto& name : shards) {
      auto& d = shardDir(name);
      d.made = true;
      d.rooted = true;  // the store's directory was synced when it opened
    }
  }

  base::Result<Bytes> get(const Key& key) override {
    return readValue(key, [](int fd, const std::string& path) { return base::readAll(fd, path); });
  }

  base::Result<void> getInto(const Key& key, Bytes& out) override {
    return readValue(key, [&](int fd, const std::string& path) { return base::readAllInto(fd, path, out); });
  }

  base::Result<bool> has(const Key& key) override {
    auto size = getSize(key);
    if (size) return true;
    if (size.error().is(ErrNotFound)) return false;
    return std::unexpected(size.error());
  }

  base::Result<int64_t> getSize(const Key& key) override {
    auto p = pathOf(key);
    if (!p) return std::unexpected(ErrNotFound);
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(ErrNotFound);
      return std::unexpected(sysError("stat", *p, errno));
    }
    return static_cast<int64_t>(st.st_size);
  }

  base::Result<void> put(const Key& key, ByteView value) override {
    auto p = pathOf(key);
    if (!p) return std::unexpected(ErrInvalidFlatfsKey);
    ShardDir& shard = shardDir(p->parent_path().filename().string());
    if (auto m = makeShard(shard); !m) return m;
    std::string tmpl = (shard.path / (std::string(kTempPrefix) + "-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // The shard directory went away under the store: make it again.
      shard.made = false;
      shard.rooted = false;
      if (auto m = makeShard(shard); !m) return m;
      tmpl = (shard.path / (std::string(kTempPrefix) + "-XXXXXX")).string();
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(sysError("create", tmpl, errno));
    fs::path tmp(tmpl);
    auto fail = [&](base::Error e) -> base::Result<void> {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(std::move(e));
    };
    if (::fchmod(fd, 0644) != 0) return fail(sysError("chmod", tmp, errno));
    if (auto w = writeAll(fd, value, tmp); !w) return fail(w.error());
    if (sync_ && ::fsync(fd) != 0) return fail(sysError("sync", tmp, errno));
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(sysError("close", tmp, err));
    }
    struct stat old {};
    bool replaced = ::stat(p->c_str(), &old) == 0;
    if (::rename(tmp.c_str(), p->c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(sysError("rename", *p, err));
    }
    if (sync_) {
      // The new name, then (once per shard) the shard's own entry in the store's directory.
      if (auto s = shard.sync.sync(); !s) return s;
      if (!shard.rooted) {
        if (auto s = rootSync_.sync(); !s) return s;
        shard.rooted = true;
      }
    }
    usage_.fetch_add(value.size(), std::memory_order_relaxed);
    if (replaced) usage_.fetch_sub(std::min<uint64_t>(usage_.load(), static_cast<uint64_t>(old.st_size)));
    return base::ok();
  }

  base::Result<void> remove(const Key& key) override {
    auto p = pathOf(key);
    if (!p) return base::ok();
    struct stat st {};
    bool existed = ::stat(p->c_str(), &st) == 0;
    if (::unlink(p->c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return base::ok();
      return std::unexpected(sysError("remove", *p, errno));
    }
    if (existed) usage_.fetch_sub(std::min<uint64_t>(usage_.load(), static_cast<uint64_t>(st.st_size)));
    if (sync_) return shardDir(p->parent_path().filename().string()).sync.sync();
    return base::ok();
  }

  base::Result<void> sync(const Key&) override {
    // Every put is flushed before it returns when the store syncs; otherwise flush the directories.
    if (sync_) return base::ok();
    std::error_code ec;
    for (auto& d : fs::directory_iterator(dir_, ec)) {
      if (d.is_directory(ec)) {
        if (auto s = syncPath(d.path()); !s) return s;
      }
    }
    return syncPath(dir_);
  }

  base::Result<std::vector<Entry>> query(const Query& q) override {
    Key prefix(q.prefix);
    std::vector<Entry> out;
    DIR* top = ::opendir(dir_.c_str());
    if (!top) return std::unexpected(sysError("open", dir_, errno));
    while (dirent* shard = ::readdir(top)) {
      std::string_view sname(shard->d_name);
      if (sname == "." || sname == ".." || sname.starts_with(".")) continue;
      fs::path shardDir = dir_ / shard->d_name;
      DIR* d = ::opendir(shardDir.c_str());
      if (!d) continue;  // a plain file such as SHARDING
      while (dirent* f = ::readdir(d)) {
        std::string_view fname(f->d_name);
        if (!fname.ends_with(kExtension) || fname.starts_with(".")) continue;
        std::string name(fname.substr(0, fname.size() - kExtension.size()));
        if (!validName(name)) continue;
        Key key = Key::raw("/" + name);
        if (!matchesPrefix(key, prefix)) continue;
        Entry e{key, {}, 0};
        if (q.keysOnly) {
          struct stat st {};
          if (::stat((shardDir / fname).c_str(), &st) != 0) continue;  // removed meanwhile
          e.size = st.st_size;
        } else {
          auto v = get(key);
          if (!v) {
            if (v.error().is(ErrNotFound)) continue;
            ::closedir(d);
            ::closedir(top);
            return std::unexpected(v.error());
          }
          e.size = static_cast<int64_t>(v->size());
          e.value = std::move(*v);
        }
        out.push_back(std::move(e));
      }
      ::closedir(d);
    }
    ::closedir(top);
    if (q.ordered) std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return out;
  }

  base::Result<void> close() override { return base::ok(); }
  base::Result<uint64_t> diskUsage() override { return usage_.load(); }

 private:
  // The file of `key` opened and handed to `read` (fd, path); a key that has no file is
  // ErrNotFound, other failures read "flatfs: ...".
  template <class Read>
  auto readValue(const Key& key, Read&& read) -> decltype(read(0, std::string())) {
    auto p = pathOf(key);
    if (!p) return std::unexpected(ErrNotFound);  // such a key can never be stored here
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(ErrNotFound);
      return std::unexpected(sysError("open", *p, errno));
    }
    auto r = read(fd, p->string());
    ::close(fd);
    if (!r) return std::unexpected(base::Error("flatfs: " + r.error().text()));
    return r;
  }
  std::optional<fs::path> pathOf(const Key& key) const {
    const std::string& s = key.str();
    if (s.size() < 2) return std::nullopt;
    std::string_view name(s);
    name.remove_prefix(1);
    if (!validName(name)) return std::nullopt;
    auto shard = flatfsShard(shardFunc_, name);
    if (!shard) return std::nullopt;
    return dir_ / *shard / (std::string(name) + std::string(kExtension));
  }

  // The record of the shard directory `name`, made on first use and kept while the store lives
  // (one per shard the store has seen).
  ShardDir& shardDir(const std::string& name) {
    std::lock_guard lock(shardsMu_);
    auto& d = shards_[name];
    if (!d) d = std::make_unique<ShardDir>(dir_ / name);
    return *d;
  }

  // Makes the shard directory unless the store knows it is there.
  base::Result<void> makeShard(ShardDir& shard) {
    if (shard.made) return base::ok();
    if (::mkdir(shard.path.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", shard.path, errno));
    shard.made = true;
    return base::ok();
  }

  fs::path dir_;
  std::string shardFunc_;
  bool sync_;
  std::atomic<uint64_t> usage_;
  DirSync rootSync_;
  std::mutex shardsMu_;
  std::unordered_map<std::string, std::unique_ptr<ShardDir>> shards_;
};

base::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(base::Error("flatfs: cannot read " + p.string()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

base::Result<std::string> flatfsShard(std::string_view shardFunc, std::string_view name) {
  if (!shardFunc.starts_with(kShardPrefix)) return base::fail("flatfs: unknown shard function " + std::string(shardFunc));
  std::string_view rest = shardFunc.substr(kShardPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return base::fail("flatfs: bad shard function " + std::string(shardFunc));
  std::string_view fun = rest.substr(0, slash);
  std::string_view param = rest.substr(slash + 1);
  if (param.empty() || param.size() > 2 || !std::all_of(param.begin(), param.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::fail("flatfs: bad shard function " + std::string(shardFunc));
  size_t n = std::stoul(std::string(param));
  if (n == 0) return base::fail("flatfs: bad shard function " + std::string(shardFunc));
  if (fun == "prefix") {
    std::string s = std::string(name) + std::string(n, '_');
    return s.substr(0, n);
  }
  if (fun == "suffix") {
    std::string s = std::string(n, '_') + std::string(name);
    return s.substr(s.size() - n);
  }
  if (fun == "next-to-last") {
    std::string s = std::string(n + 1, '_') + std::string(name);
    return s.substr(s.size() - n - 1, n);
  }
  return base::fail("flatfs: unknown shard function " + std::string(shardFunc));
}

base::Result<std::shared_ptr<Datastore>> openFlatfs(const fs::path& dir, std::string shardFunc, bool sync) {
  if (auto probe = flatfsShard(shardFunc, "X"); !probe) return std::unexpected(probe.error());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail("flatfs: cannot create " + dir.string() + ": " + ec.message());
  fs::path sharding = dir / "SHARDING";
  if (fs::exists(sharding, ec)) {
    auto text = readFile(sharding);
    if (!text) return std::unexpected(text.error());
    if (trim(*text) != shardFunc) return std::unexpected(ErrShardingMismatch);
  } else {
    std::string tmp = (dir / ".SHARDING.tmp").string();
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << shardFunc << "\n";
      out.flush();
      if (!out) return base::fail("flatfs: cannot write " + sharding.string());
    }
    if (::rename(tmp.c_str(), sharding.c_str()) != 0) return std::unexpected(sysError("rename", sharding, errno));
    if (sync) {
      if (auto s = syncPath(sharding); !s) return std::unexpected(s.error());
      if (auto s = syncPath(dir); !s) return std::unexpected(s.error());
    }
  }
  // The usage figure starts from the files present; leftover temporary files of an interrupted
  // write are removed.
  uint64_t usage = 0;
  std::vector<std::string> shards;
  for (auto& shard : fs::directory_iterator(dir, ec)) {
    if (!shard.is_directory(ec)) continue;
    shards.push_back(shard.path().filename().string());
    for (auto& f : fs::directory_iterator(shard.path(), ec)) {
      auto name = f.path().filename().string();
      if (name.starts_with(kTempPrefix)) {
        fs::remove(f.path(), ec);
        continue;
      }
      if (name.ends_with(kExtension)) usage += f.file_size(ec);
    }
  }
  // The shard directories found are taken as durable from here on: one sync of the store's
  // directory covers those a killed process made and never synced.
  if (sync) {
    if (auto s = syncPath(dir); !s) return std::unexpected(s.error());
  }
  return std::make_shared<Flatfs>(dir, std::move(shardFunc), sync, usage, shards);
}

}  // namespace ipfs::ds
