/*
 * Loads, checks, completes and stores the node's YAML configuration on disk, and hands the result
 * to the process-wide record through `setAgentConfig` or `setTolmAgentConfig`. The start-up path
 * reads the file into a record, fills it, validates it, writes it back and only then publishes it,
 * so a later step relies on the earlier ones having passed. File access goes through small POSIX
 * helpers that turn errno into an error naming the operation and the path. Lower-case functions
 * with a Result do the work, and their capitalised twins end the process when that work fails.
 */
#include "src/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lib/base/format.h"
#include "src/config/log.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/env/exit.h"

namespace tolm::config {
namespace {

using detail::configLog;

std::string configPath() { return TolmPath() + "/" + std::string(kConfigFileName); }

// Takes the errno value as an argument because later calls, logging or `close` among them, may
// overwrite errno. The text reads like "open /some/path: reason".
base::Error osError(std::string_view op, const std::string& path, int err) {
  return base::Error(base::sprintf("%s %s: %s", op, path, env::errnoText(err)));
}

// Reads until `read` returns 0 instead of trusting a size from `stat`. A regular file of 20000
// bytes typically arrives as 8192, 8192 and 3616 bytes, then 0. An empty file gives an empty
// string, not an error.
base::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before `close`, which may set errno itself and hide the reason the read failed.
      int err = errno;
      ::close(fd);
      return std::unexpected(osError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

// `write` may accept only part of the data, so the rest is offered again: if 4096 of 10000 bytes
// are taken, the next call gets the remaining 5904. On false, errno still belongs to the failed
// write, and `WriteConfigFile` reads it from there.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Deletes the stale files that the content node writes again when it starts.
void deleteStaleRepositoryFiles(const std::string& dataLocation) {
  // Each name starts with a slash because it is appended directly to the data location: "/data"
  // gives "/data/storage/ipfs/repo.lock". A name that does not exist is skipped.
  for (const char* name : {"/storage/ipfs/repo.lock", "/storage/ipfs/config", "/storage/ipfs/datastore_spec",
                           "/storage/ipfs/swarm.key", "/BookFile"}) {
    deleteFileIfExistAndPanicOnFailure(dataLocation + name);
  }
}

}  // namespace

base::Result<void> ensureTolmPath() {
  if (auto r = SetTolmPathVariable(); !r) {
    configLog().errorf("Error when setting TolmPath");
    return r;
  }
  std::error_code ec;
  std::filesystem::path path = TolmPath();
  if (!std::filesystem::is_directory(path, ec)) {
    // This call sets `ec` afresh, so an error left by `is_directory` for a missing path does not
    // count as a failure below.
    std::filesystem::create_directories(path, ec);
    // Directories are created with a mode cut down by the umask, so the mode is set explicitly.
    // Only the last directory gets it, and only when it was absent; an existing directory keeps
    // the mode it has.
    if (!ec) ::chmod(path.c_str(), 0750);
  }
  if (ec) {
    auto err = base::Error(base::sprintf("mkdir %s: %s", path.string(), ec.message()));
    configLog().errorf("Error while ensuring TolmPath exists on disk: %s", err);
    return std::unexpected(err);
  }
  return base::ok();
}

void validateTolmPath() {
  if (auto r = ensureTolmPath(); !r) env::abortWith(r.error());
}

[[noreturn]] void abortOnFailure(const base::Error& error) { env::abortWith(error); }

base::Result<void> loadConfigFile(const std::string& path, AgentConfigStruct& into) {
  configLog().infof("Loading Tolm configuration from config file %s", path);
  auto text = readWholeFile(path);
  if (!text) {
    configLog().error("Unable to read config file: ", text.error());
    return std::unexpected(text.error());
  }
  if (auto r = parseConfigYaml(*text, into); !r) {
    // The file is named: the process ends with this error, and a bare YAML complaint does not
    // say which of the agent's files to mend.
    const base::Error named(path + ": " + r.error().text());
    configLog().errorf("Error when unmarshalling yaml configuration file into struct: %s", named);
    return std::unexpected(named);
  }
  return base::ok();
}

base::Result<void> WriteConfigFile(const std::string& path, const AgentConfigStruct& config) {
  std::string text = serializeConfigYaml(config);
  configLog().infof("Saving configuration file to %s", path);
  // Written beside the file and renamed over it, so that a crash never leaves a truncated file
  // (the file holds the node's private keys).
  std::string tmp = path + ".tmp";
  // The mode argument applies only when the file is created, so `fchmod` below also covers a
  // leftover temporary file with a wider mode. O_TRUNC drops such a file's old content, and
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(osError("open", tmp, errno));
  int err = 0;
  // The chain stops at the first failing step, so errno is that step's. `fsync` comes before the
  // rename so that the final name does not come to refer to data that has not reached the disk.
  if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0) err = errno;
  // Runs after a failed write too, so the descriptor is released; an earlier error is kept over
  // one from `close`.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(osError("write", path, err));
  }
  return base::ok();
}

