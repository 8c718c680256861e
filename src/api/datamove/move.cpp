/*
 * Relocates a set of data directories by copying, checking and renaming them, then switching the
 * configuration, and cleans up after a run that was cut short. moveDataLocation goes in a fixed
 * order: refusals, closing hooks, journal, staged and verified copy, marker, renames,
 * configuration write. Once the journal is begun, a reported error up to and including that write
 * goes through one undo lambda. The journal, the marker and the staging folder are the state
 * shared on disk with clearInterruptedMove and clearLeftovers, so the first two must be written
 * before the steps they describe. In memory, one mutex guards the hooks and another admits a
 * single move.
 */
#include "src/api/datamove/move.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "src/api/identity/identity.h"
#include "src/config/files.h"
#include "src/config/state.h"
#include "src/monitoring/state.h"

namespace tolm::api::datamove {
namespace {

namespace fs = std::filesystem;

std::mutex hooksMu_;
std::mutex moveMu_;  // held for the whole of a move
MoveHooks hooks_;  // guarded by hooksMu_

// Copies the hooks under the lock and returns them with it released, so a hook may itself call
// installMoveHooks without deadlock, and a running move keeps the set it started with. Each unset
// hook gets its own default, so the move can call all four without testing them.
MoveHooks hooks() {
  MoveHooks h;
  {
    std::lock_guard lock(hooksMu_);
    h = hooks_;
  }
  if (!h.closeRepository) h.closeRepository = [] { return base::ok(); };
  if (!h.closeStores) h.closeStores = [] {};
  if (!h.reopenKeyValueStore) h.reopenKeyValueStore = [](const std::string&) {};
  if (!h.writeConfig) {
    h.writeConfig = [](const config::AgentConfigStruct& c) {
      return config::WriteConfigFile(config::TolmPath() + "/config.yaml", c);
    };
  }
  return h;
}

std::string errnoText(int err) { return std::strerror(err); }

base::Error osError(std::string_view what, const std::string& path, int err) {
  return base::Error(std::string(what) + " " + path + ": " + errnoText(err));
}

// Without a configured DataLocation the data lives under TolmPath itself.
std::string liveLocation() { return config::AgentConfig().DataLocation.value_or(config::TolmPath()); }

// True when `inner` is `outer` or lies below it (both canonical, lexically normal).
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, not characters: "/a/b/c" is within "/a/b", but "/a/bc" is not,
  // since "bc" differs from "b".
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The canonical form of a path that may not exist (its existing part resolved).
fs::path canonicalOf(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::path(p), ec);
  if (ec) return fs::path(p).lexically_normal();
  // A trailing "/" adds an empty last component, which would make "/a/" and "/a" compare unequal.
  // The root "/" keeps its only character.
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Syncing a directory makes the names in it durable, which syncing the files alone does not
// promise; so the move calls this after creating or renaming entries. A read-only descriptor is
// enough for fsync.
base::Result<void> syncPath(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  // errno is saved before close, which may overwrite it.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) return std::unexpected(osError("fsync", path, err));
  return base::ok();
}

base::Result<void> copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::unexpected(osError("open", from, errno));
  // O_EXCL makes an existing entry at `to` an error instead of overwriting it. The umask can strip
  // bits from the mode given here, so fchmod sets the exact mode below, which verifyTree later
  // compares.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(osError("create", to, err));
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  std::string failed;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      failed = "read " + from;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the loop goes on from `done` until the whole chunk
    // is out. An interrupted call is repeated, not counted as a failure.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) {
      failed = "write " + to;
      break;
    }
  }
  if (!err && ::fchmod(out, mode & 07777) != 0) err = errno, failed = "chmod " + to;
  if (!err && ::fsync(out) != 0) err = errno, failed = "fsync " + to;
  ::close(in);
  // Some file systems report a delayed write error only at close, so its result counts too, unless
  // an earlier error is already held.
  if (::close(out) != 0 && !err) err = errno, failed = "close " + to;
  if (err) return base::fail(failed + ": " + errnoText(err));
  return base::ok();
}

