/*
 * Points the logging set-up at a temporary file and directory for the object's lifetime and reads
 * the captured lines back.
 */
#include "lib/base/testing/logs.h"

#include <gtest/gtest.h>

#include "lib/base/log.h"

namespace base::testing {

LogCapture::LogCapture(const std::string& prefix) : dir_(prefix), console_(std::tmpfile()) {
  base::LogSetup setup;
  setup.dir = dir_.path();
  setup.level = base::LogLevel::Debug;
  setup.consoleLevel = base::LogLevel::Debug;
  setup.console = console_;
  EXPECT_TRUE(base::setupLogging(setup));
}

LogCapture::~LogCapture() {
  // Logging must let go of console_ before it is closed.
  base::resetLoggingForTesting();
  std::fclose(console_);
}

std::string LogCapture::text() {
  base::flushLogs();
  return readStream(console_);
}

}  // namespace base::testing
