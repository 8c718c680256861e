// The IP-geolocation lookup: one GET of "<TOLM_GEOIP_URL>/<ip>/json" per call, nothing cached.
//
// The address must be an IPv4 or IPv6 literal, the whole text (a NUL in it is refused), or the
// lookup fails before anything is sent (the address comes from outside services and the store,
// and would otherwise pick the request's path). The answer's status is not looked at: whatever
// body arrives is decoded by key; an answer whose "error" is true fails with its "reason" as the
// error text. Redirects are followed (at most 10, http and https only). A lookup ends with the
// caller's context and at the latest kGeoIPTimeout after it started, redirects included; an
// answer longer than 64 KiB fails it.
// Failures are logged at Error through "agent:metrics" as "GeoIP failed <address>: <error>".
// Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::health {

struct GeoIP {
  std::string ip;
  std::string version;
  std::string country;
  std::string country_code;
  std::string country_code_iso3;
  std::string region;
  std::string region_code;
  std::string continent_code;
  std::string city;
  std::string currency;
  std::string currency_name;
  std::string languages;
  std::string timezone;
  std::string postal;
  float latitude = 0;
  float longitude = 0;
  std::string org;
  bool error = false;
  std::string reason;
};

// The service's base address: the setting TOLM_GEOIP_URL without a trailing "/" (no default).
std::string geoIPBaseUrl();

inline constexpr std::chrono::seconds kGeoIPTimeout{10};

base::Result<GeoIP> GetGeoIP(const base::Context& ctx, std::string_view ip);

// Decodes the keys of an answer's body that are present into `out`; a key of the wrong type is an
// error, and the keys decoded before it stay filled. The "error" flag is only read.
base::Result<void> decodeGeoIPAnswer(const std::string& body, GeoIP& out);

// Tests: another time limit than kGeoIPTimeout for the lookups from now on.
void setGeoIPTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace tolm::health