// Copies the tree at `from` to `to` (which must not exist).
base::Result<void> copyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  // lstat, not stat: a link must show up as a link here, or its target would be copied in its
  // place.
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(osError("lstat", from, errno));
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    // readlink cuts off silently at the buffer's size and adds no terminating null. Hence the
    // spare room beyond st_size, and the string built from the returned length.
    std::vector<char> target(size_t(st.st_size) + 256);
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(osError("readlink", from, errno));
    if (::symlink(std::string(target.data(), size_t(n)).c_str(), to.c_str()) != 0) {
      return std::unexpected(osError("symlink", to, errno));
    }
    return base::ok();
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("cannot copy " + from + ": not a file, directory or link");
  // The directory starts as 0700 so that its children can be created even when the source is
  // read-only, say 0500. The real mode is set after the last child.
  if (::mkdir(to.c_str(), 0700) != 0) return std::unexpected(osError("mkdir", to, errno));
  DIR* dir = ::opendir(from.c_str());
  if (!dir) return std::unexpected(osError("open", from, errno));
  // The names are gathered and the directory closed before the recursion, so a deep tree does not
  // hold one open descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  for (const auto& name : names) {
    if (auto r = copyTree(from + "/" + name, to + "/" + name); !r) return r;
  }
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected(osError("chmod", to, errno));
  // The children synced themselves on the way, so one sync here makes this directory's entries
  // durable as well.
  return syncPath(to, true);
}

// Returns the 32 raw bytes of the SHA-256 digest, not hex text; it is meant for comparison only.
base::Result<std::string> digestOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("open " + path);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes count,
    // so gcount decides and not the stream. Only bad() below tells a read error from the end of
    // the file.
    if (in.gcount() > 0) EVP_DigestUpdate(md, buffer.data(), size_t(in.gcount()));
  }
  const bool failed = in.bad();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  if (failed) return base::fail("read " + path);
  return std::string(reinterpret_cast<char*>(digest), len);
}

// Serves as a sorted set of names: the value is always true, so comparing two maps compares the
// names whatever order readdir gives them in. A missing directory yields an empty map.
std::map<std::string, bool> entriesOf(const std::string& dir) {
  std::map<std::string, bool> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out[name] = true;
    }
    ::closedir(d);
  }
  return out;
}

// Checks that `copy` holds what `original` holds: the same entries, kinds, modes, link targets,
// sizes and contents.
base::Result<void> verifyTree(const std::string& original, const std::string& copy) {
  struct stat a {}, b {};
  if (::lstat(original.c_str(), &a) != 0) return std::unexpected(osError("lstat", original, errno));
  if (::lstat(copy.c_str(), &b) != 0) return base::fail("verification failed: " + copy + " is missing");
  if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT) || (a.st_mode & 07777) != (b.st_mode & 07777)) {
    return base::fail("verification failed: " + copy + " differs in kind or mode");
  }
  if (S_ISREG(a.st_mode)) {
    // The cheap size check spares reading both files when they cannot match.
    if (a.st_size != b.st_size) return base::fail("verification failed: " + copy + " differs in size");
    auto da = digestOf(original);
    auto db = digestOf(copy);
    if (!da) return std::unexpected(da.error());
    if (!db || *da != *db) return base::fail("verification failed: " + copy + " differs in content");
    return base::ok();
  }
  if (S_ISLNK(a.st_mode)) {
    std::error_code e1, e2;
    if (fs::read_symlink(original, e1) != fs::read_symlink(copy, e2) || e1 || e2) {
      return base::fail("verification failed: " + copy + " points elsewhere");
    }
    return base::ok();
  }
  const auto ea = entriesOf(original);
  // Comparing the full sets also catches an entry that only the copy has, which the walk over the
  // original's names below would miss.
  if (ea != entriesOf(copy)) return base::fail("verification failed: " + copy + " holds other entries");
  for (const auto& [name, unused] : ea) {
    if (auto r = verifyTree(original + "/" + name, copy + "/" + name); !r) return r;
  }
  return base::ok();
}

// Adds up file lengths, not allocated blocks, so a sparse file counts in full. Linked directories
// are not entered, and a missing path gives 0.
int64_t treeSize(const std::string& path) {
  int64_t total = 0;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return 0;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) total += int64_t(it->file_size(sec));
  }
  return total;
}

// Only ENOENT counts as absent; another lstat error answers false, so the move is refused. A file
// or a link at the path also answers false.
bool emptyOrAbsent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && entriesOf(path).empty();
}

