/*
 * Passes metric calls on to a replaceable set of functions. A call copies the installed set under
 * the lock and runs its function after the lock is released, so a slow instrument doesn't hold the
 * lock and may itself call back in here. A missing function or a failed call ends in a debug log
 * line, and a counter read then gives 0.
 */
#include "src/p2p/storage/instruments.h"

#include <mutex>

#include "lib/base/log.h"

namespace tolm::p2p::storage {
namespace {

std::mutex gMu;
CoreInstruments gInstruments;  // guarded by gMu

CoreInstruments installed() {
  std::lock_guard lock(gMu);
  return gInstruments;
}

void notAvailable(std::string_view name, const base::Error& why) {
  static base::Logger& log = base::logger("agent:metrics");
  log.debug("metric not available ", name, ": ", why);
}

const base::Error ErrNotRegistered = base::Error::sentinel("core instruments not registered");

}  // namespace

// A call that has already taken its copy may still run the old functions after this returns, so
// what they refer to must outlive such calls.
void installCoreInstruments(CoreInstruments instruments) {
  std::lock_guard lock(gMu);
  gInstruments = std::move(instruments);
}

void CounterInc(std::string_view name, const Labels& labels) {
  auto i = installed();
  if (!i.counterInc) return notAvailable(name, ErrNotRegistered);
  if (auto r = i.counterInc(name, labels); !r) notAvailable(name, r.error());
}

void SummaryObserve(std::string_view name, const Labels& labels, double value) {
  auto i = installed();
  if (!i.summaryObserve) return notAvailable(name, ErrNotRegistered);
  if (auto r = i.summaryObserve(name, labels, value); !r) notAvailable(name, r.error());
}

void GaugeSet(std::string_view name, const Labels& labels, double value) {
  auto i = installed();
  if (!i.gaugeSet) return notAvailable(name, ErrNotRegistered);
  if (auto r = i.gaugeSet(name, labels, value); !r) notAvailable(name, r.error());
}

double GetCounterValue(std::string_view name, const Labels& labels) {
  auto i = installed();
  if (!i.counterValue) {
    notAvailable(name, ErrNotRegistered);
    return 0;
  }
  auto v = i.counterValue(name, labels);
  if (!v) {
    notAvailable(name, v.error());
    return 0;
  }
  return *v;
}

}  // namespace tolm::p2p::storage
