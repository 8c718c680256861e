/*
 * Finds promtool on the search path and feeds it a text through a temporary file, collecting its
 * output and exit code.
 */
#include "src/metrics/testing/promtool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolm::metrics::testing {

std::optional<std::string> findPromtool() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound includes the size so that an empty last entry is still visited. For "/usr/bin:/bin"
  // start is 0, then 9, then 14, which ends the loop.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<PromtoolCheck> promtoolCheckMetrics(const std::string& text) {
  const auto tool = findPromtool();
  if (!tool) return std::nullopt;
  char dir[] = "/tmp/tolm-promtool-XXXXXX";
  if (!::mkdtemp(dir)) return PromtoolCheck{-1, "cannot make a temporary directory"};
  const std::string input = std::string(dir) + "/metrics.txt";
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // shell opens the file.
  std::ofstream(input, std::ios::binary) << text;
  const std::string command = "'" + *tool + "' check metrics < '" + input + "' 2>&1";
  PromtoolCheck check;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // Reads until the pipe closes, so the tool can finish writing before pclose waits for it.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) check.output.append(buf, n);
    const int status = ::pclose(out);
    check.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::remove_all(dir);
  return check;
}

}  // namespace tolm::metrics::testing