// Removes what an interrupted move left at the target: the staging folder and the directories
// listed by its pending marker (placed there but never committed).
void clearLeftovers(const base::Context& ctx, const std::string& target) {
  std::error_code ec;
  fs::remove_all(target + "/" + std::string(kStagingName), ec);
  const std::string pending = target + "/" + std::string(kPendingName);
  std::ifstream in(pending);
  // Without the marker the data directories at the target cannot be told from someone's own, so
  // only the staging folder goes.
  if (!in) return;
  log().Info(ctx, "Removing what an interrupted data move left at ", target);
  for (std::string name; std::getline(in, name);) {
    // A line from the marker counts only when it equals a known directory name, so stray text such
    // as "../x" removes nothing.
    for (const auto& d : kDataDirectories) {
      if (name == d.name) fs::remove_all(target + "/" + std::string(d.name), ec);
    }
  }
  // The marker goes last: if the clearing is itself cut short, the next one still knows what to
  // remove.
  fs::remove(pending, ec);
}

// The journal of a running move under TolmPath: where the data comes from and where it goes, so
// that a start after a crash knows what the move left behind.
std::string journalPath() { return config::TolmPath() + "/" + std::string(kJournalName); }

// Writes a temporary file and renames it over the journal, so a reader finds the old journal or
// the new one, not a half-replaced mix. clearInterruptedMove reads the two lines in this order.
base::Result<void> writeJournal(const std::string& from, const std::string& to) {
  const std::string path = journalPath();
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << from << "\n" << to << "\n";
    if (!out) return base::fail("cannot write " + tmp);
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(osError("rename", path, errno));
  return base::ok();
}

// Lists all the data directories, not just those placed so far, so one marker written before the
// first rename covers a crash between any two of them. The move has by then found these
// directories empty or absent at the target, so nothing foreign gets listed.
base::Result<void> writeMarker(const std::string& path) {
  std::string text;
  for (const auto& d : kDataDirectories) text += std::string(d.name) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(osError("create", path, errno));
  int err = 0;
  // A short write need not set errno, so EIO stands in when it is 0.
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) err = errno ? errno : EIO;
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err) return std::unexpected(osError("write", path, err));
  return base::ok();
}

}  // namespace

void installMoveHooks(MoveHooks h) {
  std::lock_guard lock(hooksMu_);
  hooks_ = std::move(h);
}

base::Result<std::string> resolveLocation(const std::string& location) {
  if (location.empty() || location.front() != '/') return base::fail("the new location must be an absolute path");
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(location), ec);
  if (ec) return base::fail("the new location " + location + " does not exist");
  if (!fs::is_directory(c, ec)) return base::fail("the new location " + location + " is not a directory");
  return c.string();
}

bool namesLiveLocation(const std::string& live, const std::string& requested) {
  // Equal text settles it even when the live directory does not exist, which resolveLocation would
  // reject.
  if (live == requested) return true;
  auto r = resolveLocation(requested);
  if (!r) return false;
  return canonicalOf(live) == fs::path(*r);
}

bool hasEnoughSpace(const std::string& newLocation, const std::vector<std::string>& oldDirectories) {
  int64_t total = 0;
  for (const auto& d : oldDirectories) total += treeSize(d);
  struct statvfs st {};
  if (::statvfs(newLocation.c_str(), &st) != 0) return false;
  const uint64_t available = uint64_t(st.f_bavail) * uint64_t(st.f_bsize);
  // Integer division truncates the margin: 1000 bytes need 1050, while 19 bytes need just 19, as
  // 95 / 100 is 0.
  const uint64_t needed = uint64_t(total) + uint64_t(total) * 5 / 100;
  return available >= needed;
}

