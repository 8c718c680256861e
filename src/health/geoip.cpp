#include "src/health/geoip.h"

#include <arpa/inet.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/http/client/client.h"
#include "src/env/env.h"

namespace tolm::health {
namespace {

base::Logger& log() { return base::logger("agent:metrics"); }

constexpr int kMaxRedirects = 10;
// A geolocation record is a few hundred bytes.
constexpr size_t kMaxAnswerBytes = 64 << 10;

std::atomic<int64_t> gTimeoutMs{std::chrono::milliseconds(kGeoIPTimeout).count()};

// The whole text, not only what comes before a NUL (inet_pton reads a C string).
bool isIpLiteral(std::string_view ip) {
  if (ip.find('\0') != std::string_view::npos) return false;
  const std::string text(ip);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool hasWebScheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// "scheme://host[:port]" of an absolute address.
std::string origin(std::string_view url) {
  const size_t hostStart = url.find("://") + 3;
  const size_t pathStart = url.find('/', hostStart);
  return std::string(url.substr(0, pathStart));
}

// GET with redirects followed by hand (the shared sender follows none).
base::Result<http::Response> get(const base::Context& ctx, std::string url) {
  auto doer = http::defaultDoer();
  for (int hop = 0;; ++hop) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.maxResponseBytes = kMaxAnswerBytes;
    auto answer = doer->Do(ctx, request);
    if (!answer) return answer;
    const int s = answer->statusCode;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    const std::string location = answer->header.value("Location");
    if (!redirect || location.empty()) return answer;
    if (hop + 1 > kMaxRedirects) return base::fail("stopped after 10 redirects");
    if (location.starts_with("/") && !location.starts_with("//")) {
      url = origin(url) + location;
    } else if (hasWebScheme(location)) {
      url = location;
    } else {
      return base::fail(base::sprintf("redirect to %q refused: only http and https are followed", location));
    }
  }
}

}  // namespace

base::Result<void> decodeGeoIPAnswer(const std::string& body, GeoIP& out) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::fail("invalid character in the answer: not a JSON document");
  if (!doc.is_object()) return base::fail("the answer is not a JSON object");
  struct TextKey {
    const char* key;
    std::string GeoIP::*field;
  };
  static const TextKey texts[] = {
      {"ip", &GeoIP::ip},
      {"version", &GeoIP::version},
      {"country", &GeoIP::country},
      {"country_code", &GeoIP::country_code},
      {"country_code_iso3", &GeoIP::country_code_iso3},
      {"region", &GeoIP::region},
      {"region_code", &GeoIP::region_code},
      {"continent_code", &GeoIP::continent_code},
      {"city", &GeoIP::city},
      {"currency", &GeoIP::currency},
      {"currency_name", &GeoIP::currency_name},
      {"languages", &GeoIP::languages},
      {"timezone", &GeoIP::timezone},
      {"postal", &GeoIP::postal},
      {"org", &GeoIP::org},
      {"reason", &GeoIP::reason},
  };
  for (const auto& t : texts) {
    auto it = doc.find(t.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return base::fail(base::sprintf("cannot decode %q: not a string", t.key));
    out.*t.field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"latitude", &GeoIP::latitude}, std::pair{"longitude", &GeoIP::longitude}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_number()) return base::fail(base::sprintf("cannot decode %q: not a number", key));
    out.*field = it->get<float>();
  }
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::fail("cannot decode \"error\": not a boolean");
    out.error = it->get<bool>();
  }
  return {};
}

void setGeoIPTimeoutForTesting(std::chrono::milliseconds timeout) { gTimeoutMs = timeout.count(); }

std::string geoIPBaseUrl() {
  std::string base = env::setting("TOLM_GEOIP_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<GeoIP> GetGeoIP(const base::Context& ctx, std::string_view ip) {
  if (!isIpLiteral(ip)) return base::fail(base::sprintf("invalid IP address %q", ip));
  const std::string base = geoIPBaseUrl();
  if (!hasWebScheme(base)) return base::fail("the geo-IP service address (TOLM_GEOIP_URL) is not set");
  const std::string url = base + "/" + std::string(ip) + "/json";
  // One time limit for the whole lookup, redirects included, within the caller's own.
  base::CancelScope bounded(ctx, std::chrono::milliseconds(gTimeoutMs.load()));
  auto answer = get(bounded.ctx, url);
  if (!answer) {
    log().errorf("GeoIP failed %s: %s", url, answer.error().text());
    return std::unexpected(answer.error());
  }
  GeoIP record;
  if (auto decoded = decodeGeoIPAnswer(answer->body, record); !decoded) {
    log().errorf("GeoIP failed %s: %s", url, decoded.error().text());
    return std::unexpected(decoded.error());
  }
  if (record.error) {
    log().errorf("GeoIP failed %s: %s", url, record.reason);
    return base::fail(record.reason);
  }
  return record;
}

}  // namespace tolm::health
