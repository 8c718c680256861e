// Log capture for tests: while the object lives, every logger writes its lines at DEBUG to a
// console stream of its own (and the log files to a temporary directory), so a test can read
// what the code under test logged.
#pragma once

#include <cstdio>
#include <string>

#include "lib/base/testing/files.h"

namespace base::testing {

class LogCapture {
 public:
  // `prefix` names the temporary directory of the log files.
  explicit LogCapture(const std::string& prefix = "tolm-test-log");
  ~LogCapture();  // puts the logging set-up back as it was before any set-up
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The console lines so far.
  std::string text();

 private:
  TempDir dir_;
  std::FILE* console_;
};

}  // namespace base::testing