base::Result<void> moveDataLocation(const base::Context& ctx, const std::string& newLocation) {
  // try_to_lock refuses a second caller at once instead of queueing it. The lock lasts until the
  // function returns, or unwinds if a hook throws.
  std::unique_lock running(moveMu_, std::try_to_lock);
  if (!running) return base::fail("another move of the data location is running");
  log().Info(ctx, "Starting to move data");
  monitoring::SelfMonitoringPaused = true;
  monitoring::SetStorageStatus(monitoring::STARTING);
  const MoveHooks h = hooks();
  const std::string old = liveLocation();
  const fs::path oldRoot = canonicalOf(old);

  // Checked ahead of resolveLocation so that a relative path keeps its own message; whatever fails
  // to resolve after this is reported as a lack of space.
  if (newLocation.empty() || newLocation.front() != '/') return base::fail("the new location must be an absolute path");
  auto resolved = resolveLocation(newLocation);
  if (!resolved) return base::fail("Not enough space in the new location");
  const std::string target = *resolved;
  if (fs::path(target) == oldRoot) return base::fail("the new location is the current one");

  std::vector<std::string> oldDirs;
  for (const auto& d : kDataDirectories) {
    // A suffix such as "/tmpTaskFiles/" ends in a slash. It is stripped because lstat on "x/"
    // would follow a link named x instead of seeing the link.
    std::string dir = old + std::string(d.suffix);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    oldDirs.push_back(std::move(dir));
  }
  for (const auto& o : oldDirs) {
    const fs::path oc = canonicalOf(o);
    for (const auto& d : kDataDirectories) {
      const fs::path nc = fs::path(target) / std::string(d.name);
      // Two overlaps are refused: the target inside an old directory (old "/x", target
      // "/x/db/inner"), and an old directory inside a new one (old "/x/db", target "/x", where
      // "/x/db/db" lies in "/x/db"). A move from "/x/data" to "/x" passes, as "/x/data/db" and
      // "/x/db" are apart.
      if (within(fs::path(target), oc) || within(oc, nc)) {
        return base::fail("the new location overlaps the agent's data at " + oc.string());
      }
    }
  }
  // Must follow the overlap check, since it deletes at the target, and precede the two checks
  // below: left-over copies would count as a non-empty target and take up space.
  clearLeftovers(ctx, target);
  for (const auto& d : kDataDirectories) {
    const std::string n = target + "/" + std::string(d.name);
    if (!emptyOrAbsent(n)) return base::fail("the new location already holds a non-empty " + n);
  }
  if (!hasEnoughSpace(target, oldDirs)) return base::fail("Not enough space in the new location");

  // No journal or staging folder exists yet, so a failure returns directly, without undo.
  if (auto closed = h.closeRepository(); !closed) return base::fail("Unable to close the repo :" + closed.error().text());
  log().Info(ctx, "Repository closed");
  h.closeStores();
  log().Info(ctx, "Starting to copy data");

  const std::string staging = target + "/" + std::string(kStagingName);
  const std::string pending = target + "/" + std::string(kPendingName);
  std::vector<std::string> placed;
  // Puts everything back as it was before the move touched the new location.
  auto undo = [&](base::Error e) -> base::Result<void> {
    std::error_code ec;
    for (const auto& p : placed) fs::remove_all(p, ec);
    fs::remove_all(staging, ec);
    fs::remove(pending, ec);
    fs::remove(journalPath(), ec);
    h.reopenKeyValueStore(old + "/db");
    return std::unexpected(std::move(e));
  };

  // Written before anything is created at the target, so that a crash from here on can be traced
  // to it.
  if (auto r = writeJournal(old, target); !r) return undo(r.error());
  (void)syncPath(config::TolmPath(), true);
  if (::mkdir(staging.c_str(), 0700) != 0) return undo(osError("mkdir", staging, errno));
  for (size_t i = 0; i < std::size(kDataDirectories); ++i) {
    const auto& d = kDataDirectories[i];
    struct stat st {};
    // Other lstat errors fall through to copyTree, which reports them.
    if (::lstat(oldDirs[i].c_str(), &st) != 0 && errno == ENOENT) continue;  // nothing there to move
    const std::string copy = staging + "/" + std::string(d.name);
    if (auto r = copyTree(oldDirs[i], copy); !r) return undo(base::Error(std::string(d.copyFailure) + r.error().text()));
    if (auto r = verifyTree(oldDirs[i], copy); !r) return undo(base::Error(std::string(d.copyFailure) + r.error().text()));
  }
  // copyTree synced each copied directory, but their names within the staging folder become
  // durable only with this.
  if (auto r = syncPath(staging, true); !r) return undo(r.error());
  // Must precede the first rename: a directory placed without a marker would look like foreign
  // data to clearLeftovers and block the next move.
  if (auto r = writeMarker(pending); !r) return undo(r.error());
  for (const auto& d : kDataDirectories) {
    const std::string from = staging + "/" + std::string(d.name);
    const std::string to = target + "/" + std::string(d.name);
    // Directories missing at the old location were never staged.
    if (!fs::exists(fs::symlink_status(from))) continue;
    ::rmdir(to.c_str());  // an empty directory there gives way
    if (::rename(from.c_str(), to.c_str()) != 0) return undo(osError("rename", to, errno));
    placed.push_back(to);
  }
  ::rmdir(staging.c_str());
  // The new names must be durable before the configuration points at them.
  if (auto r = syncPath(target, true); !r) return undo(r.error());

  log().Info(ctx, "Data copied to new location");
  log().Info(ctx, "Updating configuration");
  // Starts from the whole live configuration, so only DataLocation changes in the file.
  config::AgentConfigStruct updated = config::AgentConfig();
  updated.DataLocation = target;
  if (auto written = h.writeConfig(updated); !written) {
    return undo(base::Error("Unable to update config :" + written.error().text()));
  }
  (void)syncPath(config::TolmPath(), true);
  // Set only after the file is written, so a failed write leaves the running agent on the old
  // location. From here on there is no undo.
  config::setAgentConfig(updated);
  std::error_code ec;
  // The marker calls these directories uncommitted; left in place, it would let a later
  // clearLeftovers delete them.
  fs::remove(pending, ec);
  (void)syncPath(target, true);
  h.reopenKeyValueStore(target + "/db");
  // These are indices into kDataDirectories, so reordering or extending that table means changing
  // this list too.
  for (size_t i : {size_t(1), size_t(0), size_t(2), size_t(3)}) {  // storage, db, task files, outgoing blocks
    std::error_code rec;
    fs::remove_all(oldDirs[i], rec);
    // The move is already committed, so a failed removal is logged and does not fail it.
    if (rec) log().Error(ctx, "Unable to remove ", oldDirs[i], ": ", rec.message());
  }
  // Last, so that a crash during the removals is finished by clearInterruptedMove.
  fs::remove(journalPath(), ec);
  return base::ok();
}

