// Runs the Prometheus project's own checker ("promtool check metrics", from Debian's prometheus
// package) on an exposition text, for tests that skip when the tool is not installed.
#pragma once

#include <optional>
#include <string>

namespace tolm::metrics::testing {

struct PromtoolCheck {
  int exitCode = -1;   // 0: clean; 3: findings of its naming conventions only; 1: the text is refused
  std::string output;  // what it wrote, standard error included
  // True unless the checker refused the text itself (a parse error, exit code 1 or worse).
  bool accepted() const { return exitCode == 0 || exitCode == 3; }
};

// The path of "promtool" on PATH, or nullopt.
std::optional<std::string> findPromtool();
// Runs "promtool check metrics" with `text` on its standard input; nullopt without the tool.
std::optional<PromtoolCheck> promtoolCheckMetrics(const std::string& text);

}  // namespace tolm::metrics::testing
