/*
 * Keeps the agent's start time and machine id, reads its settings from the environment, and ends
 * the process on fatal errors. The two stored values share one mutex and are handed out as copies,
 * while settings are looked up afresh on each call. The token and address accessors build on
 * setting, which treats an empty variable as unset.
 */
#include "src/env/env.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "src/env/exit.h"

namespace tolm::env {
namespace {

std::mutex stateMutex;
std::chrono::system_clock::time_point startTime;  // GUARDED_BY(stateMutex)
std::string machineId;                             // GUARDED_BY(stateMutex)

// Returns false only when the file cannot be opened or read; a blank file succeeds with empty
// text. For "ab12\n" the first and last kept positions are 0 and 3, so four characters are copied.
bool readTrimmed(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream because inserting an empty file's buffer marks the output stream as
  // failed, although nothing went wrong.
  if (in.bad()) return false;
  std::string s = text.str();
  const char* blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) {
    out.clear();
    return true;
  }
  auto last = s.find_last_not_of(blanks);
  out = s.substr(first, last - first + 1);
  return true;
}

}  // namespace

std::chrono::system_clock::time_point AgentStartTime() {
  std::lock_guard lock(stateMutex);
  return startTime;
}

void setAgentStartTime(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(stateMutex);
  startTime = t;
}

std::string MachineID() {
  std::lock_guard lock(stateMutex);
  return machineId;
}

void setMachineIDForTesting(std::string id) {
  std::lock_guard lock(stateMutex);
  machineId = std::move(id);
}

void InitializeMachineID() {
  std::string id;
  // The second path is tried only if the first cannot be read. The mutex is taken after the
  // reading, so file access never holds up the accessors.
  if (!readTrimmed("/var/lib/dbus/machine-id", id) && !readTrimmed("/etc/machine-id", id)) {
    std::cout << "FATAL\tCould not retrieve the machine id, if running in docker please check the documentation"
              << std::endl;
    exitProcess(1);
  }
  std::lock_guard lock(stateMutex);
  machineId = std::move(id);
}

std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

uint16_t portSetting(const char* name, uint16_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  long port = std::strtol(value, &end, 10);
  // Trailing characters, as in "8080x", leave end short of the terminator and select the fallback.
  // Numbers too large for long come back as its limits and fail the range test.
  if (*end != '\0' || port < 0 || port > 65535) return fallback;
  return static_cast<uint16_t>(port);
}

std::string expectedNodeClassToken() { return setting("TOLM_NODE_CLASS_TOKEN"); }

std::string expectedProfilingToken() { return setting("TOLM_PROFILING_TOKEN"); }

std::string identityProviderUrl() {
  std::string host = setting("TOLM_IDENTITY_PROVIDER_HOST");
  if (host.starts_with("https://") || host.starts_with("http://")) {
    while (host.ends_with('/')) host.pop_back();
    return host;
  }
  return "https://" + host;
}

std::string tolmHomeSetting() { return setting("TOLM_HOME"); }

bool credentialMatches(std::string_view offered, std::string_view expected) {
  constexpr size_t kLength = 64;
  // The comparison below reads exactly 64 bytes from both sides, so the lengths must be checked
  // first. This also makes an unset, empty token match nothing.
  if (offered.size() != kLength || expected.size() != kLength) return false;
  return CRYPTO_memcmp(offered.data(), expected.data(), kLength) == 0;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// Standard output is flushed before the report is written, and the report goes out in a single
// write. _exit skips destructors and stream flushing, hence the explicit flushes.
[[noreturn]] void abortWith(std::string_view text) {
  std::cout.flush();
  std::fflush(stdout);
  std::string report = "panic: ";
  report.append(text);
  report.push_back('\n');
  std::cerr.flush();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  _exit(2);
}

[[noreturn]] void abortWith(const base::Error& error) { abortWith(error.text()); }

[[noreturn]] void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace tolm::env
