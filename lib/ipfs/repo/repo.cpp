/*
 * Creates, opens and closes a repository directory, with one lock file guarding the work. The
 * presence of the config file marks a repository as initialised, so init writes it last and open
 * looks for it first. Opening takes the lock, then checks version, configuration, identity and
 * recorded layout before it touches the datastores. Closing goes the other way: datastores first,
 * lock last.
 */
#include "lib/ipfs/repo/repo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "lib/base/log.h"

namespace ipfs::repo {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

base::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::fail("cannot read " + p.string() + ": " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` to a temporary file beside `p`, flushes it and renames it into place.
base::Result<void> writeFileAtomic(const fs::path& p, std::string_view text, mode_t mode) {
  // mkostemp replaces the six X characters in place, so tmp holds the real name afterwards.
  std::string tmp = p.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::fail("cannot create " + p.string() + ": " + std::strerror(errno));
  size_t done = 0;
  // The mode is set before any text is written, so a private file is never readable more widely.
  // fchmod is not subject to the umask, so the mode is exact.
  bool okWrite = ::fchmod(fd, mode) == 0;
  while (okWrite && done < text.size()) {
    // write may take only part of the text, so the loop goes on from the bytes done so far; a call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) okWrite = false;
    else done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the final name is not given to a file whose data has not been
  // flushed.
  if (okWrite) okWrite = ::fsync(fd) == 0;
  // Saved now because close may change errno.
  int err = errno;
  ::close(fd);
  if (!okWrite || ::rename(tmp.c_str(), p.c_str()) != 0) {
    if (okWrite) err = errno;
    ::unlink(tmp.c_str());
    return base::fail("cannot write " + p.string() + ": " + std::strerror(err));
  }
  return base::ok();
}

}  // namespace

base::Result<int> acquireLock(const fs::path& repoPath) {
  fs::path lock = repoPath / kLockFile;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::fail("lock " + lock.string() + ": " + std::strerror(errno));
    // The lock belongs to this open of the file, so a second attempt fails even within the same
    // process. LOCK_NB makes it fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unexpected(ErrRepoLocked);
      return base::fail("lock " + lock.string() + ": " + std::strerror(err));
    }
    // The holder before us may have removed the file between our open and our lock; then the
    // lock is on a file nobody else sees, and we try again with the file that is there now.
    struct stat held {}, now {};
    if (::fstat(fd, &held) == 0 && ::stat(lock.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev) {
      return fd;
    }
    ::close(fd);
  }
  return base::fail("lock " + lock.string() + ": the lock file keeps changing");
}

void releaseLock(const fs::path& repoPath, int fd) {
  // The file is removed while the lock is still held. If the descriptor were closed first, another
  // process could take the lock and then lose its file to this unlink.
  if (fd < 0) return;
  ::unlink((repoPath / kLockFile).c_str());
  ::close(fd);
}

bool isInitialized(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path / kConfigFile, ec);
}

base::Result<void> init(const fs::path& path, const Config& config, const DatastoreRegistry& registry) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::fail("cannot create " + path.string() + ": " + ec.message());
  fs::permissions(path, fs::perms(0750), ec);
  auto fd = acquireLock(path);
  if (!fd) return std::unexpected(fd.error());
  // Releases the lock on every return below. It is declared before the store, so it is destroyed
  // after it.
  struct Unlock {
    const fs::path& p;
    int fd;
    ~Unlock() { releaseLock(p, fd); }
  } unlock{path, *fd};

  // Checked under the lock, so of two processes initialising together the second finds the first
  // one's configuration and leaves it alone.
  if (isInitialized(path)) return base::ok();
  if (auto identity = config.identity(); !identity) return std::unexpected(identity.error());
  auto spec = registry.parse(config.datastoreSpec);
  if (!spec) return std::unexpected(spec.error().wrap("datastore specification"));

  // The datastores first, so a repository with a configuration always has them.
  auto store = (*spec)->create(path);
  if (!store) return std::unexpected(store.error());
  if (auto c = (*store)->close(); !c) return c;
  store->reset();

  // The config file comes last: if an earlier write fails, the directory still counts as
  // uninitialised and init can be run again.
  if (auto w = writeFileAtomic(path / kSpecFile, (*spec)->diskSpec().dump(), 0600); !w) return w;
  if (auto w = writeFileAtomic(path / kVersionFile, kRepoVersion, 0644); !w) return w;
  return writeFileAtomic(path / kConfigFile, config.toJson().dump(2), 0600);
}

base::Result<std::unique_ptr<Repo>> Repo::open(const fs::path& path, const DatastoreRegistry& registry) {
  // Comes before the lock, so a directory that is no repository gets no lock file.
  if (!isInitialized(path)) return std::unexpected(ErrNotInitialized);
  auto fd = acquireLock(path);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<Repo> repo(new Repo());
  repo->path_ = path;
  // From here the Repo owns the lock, and its destructor releases it on each early return below.
  repo->lockFd_ = *fd;

  auto version = readFile(path / kVersionFile);
  if (!version) return std::unexpected(version.error());
  // Trailing line ends are ignored, so a file holding "12" and a newline is accepted.
  std::string_view v(*version);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  if (v != kRepoVersion) return base::fail("repository version " + std::string(v) + " is not supported (expected " + std::string(kRepoVersion) + ")");

  auto text = readFile(path / kConfigFile);
  if (!text) return std::unexpected(text.error());
  // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return base::fail("config: not valid JSON");
  auto config = Config::fromJson(doc);
  if (!config) return std::unexpected(config.error());
  repo->config_ = std::move(*config);
  if (auto identity = repo->config_.identity(); !identity) return std::unexpected(identity.error());

  auto spec = registry.parse(repo->config_.datastoreSpec);
  if (!spec) return std::unexpected(spec.error().wrap("datastore specification"));
  auto onDisk = readFile(path / kSpecFile);
  if (!onDisk) return std::unexpected(onDisk.error());
  json diskDoc = json::parse(*onDisk, nullptr, false);
  // Compares parsed values, so spacing and the order of object keys do not matter. This has to
  // come before create, which would otherwise work on directories with another layout.
  if (diskDoc.is_discarded() || diskDoc != (*spec)->diskSpec()) {
    return std::unexpected(base::Error::withCause(
        std::string(ErrSpecMismatch.text()) + " (" + *onDisk + " on disk, " + (*spec)->diskSpec().dump() + " configured)",
        ErrSpecMismatch));
  }
  auto store = (*spec)->create(path);
  if (!store) return std::unexpected(store.error());
  repo->datastore_ = std::move(*store);

  // Built for its constructor alone, which logs the warning about a non-empty folder.
  PluginLoader warnOnly(path / "plugins");
  return repo;
}

Repo::~Repo() { (void)close(); }

base::Result<void> Repo::close() {
  base::Result<void> result;
  if (datastore_) {
    // The datastore is closed before the lock is released, so no other process can open it while
    // it is in use. A failed close is reported but the lock is still released.
    result = datastore_->close();
    datastore_.reset();
  }
  if (lockFd_ >= 0) {
    releaseLock(path_, lockFd_);
    lockFd_ = -1;
  }
  return result;
}

base::Result<std::optional<std::string>> Repo::swarmKey() const {
  std::error_code ec;
  if (!fs::exists(path_ / kSwarmKeyFile, ec)) return std::optional<std::string>();
  auto text = readFile(path_ / kSwarmKeyFile);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace ipfs::repo