base::Result<void> loadValidateFillSave(std::string_view token, const std::optional<AgentConfigStruct>& overrides,
                                        bool save) {
  if (auto r = ensureTolmPath(); !r) return r;
  const std::string path = configPath();
  AgentConfigStruct config;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      auto err = osError("stat", path, errno);
      configLog().infof("Error when attempting to open configuration file: %s", err);
      return std::unexpected(err);
    }
    configLog().infof("No configuration file found at path %s", path);
  } else if (auto r = loadConfigFile(path, config); !r) {
    return r;
  }

  // Applied before completion and validation, these overrides become part of what is written to
  // the file.
  if (overrides && save) applyOverrideConfig(config, *overrides);
  if (auto r = applyDefaultValuesToMissingFields(config, TolmPath()); !r) return r;

  // Taken after the defaults are filled in, so a port absent from the file is stored as its
  // default, and before `validateFields`, which may zero it. With 1234 configured but busy,
  // `config` ends up with 0 and `stored` with 1234.
  const auto configuredControlPort = config.ControlPlaneListenTcpPort1;
  const auto configuredDataPort = config.DataPlaneListenTcpPort1;
  // A record that breaks a rule returns here, before the write, and leaves the existing file
  // untouched.
  if (auto r = validateFields(config); !r) return r;

  // A busy port is 0 for this run only; the file keeps the port as configured.
  AgentConfigStruct stored = config;
  stored.ControlPlaneListenTcpPort1 = configuredControlPort;
  stored.DataPlaneListenTcpPort1 = configuredDataPort;
  if (auto r = WriteConfigFile(path, stored); !r) {
    configLog().errorf("Error when saving configuration to disk");
    return r;
  }

  if (overrides && !save) {
    applyOverrideConfig(config, *overrides);
    // The overrides came in after the first validation, so the combined record is checked again. A
    // failure here leaves the file already rewritten but the process-wide record not yet set.
    if (auto r = validateFields(config); !r) return r;
  }
  setAgentConfig(config);
  // Runs last of the checks: when it fails, the file has been written and the process-wide record
  // set.
  if (auto r = validateTolmNodeClassIfNecessary(config, token); !r) return r;
  deleteStaleRepositoryFiles(config.DataLocation.value_or(TolmPath()));
  configLog().infof("Configuration successfully loaded!");
  return base::ok();
}

void LoadValidateFillSave(std::string_view token, const std::optional<AgentConfigStruct>& overrides, bool save) {
  if (auto r = loadValidateFillSave(token, overrides, save); !r) abortOnFailure(r.error());
}

