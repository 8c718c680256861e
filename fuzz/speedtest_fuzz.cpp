// The speed-test service's answers as the client reads them: the caller's record (GET /config)
// and the server list (GET /servers, read without building a document), then the choice of the
// closest server. The input is the first answer, a NUL, and the second. Every server kept has an
// address without a trailing "/", at most kMaxServers are kept, a known distance lies on the
// Earth (0 to half its circumference), and the choice is ordered by distance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "lib/speedtest/speedtest.h"

namespace {

// Answers every request with the body meant for its path.
class Answers : public http::HttpRequestDoer {
 public:
  Answers(std::string config, std::string servers) : config_(std::move(config)), servers_(std::move(servers)) {}
  base::Result<http::Response> Do(const base::Context&, const http::Request& request) override {
    http::Response r{.statusCode = 200, .status = "200 OK"};
    r.body = request.url.ends_with("/config") ? config_ : servers_;
    if (request.maxResponseBytes != 0 && r.body.size() > request.maxResponseBytes) return base::fail("answer too long");
    return r;
  }

 private:
  std::string config_, servers_;
};

constexpr double kHalfCircumferenceKm = M_PI * 6371.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  std::string config(input.substr(0, cut));
  std::string servers(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
  speedtest::Client client({.baseUrl = "http://speed.test/", .doer = std::make_shared<Answers>(std::move(config), std::move(servers))});
  auto user = client.fetchUserInfo(base::Context::background());
  if (user && user->ip.empty()) std::abort();
  auto list = client.fetchServers(base::Context::background());
  if (!list) return 0;
  if (list->size() > speedtest::kMaxServers) std::abort();
  for (const auto& s : *list) {
    if (s.url.empty() || s.url.back() == '/') std::abort();
    if (s.positionKnown && !(s.distance >= 0 && s.distance <= kHalfCircumferenceKm + 1e-6)) std::abort();
  }
  auto chosen = speedtest::Client::findServer(*list);
  if (!chosen) {
    if (!list->empty()) std::abort();
    return 0;
  }
  if (chosen->size() != list->size()) std::abort();
  for (size_t i = 1; i < chosen->size(); ++i) {
    const auto& a = (*chosen)[i - 1];
    const auto& b = (*chosen)[i];
    if (!a.positionKnown && b.positionKnown) std::abort();
    if (a.positionKnown && b.positionKnown && a.distance > b.distance) std::abort();
  }
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  using nlohmann::json;
  auto seed = [](std::string name, const json& config, const json& servers) {
    std::string text = config.dump();
    text.push_back('\0');
    text += servers.dump();
    return Seed{std::move(name), bytesOf(text)};
  };
  const json user = {{"ip", "198.51.100.10"}, {"lat", "48.8566"}, {"lon", "2.3522"}, {"isp", "Example ISP"}};
  const json server = {{"id", "4242"},         {"name", "Zurich"},  {"country", "Switzerland"},
                       {"sponsor", "Example"}, {"host", "st.example:8080"},
                       {"url", "http://st.example:8080/server/"}, {"lat", "47.3769"}, {"lon", "8.5417"}};
  json numeric = server;
  numeric["id"] = 7;
  numeric["lat"] = -33.86;
  numeric["lon"] = 151.2;
  json unknown = server;
  unknown.erase("lat");
  return {seed("one-server", user, json::array({server})),
          seed("numbers-and-unknown-position", user, json::array({numeric, unknown, {{"url", ""}}, "not an entry"})),
          seed("v6-caller-no-position", {{"ip", "2001:db8::1"}}, json::array({server})),
          seed("empty-list", user, json::array())};
}