// Compares the journal with the configured location to tell a committed move from an abandoned
// one, so the configuration must be loaded before this is called.
void clearInterruptedMove(const base::Context& ctx) {
  std::ifstream in(journalPath());
  if (!in) return;
  std::string from, to;
  std::getline(in, from);
  std::getline(in, to);
  in.close();
  std::error_code ec;
  const fs::path live = canonicalOf(liveLocation());
  // Paths are compared in canonical form, so a link or a trailing "/" in the configuration does
  // not hide a commit. If both journal lines name the live location, neither branch deletes
  // anything.
  if (!from.empty() && !to.empty() && canonicalOf(to) == live && canonicalOf(from) != live) {
    // Committed: the configuration names the new location. What stayed at the old one goes,
    // and the target's marker of a move in progress. The live data directories decide what is
    // left over, not the live root: a move to the parent of the old location has the old
    // directories below the live root, and they are left-overs all the same.
    log().Info(ctx, "Removing what a finished data move left at ", from);
    for (const auto& d : kDataDirectories) {
      const fs::path dir = fs::path(from) / std::string(d.name);
      const fs::path resolved = canonicalOf(dir.string());
      bool liveData = false;
      for (const auto& l : kDataDirectories) {
        const fs::path liveDir = canonicalOf((live / std::string(l.name)).string());
        // Overlap in either direction protects a directory: removing one that contains live data
        // does as much harm as removing one inside it.
        liveData = liveData || within(resolved, liveDir) || within(liveDir, resolved);
      }
      if (liveData) continue;  // never the live data
      fs::remove_all(dir, ec);
    }
    fs::remove_all(fs::path(to) / std::string(kStagingName), ec);
    fs::remove(fs::path(to) / std::string(kPendingName), ec);
  } else if (!to.empty() && canonicalOf(to) != live) {
    // Abandoned before its commit: what it put at the target goes.
    clearLeftovers(ctx, to);
  }
  // The journal goes in every case, also when its second line is empty and nothing else could be
  // cleared.
  fs::remove(journalPath(), ec);
}

}  // namespace tolm::api::datamove
