/*
 * Builds the logging setup from the configuration, sets the networking loggers' levels and moves
 * standard error to the panics log. initLog does this in a fixed order: the general setup first,
 * then the levels by logger name as exceptions to it, then the panics log. A failed level is a
 * warning on the console, while a panics log that cannot be opened or positioned is reported at
 * FATAL.
 */
#include "src/misc/initlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/base/format.h"
#include "lib/base/log.h"

namespace tolm::misc {

// The size 32 is repeated in the header's declaration and in the test that counts one warning per
// name, so adding or removing a name means changing all three.
const std::string_view kNetworkLoggerNames[32] = {
    "autonat",  "autorelay",  "basichost",       "bitswap",    "bitswap-client",       "bitswap_network",
    "bitswap-server", "blockservice", "bootstrap", "bs:sess",  "bs:sprmgr",            "connmgr",
    "dht",      "dht/netsize", "dht/RtRefreshManager", "engine", "ipns-repub",         "nat",
    "net/identify", "p2p-circuit", "p2p-config", "p2p-holepunch", "p2pnode",           "peering",
    "ping",     "pubsub",     "rcmgr",           "reuseport-transport", "routedhost",  "routing/composable",
    "swarm2",   "upgrader",
};

namespace {

// The system's text of `err` as Go spells it ("permission denied").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only a leading ASCII capital is lowered and the rest stays: "Permission denied" becomes
  // "permission denied".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

void redirectStderr(int fd) {
  if (::dup2(fd, 2) < 0) {
    base::logger("agent:cmd").fatalf("Failed to redirect stderr to file: %v", errnoText(errno));
  }
}

void initLog(bool consoleAtInfo, const LogConfig& config, const std::function<void(int fd)>& redirect) {
  std::filesystem::path logs = config.tolmPath / "logs";
  auto level = base::parseLogLevel(config.loglevel);
  base::LogSetup setup;
  setup.dir = logs;
  setup.level = level ? *level : base::LogLevel::Info;  // validated earlier; INFO is the fallback
  setup.consoleLevel = consoleAtInfo ? base::LogLevel::Info : base::LogLevel::Error;
  setup.rotationSizeMB = config.logrotationsize;
  setup.rotationDays = config.logrotationdays;
  setup.maxBackups = 10;
  setup.rotationSizeBytesForTesting = config.rotationBytesForTesting;
  setup.console = config.console;
  // A file that cannot be opened shows in the lines that go missing; the console still works.
  (void)base::setupLogging(setup);

  // The warnings below go straight to the stream rather than through a logger, to the same console
  // the setup was given, or to standard output when there is none.
  std::FILE* console = config.console ? config.console : stdout;
  for (std::string_view name : kNetworkLoggerNames) {
    // A bad level does not stop the loop: each name gets its own warning and keeps the level it
    // had.
    auto set = base::setLogLevel(name, config.tolmnetloglevel);
    if (!set) {
      std::string line = base::sprintf("Warning: Failed to set log level for subsystem %s: %v\n", name, set.error());
      std::fwrite(line.data(), 1, line.size(), console);
    }
  }
  std::fflush(console);
  (void)base::setLogLevel("provider.simple", "warn");

  std::filesystem::path panics = logs / "agent-panics.log";
  // O_APPEND puts each write at the end, so reports of earlier runs survive. O_CREAT makes the
  // file but not its directory, which must exist by now.
  int fd = ::open(panics.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    base::logger("agent:cmd").fatalf("Failed to open log file: %v", base::sprintf("open %s: %s", panics.string(), errnoText(errno)));
  }
  if (::lseek(fd, 0, SEEK_END) < 0) {
    base::logger("agent:cmd").fatalf("Failed to seek to end of log file: %v", base::sprintf("seek %s: %s", panics.string(), errnoText(errno)));
  }
  // A given `redirect` takes over the descriptor, which is then not closed here.
  if (redirect) {
    redirect(fd);
  } else {
    redirectStderr(fd);
    ::close(fd);
  }
}

}  // namespace tolm::misc
