// Runs the fakes of the platform, the events service, the helper gateway and the speed-test
// service on loopback ports until SIGINT or SIGTERM, for the local network and the demo. Prints
// one line per service, "<name> <base URL>", then "ready".
#include <csignal>
#include <cstdio>

#include "tests/fakes/events/events.h"
#include "tests/fakes/helper/helper.h"
#include "tests/fakes/platform/platform.h"
#include "tests/fakes/speedtest/speedtest.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread starts

  tolm::fakes::FakePlatform platform;
  tolm::fakes::FakeEvents events;
  tolm::fakes::FakeHelper helper;
  tolm::fakes::FakeSpeedTest speedtest;
  for (auto* fake : std::initializer_list<tolm::fakes::FakeService*>{&platform, &events, &helper, &speedtest}) {
    if (auto r = fake->start(); !r) {
      std::fprintf(stderr, "tolm-fakes: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  std::printf("platform %s\nevents %s\nhelper %s\nspeedtest %s\nready\n", platform.baseUrl().c_str(),
              events.baseUrl().c_str(), helper.baseUrl().c_str(), speedtest.baseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
