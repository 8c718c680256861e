// Runs the fakes of the platform, the events service, the helper gateway, the speed-test
// service and the geo-IP service on loopback ports until SIGINT or SIGTERM, for the local network and the demo. Prints
// one line per service, "<name> <base URL>", then "ready". Speed-test downloads answer at most a
// MiB each.
//
//   tolm-fakes [--identity] [--swarm FILE]
//
// --identity also runs the identity provider (device codes approved at the first poll), for
// contribution mode; --swarm FILE makes the platform answer the swarm configuration in FILE (a
// JSON object with "ipfsbootstrapNodes", "p2pbootstrapNodes" and "swarm") and confirm the
// SHA-256 (lower-case hexadecimal) of its "swarm" text, as a posted configuration asks. The
// platform knows two test accounts with 1000 GiB of quota, for uploads: "devnet-account", whose
// data accounting always reads as nothing stored, and "devnet-workspace-account", whose
// accounting reads as it was changed (unknown until its first change); every other account (those
// of the profiles the agents create) gets 1000 GiB of quota too.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "tests/fakes/events/events.h"
#include "tests/fakes/geoip/geoip.h"
#include "tests/fakes/helper/helper.h"
#include "tests/fakes/identity/identity.h"
#include "tests/fakes/platformv2/platformv2.h"
#include "tests/fakes/speedtest/speedtest.h"

namespace {

std::string sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool identity = false;
  std::string swarmFile;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--identity") == 0) {
      identity = true;
    } else if (std::strcmp(argv[i], "--swarm") == 0 && i + 1 < argc) {
      swarmFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tolm-fakes [--identity] [--swarm FILE]\n");
      return 1;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread starts

  tolm::fakes::FakePlatformV2 platform;  // serves /v1/ and /v2/
  tolm::fakes::FakeEvents events;
  tolm::fakes::FakeHelper helper;
  tolm::fakes::FakeSpeedTest speedtest;
  // Every agent of a local network measures its link at start, asking for 69 MB in all: a MiB per
  // answer (about 10 MB) measures loopback as well, for a seventh of the bytes through every
  // agent's and this process's buffers.
  speedtest.capDownloads(1u << 20);
  tolm::fakes::FakeIdentityProvider idp;
  tolm::fakes::FakeGeoIP geoip;
  if (!swarmFile.empty()) {
    std::ifstream in(swarmFile);
    std::stringstream text;
    text << in.rdbuf();
    try {
      auto swarm = nlohmann::ordered_json::parse(text.str());
      const std::string key = swarm.is_object() && swarm.value("swarm", nlohmann::json()).is_string()
                                  ? swarm["swarm"].get<std::string>()
                                  : "";
      platform.setSwarm(std::move(swarm), sha256Hex(key));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tolm-fakes: %s: %s\n", swarmFile.c_str(), e.what());
      return 1;
    }
  }
  platform.setQuota("devnet-account", 1000);
  platform.setDefaultQuota(1000);
  platform.setQuota("devnet-workspace-account", 1000);
  platform.script("GET", "/v1/dataAccounting/devnet-account",
                  {.body = R"({"owningAccountId":"devnet-account","storageSize":0,"timeStamp":0})"}, true);
  // Not a web address: the agent starts no browser.
  idp.setVerificationUriComplete("http://127.0.0.1:1/activate");
  idp.approveAfterPolls(0);
  std::vector<tolm::fakes::FakeService*> fakes{&platform, &events, &helper, &speedtest, &geoip};
  if (identity) fakes.push_back(&idp);
  for (auto* fake : fakes) {
    if (auto r = fake->start(); !r) {
      std::fprintf(stderr, "tolm-fakes: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  std::printf("platform %s\nevents %s\nhelper %s\nspeedtest %s\n", platform.baseUrl().c_str(),
              events.baseUrl().c_str(), helper.baseUrl().c_str(), speedtest.baseUrl().c_str());
  std::printf("geoip http://127.0.0.1:%d\n", int(geoip.port()));
  if (identity) std::printf("identity http://127.0.0.1:%d\n", int(idp.port()));
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
