/*
 * Holds one process-wide set of metric callbacks: each count or timing copies the set under the
 * mutex and calls the copy after releasing it, so a callback runs unlocked; an empty callback is
 * skipped.
 */
#include "src/p2p/instruments.h"

#include <mutex>

namespace tolm::p2p {
namespace {

std::mutex gMu;
Instruments gInstruments;  // GUARDED_BY(gMu)

Instruments installed() {
  std::lock_guard lock(gMu);
  return gInstruments;
}

}  // namespace

void installInstruments(Instruments instruments) {
  std::lock_guard lock(gMu);
  gInstruments = std::move(instruments);
}

void countFunctionCall(const std::string& function, bool succeeded) {
  auto i = installed();
  if (i.counterInc) i.counterInc("function_call_count", {function, succeeded ? "true" : "false", ""});
}

FunctionTimer::~FunctionTimer() {
  auto i = installed();
  if (i.observeFunction) i.observeFunction(function_, std::chrono::steady_clock::now() - start_);
}

}  // namespace tolm::p2p
