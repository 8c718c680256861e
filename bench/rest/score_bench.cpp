// CPU per call of GET "/health/score" against GET "/health", both answered by the agent's own
// handlers through the router, with the real score computations: the data location on this
// machine's disk (`df` and the block-device inventory), the host's processors and memory, and a
// speed-test result whose address the geo-IP lookup is asked for (at an address where nothing
// listens: a failing service). The score route is open to anyone over TCP, so the goal is at
// most 3: a call costs about what a health check costs, its slow inputs being kept. The CPU
// counted is the process's and its children's (the `df` runs).
//
//   score_bench [calls]     (default 2000)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/http/server/server.h"
#include "src/api/handlers/agent.h"
#include "src/api/server/server.gen.h"
#include "src/config/state.h"
#include "src/health/scores.h"
#include "src/metrics/latest_result.h"
#include "src/metrics/scores.h"

namespace {

// Counts the answers; keeps nothing.
class Discard final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<void> write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    return base::ok();
  }
  base::Result<void> flush() override { return base::ok(); }
  bool headerSent() const override { return false; }
  int status() const override { return status_ == 0 ? 200 : status_; }

 private:
  http::Headers header_;
  int status_ = 0;
};

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// CPU seconds per call of GET `path`, `calls` times; exits when an answer is not `status`.
double cpuPerCall(const http::Router& router, const std::string& path, int status, int calls) {
  const double start = cpuSeconds();
  for (int i = 0; i < calls; ++i) {
    http::ServerRequest r;
    r.method = "GET";
    r.target = r.rawPath = r.path = path;
    r.remoteAddress = "127.0.0.1:40000";
    Discard w;
    router.serve(r, w);
    if (w.status() != status) {
      std::fprintf(stderr, "score_bench: GET %s answered %d\n", path.c_str(), w.status());
      std::exit(1);
    }
  }
  return (cpuSeconds() - start) / calls;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::printf("usage: %s [CALLS]\n  times CALLS (default 2000) calls of GET /health and GET /health/score in the\n"
                "  process and prints the CPU time of each and their ratio\n", argv[0]);
    return argc == 2 ? 0 : 2;
  }
  char* end = nullptr;
  const long parsed = argc > 1 ? std::strtol(argv[1], &end, 10) : 2000;
  if (argc > 1 && (end == argv[1] || *end != '\0' || parsed <= 0 || parsed > 10'000'000)) {
    std::fprintf(stderr, "%s: CALLS must be a whole number from 1 to 10000000, got \"%s\"\n", argv[0], argv[1]);
    return 2;
  }
  const int calls = static_cast<int>(parsed);
  const auto location = std::filesystem::temp_directory_path() / "tolm-score-bench";
  std::filesystem::create_directories(location);
  ::setenv("TOLM_GEOIP_URL", "http://127.0.0.1:1", 1);
  tolm::config::updateAgentConfig([&](tolm::config::AgentConfigStruct& c) { c.DataLocation = location.string(); });
  auto speed = std::make_shared<tolm::metrics::TolmAgentSpeedTestResult>();
  speed->set_download_speed(120);
  speed->set_upload_speed(40);
  speed->set_client_ip("192.0.2.10");
  tolm::metrics::setLatestSpeedTestResultForTesting(speed);
  tolm::metrics::installScoreSources({[] { return uint64_t{50} << 30; }, [location] { return location.string(); },
                                      [] { return tolm::health::CalculatePeformanceScore(); },
                                      [](const base::Context& ctx) { return tolm::health::CaculateGreenScore(ctx); }});

  http::Router router;
  openapi::server::HttpRouterRegistrar registrar(router);
  tolm::api::RegisterHandlers(registrar, std::make_shared<tolm::api::TolmAgentImpl>());
  // Warm up: the first score call computes the kept inputs.
  (void)cpuPerCall(router, "/health/score", 201, 5);
  (void)cpuPerCall(router, "/health", 200, 50);
  const double health = cpuPerCall(router, "/health", 200, calls);
  const double score = cpuPerCall(router, "/health/score", 201, calls);
  std::printf("GET /health: %.1f us CPU a call\n", health * 1e6);
  std::printf("GET /health/score: %.1f us CPU a call (df, the inventory and the geo-IP answer kept)\n", score * 1e6);
  std::printf("ratio: %.2f (goal: at most 3)\n", score / health);
  std::filesystem::remove_all(location);
  return 0;
}
