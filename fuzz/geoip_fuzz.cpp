// The IP-geolocation service's answer as the lookup decodes it. A record that decodes is written
// again with the service's keys and decodes to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "src/health/geoip.h"

namespace {

using tolm::health::GeoIP;

nlohmann::json encode(const GeoIP& g) {
  return {{"ip", g.ip},
          {"version", g.version},
          {"country", g.country},
          {"country_code", g.country_code},
          {"country_code_iso3", g.country_code_iso3},
          {"region", g.region},
          {"region_code", g.region_code},
          {"continent_code", g.continent_code},
          {"city", g.city},
          {"currency", g.currency},
          {"currency_name", g.currency_name},
          {"languages", g.languages},
          {"timezone", g.timezone},
          {"postal", g.postal},
          {"latitude", g.latitude},
          {"longitude", g.longitude},
          {"org", g.org},
          {"error", g.error},
          {"reason", g.reason}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  GeoIP record;
  if (!tolm::health::decodeGeoIPAnswer(body, record)) return 0;
  // Texts that are not UTF-8 cannot be written as JSON; the record is what the agent keeps.
  std::string text;
  try {
    text = encode(record).dump();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  GeoIP again;
  if (!tolm::health::decodeGeoIPAnswer(text, again)) {
    // Only a position that JSON cannot carry (an infinity written as null) may read differently.
    if (std::isfinite(record.latitude) && std::isfinite(record.longitude)) std::abort();
    return 0;
  }
  if (!std::isfinite(record.latitude) || !std::isfinite(record.longitude)) return 0;
  if (encode(again) != encode(record)) std::abort();
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  GeoIP zurich{.ip = "203.0.113.7",
               .version = "IPv4",
               .country = "Switzerland",
               .country_code = "CH",
               .country_code_iso3 = "CHE",
               .region = "Zurich",
               .region_code = "ZH",
               .continent_code = "EU",
               .city = "Zurich",
               .currency = "CHF",
               .currency_name = "Franc",
               .languages = "de-CH,fr-CH,it-CH,rm",
               .timezone = "Europe/Zurich",
               .postal = "8000",
               .latitude = 47.3769f,
               .longitude = 8.5417f,
               .org = "Example AG"};
  GeoIP failed{.ip = "198.51.100.1", .error = true, .reason = "Reserved IP Address"};
  return {{"record", bytesOf(encode(zurich).dump())},
          {"error-record", bytesOf(encode(failed).dump())},
          {"partial-with-nulls", bytesOf(R"({"ip":"2001:db8::1","city":null,"latitude":-33.5,"longitude":null})")}};
}