void ValidateConfigFile() {
  validateTolmPath();
  const std::string path = configPath();
  struct stat st {};
  // Checked separately from loading so that a missing file ends with a plain message and status 1,
  // not with the abort that `loadConfigFile` failures lead to.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      std::cerr << base::sprintf("No configuration file found at path %s", path);
    } else {
      std::cerr << base::sprintf("Error when attempting to open configuration file: %s", osError("stat", path, errno));
    }
    env::exitProcess(1);
  }
  AgentConfigStruct config;
  if (auto r = loadConfigFile(path, config); !r) abortOnFailure(r.error());
  // The record is kept as stored: a port that is busy (by a running agent, say) is still the
  // node's port for the addresses printed from it.
  AgentConfigStruct checked = config;
  auto valid = validateFields(checked);
  setAgentConfig(config);
  if (!valid) {
    configLog().errorf("field validation: %s", valid.error());
    env::exitProcess(1);
  }
}

base::Result<void> generateNewConfigurationAndSaveIt(const AgentConfigStruct& overrides) {
  if (auto r = ensureTolmPath(); !r) return r;
  auto config = generateDefaultConfiguration(TolmPath());
  if (!config) return std::unexpected(config.error());
  // The ports as configured, before any port check: a busy port is not written as 0.
  AgentConfigStruct beforeCheck;
  // This record serves only to work out the two ports: the default constants first, then the
  // overrides on top. Every other stored field comes from the validated `config`.
  beforeCheck.ControlPlaneListenTcpPort1 = kDefaultControlPlanePort;
  beforeCheck.DataPlaneListenTcpPort1 = kDefaultDataPlanePort;
  applyOverrideConfig(beforeCheck, overrides);
  applyOverrideConfig(*config, overrides);
  if (auto r = validateFields(*config); !r) return r;
  // Set before the write, so the process-wide record holds the new configuration even when writing
  // the file fails.
  setAgentConfig(*config);
  AgentConfigStruct stored = *config;
  stored.ControlPlaneListenTcpPort1 = beforeCheck.ControlPlaneListenTcpPort1;
  stored.DataPlaneListenTcpPort1 = beforeCheck.DataPlaneListenTcpPort1;
  return WriteConfigFile(configPath(), stored);
}

void GenerateNewConfigurationAndSaveIt(const AgentConfigStruct& overrides) {
  if (auto r = generateNewConfigurationAndSaveIt(overrides); !r) abortOnFailure(r.error());
}

base::Result<void> loadTolmConfigFile() {
  const std::string path = TolmPath() + "/" + std::string(kTolmConfigFileName);
  configLog().infof("Loading Tolm configuration from config file %s", path);
  auto text = readWholeFile(path);
  if (!text) {
    configLog().error("Unable to read config file: ", text.error());
    return std::unexpected(text.error());
  }
  auto parsed = parseTolmConfigYaml(*text);
  if (!parsed) {
    const base::Error named(path + ": " + parsed.error().text());
    configLog().errorf("Error when unmarshalling yaml configuration file into struct: %s", named);
    return std::unexpected(named);
  }
  // Reached only after a complete parse, so a failed load leaves the previous record in place.
  setTolmAgentConfig(std::move(*parsed));
  return base::ok();
}

void LoadTolmConfigFile() {
  if (auto r = loadTolmConfigFile(); !r) abortOnFailure(r.error());
}

void deleteFileIfExistAndPanicOnFailure(const std::string& path) {
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return;
  // Built before the logging call, which could change errno.
  auto err = osError("remove", path, errno);
  configLog().errorf("Unable to remove file %s", path);
  abortOnFailure(err);
}

base::Result<void> Clear() {
  // Sets the path without `ensureTolmPath`, which would create the directory merely to remove a
  // file from it.
  if (auto r = SetTolmPathVariable(); !r) return r;
  const std::string path = configPath();
  configLog().infof("Removing %s from disk", path);
  if (std::remove(path.c_str()) != 0) return std::unexpected(osError("remove", path, errno));
  configLog().infof("Done!");
  return base::ok();
}

// Returns the text unparsed, private keys included. Unlike `Clear`, it does not call
// `SetTolmPathVariable` and uses `TolmPath` as earlier calls left it.
base::Result<std::string> GetConfigAsString(std::string& path) {
  path = configPath();
  return readWholeFile(path);
}

}  // namespace tolm::config
