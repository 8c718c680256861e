// What this folder's tests share: the log lines written while a capture is alive, and waiting
// on a condition with a deadline.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "lib/base/log.h"
#include "lib/base/testing/files.h"

namespace tolm::p2p::shared::testing {

// Every logger at debug level into a log file of a temporary directory, for the capture's life.
class LogCapture {
 public:
  LogCapture() : console_(std::tmpfile()) {
    base::LogSetup setup;
    setup.dir = dir_.path();
    setup.level = base::LogLevel::Debug;
    setup.consoleLevel = base::LogLevel::Error;
    setup.console = console_;
    if (!base::setupLogging(setup)) throw std::runtime_error("cannot set up logging");
  }
  ~LogCapture() {
    base::resetLoggingForTesting();
    std::fclose(console_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The file's lines so far (safe while other threads log).
  std::string text() {
    base::flushLogs();
    return base::testing::readFile(dir_ / "agent.log");
  }
  // How often `part` occurs in the lines so far.
  int count(const std::string& part) {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 private:
  base::testing::TempDir dir_{"tolm-p2pshared-log"};
  std::FILE* console_;
};

// Polls `cond` until it holds or `limit` (real time) has passed.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tolm::p2p::shared::testing
