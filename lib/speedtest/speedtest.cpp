#include "lib/speedtest/speedtest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/random.h"

namespace speedtest {
namespace {

using Steady = std::chrono::steady_clock;

// The largest answers taken from the service and a test server; anything longer fails the request.
constexpr size_t kMaxConfigBytes = 64 << 10;
constexpr size_t kMaxServerListBytes = 4 << 20;
constexpr size_t kMaxLatencyBytes = 4 << 10;
constexpr size_t kMaxUploadAnswerBytes = 64 << 10;

// The whole text, not only what comes before a NUL: inet_pton reads a C string, and an address
// followed by "\0../../admin" would pass as the address alone.
bool isIpLiteral(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<double> parseDegrees(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A member of a JSON object as text: texts as they are, numbers in their JSON form, else "".
std::string textOf(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// The sender's error already names the request ("Get \"<url>\": ...").
base::Error requestError(const base::Error& cause) { return base::Error::withCause("speedtest: " + cause.text(), cause); }

// Reads the server list without building the document: the entries' members of interest go
// straight into their Server records (members of other kinds, nested values and elements that are
// no object are passed over), and the entries past kMaxServers are read but not kept. A document
// tree of a 4 MiB list of small entries costs tens of times the list's size.
class ServerListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;
  std::vector<Server> servers;
  bool topIsArray = false;

  bool null() override { return scalar(std::string()); }
  bool boolean(bool) override { return scalar(std::string()); }
  bool number_integer(json::number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(json::number_float_t v, const std::string&) override { return scalar(json(v).dump()); }
  bool string(std::string& v) override { return scalar(std::move(v)); }
  bool binary(json::binary_t&) override { return scalar(std::string()); }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 2) {
      inEntry_ = servers.size() < kMaxServers;
      if (inEntry_) entry_ = Server{};
    }
    field_ = nullptr;
    return true;
  }
  bool key(std::string& k) override {
    field_ = depth_ == 2 && inEntry_ ? fieldOf(k) : nullptr;
    return true;
  }
  bool end_object() override {
    if (depth_ == 2 && inEntry_) {
      entry_.url = trimSlash(std::move(entry_.url));
      if (!entry_.url.empty()) servers.push_back(std::move(entry_));  // else nothing to test against
      inEntry_ = false;
    }
    --depth_;
    field_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) topIsArray = true;
    ++depth_;
    field_ = nullptr;
    return true;
  }
  bool end_array() override {
    --depth_;
    field_ = nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A member's value at the entry's own level; anything deeper belongs to a nested value.
  bool scalar(std::string text) {
    if (field_ && depth_ == 2) *field_ = std::move(text);
    field_ = nullptr;
    return true;
  }
  std::string* fieldOf(const std::string& k) {
    if (k == "url") return &entry_.url;
    if (k == "lat") return &entry_.lat;
    if (k == "lon") return &entry_.lon;
    if (k == "name") return &entry_.name;
    if (k == "country") return &entry_.country;
    if (k == "sponsor") return &entry_.sponsor;
    if (k == "id") return &entry_.id;
    if (k == "host") return &entry_.host;
    return nullptr;
  }
  int depth_ = 0;
  bool inEntry_ = false;
  Server entry_;
  std::string* field_ = nullptr;  // the member of entry_ that the next value at depth 2 fills
};

}  // namespace

double distanceKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRadius = 6371.0;
  constexpr double kRad = M_PI / 180.0;
  const double dLat = (lat2 - lat1) * kRad;
  const double dLon = (lon2 - lon1) * kRad;
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kRadius * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

Client::Client(Options options) : options_(std::move(options)) {
  options_.baseUrl = trimSlash(options_.baseUrl);
  options_.pingCount = std::max(1, options_.pingCount);
  options_.maxRequests = std::max(1, options_.maxRequests);
  doer_ = options_.doer ? options_.doer : http::defaultDoer();
}

base::Result<http::Response> Client::send(const base::Context& ctx, const http::Request& request) {
  auto response = doer_->Do(ctx, request);
  if (!response) return std::unexpected(requestError(response.error()));
  if (response->statusCode != 200) {
    return std::unexpected(base::Error("speedtest: " + request.method + " " + request.url + ": status " + response->status));
  }
  return response;
}

base::Result<std::string> Client::get(const base::Context& ctx, const std::string& url, size_t maxBytes) {
  base::CancelScope bounded(ctx, options_.requestTimeout);
  auto response = send(bounded.ctx, http::Request{.method = "GET", .url = url, .maxResponseBytes = maxBytes});
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

base::Result<User> Client::fetchUserInfo(const base::Context& ctx) {
  if (options_.baseUrl.empty()) return std::unexpected(ErrNotConfigured);
  const std::string url = options_.baseUrl + "/config";
  auto body = get(ctx, url, kMaxConfigBytes);
  if (!body) return std::unexpected(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Error("speedtest: GET " + url + ": the answer is no JSON object"));
  }
  User user{textOf(j, "ip"), textOf(j, "lat"), textOf(j, "lon"), textOf(j, "isp")};
  if (user.ip.empty()) return std::unexpected(base::Error("speedtest: GET " + url + ": the answer names no address"));
  // The address becomes a label, a stored record and part of a geo-IP request's path.
  if (!isIpLiteral(user.ip)) {
    return std::unexpected(
        base::Error(base::sprintf("speedtest: GET %s: the answer's address %q is no IPv4 or IPv6 address", url, user.ip)));
  }
  std::lock_guard lock(mu_);
  user_ = user;
  return user;
}

base::Result<std::vector<Server>> Client::fetchServers(const base::Context& ctx) {
  if (options_.baseUrl.empty()) return std::unexpected(ErrNotConfigured);
  std::optional<User> user;
  {
    std::lock_guard lock(mu_);
    user = user_;
  }
  if (!user) {
    auto fetched = fetchUserInfo(ctx);
    if (!fetched) return std::unexpected(fetched.error());
    user = *fetched;
  }
  const std::string url = options_.baseUrl + "/servers";
  auto body = get(ctx, url, kMaxServerListBytes);
  if (!body) return std::unexpected(body.error());
  ServerListReader reader;
  const bool parsed = nlohmann::json::sax_parse(*body, &reader);
  body->clear();
  body->shrink_to_fit();
  if (!parsed || !reader.topIsArray) {
    return std::unexpected(base::Error("speedtest: GET " + url + ": the answer is no JSON array"));
  }
  const auto userLat = parseDegrees(user->lat);
  const auto userLon = parseDegrees(user->lon);
  for (Server& s : reader.servers) {
    const auto lat = parseDegrees(s.lat);
    const auto lon = parseDegrees(s.lon);
    if (userLat && userLon && lat && lon) {
      s.distance = distanceKm(*userLat, *userLon, *lat, *lon);
      s.positionKnown = true;
    }
  }
  return std::move(reader.servers);
}

base::Result<std::vector<Server>> Client::findServer(const std::vector<Server>& servers,
                                                     const std::vector<std::string>& preferredIds) {
  std::vector<Server> out;
  for (const Server& s : servers) {
    if (preferredIds.empty() || std::find(preferredIds.begin(), preferredIds.end(), s.id) != preferredIds.end()) {
      out.push_back(s);
    }
  }
  if (out.empty()) return std::unexpected(ErrNoServers);
  std::stable_sort(out.begin(), out.end(), [](const Server& a, const Server& b) {
    const double da = a.positionKnown ? a.distance : std::numeric_limits<double>::infinity();
    const double db = b.positionKnown ? b.distance : std::numeric_limits<double>::infinity();
    return da < db;
  });
  return out;
}

base::Result<void> Client::pingTest(const base::Context& ctx, Server& server) {
  const std::string url = server.url + "/latency";
  std::vector<double> samples;  // nanoseconds
  for (int i = 0; i < options_.pingCount; ++i) {
    const auto start = Steady::now();
    auto body = get(ctx, url, kMaxLatencyBytes);
    if (!body) return std::unexpected(body.error());
    samples.push_back(static_cast<double>(std::chrono::nanoseconds(Steady::now() - start).count()));
  }
  double sum = 0;
  for (double s : samples) sum += s;
  const double mean = sum / static_cast<double>(samples.size());
  double squares = 0;
  for (double s : samples) squares += (s - mean) * (s - mean);
  const double deviation = std::sqrt(squares / static_cast<double>(samples.size()));
  auto ns = [](double v) { return std::chrono::nanoseconds(static_cast<int64_t>(v)); };
  server.latency = ns(mean);
  server.maxLatency = ns(*std::max_element(samples.begin(), samples.end()));
  server.minLatency = ns(*std::min_element(samples.begin(), samples.end()));
  server.jitter = ns(deviation);
  return {};
}

// Runs the test's requests one after the other until maxRequests have finished or
// maxTestDuration has passed since the start; the request running at the deadline is cut off.
// The first request asks for a sixteenth of the configured size and each next one for twice as
// much, up to that size: a slow link (or a busy machine) still finishes requests within the bound,
// where one whole 10 MB request would need 8 Mbit/s to end within 10 s.
base::Result<double> Client::transfer(const base::Context& ctx, const Server& server, bool upload) {
  const char* what = upload ? "upload" : "download";
  const uint64_t size = upload ? options_.uploadSize : options_.downloadSize;
  if (size == 0) return std::unexpected(base::Error(std::string("speedtest: ") + what + " test: nothing to transfer"));
  const auto start = Steady::now();
  base::CancelScope bounded(ctx, options_.maxTestDuration);
  std::string payload;
  if (upload) {
    payload.resize(static_cast<size_t>(size));
    base::randomBytes(std::span(reinterpret_cast<uint8_t*>(payload.data()), payload.size()));
  }
  uint64_t moved = 0;
  auto lastFinish = start;
  int finished = 0;
  uint64_t requestSize = std::max<uint64_t>(size / 16, 1);
  for (; finished < options_.maxRequests; ++finished, requestSize = std::min(size, requestSize * 2)) {
    http::Request request;
    if (upload) {
      request = {.method = "POST",
                 .url = server.url + "/upload",
                 .body = payload.substr(0, requestSize),
                 .maxResponseBytes = kMaxUploadAnswerBytes};
      request.header.set("Content-Type", "application/octet-stream");
    } else {
      // Only the bytes asked for count: a longer answer fails the request instead of being read.
      request = {.method = "GET",
                 .url = server.url + "/download?size=" + std::to_string(requestSize),
                 .maxResponseBytes = static_cast<size_t>(requestSize)};
    }
    auto response = send(bounded.ctx, request);
    if (!response) {
      if (auto done = ctx.err()) return std::unexpected(*done);  // the caller's own end
      if (bounded.ctx.done()) break;                              // the test's bound
      return std::unexpected(response.error());
    }
    if (!upload && response->body.size() > requestSize) {
      return std::unexpected(base::Error(base::sprintf("speedtest: GET %s: the answer is longer than the %d bytes asked for",
                                                       request.url, requestSize)));
    }
    moved += upload ? requestSize : response->body.size();
    lastFinish = Steady::now();
    if (lastFinish - start >= options_.maxTestDuration) {
      ++finished;
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(lastFinish - start).count();
  if (finished == 0) {
    return std::unexpected(base::Error(std::string("speedtest: ") + what + " test: no request finished within " +
                                       std::to_string(options_.maxTestDuration.count()) + " ms"));
  }
  if (moved == 0) {
    return std::unexpected(base::Error(base::sprintf("speedtest: %s test: the %d requests that finished moved no byte",
                                                     what, finished)));
  }
  if (seconds <= 0) {
    return std::unexpected(base::Error(base::sprintf("speedtest: %s test: %d requests finished in no measurable time",
                                                     what, finished)));
  }
  const double mbps = static_cast<double>(moved) * 8 / seconds / 1e6;
  std::lock_guard lock(mu_);
  if (upload) {
    totals_.uploaded += moved;
    totals_.uploadSamples.push_back(mbps);
  } else {
    totals_.downloaded += moved;
    totals_.downloadSamples.push_back(mbps);
  }
  return mbps;
}

base::Result<void> Client::downloadTest(const base::Context& ctx, Server& server) {
  auto speed = transfer(ctx, server, false);
  if (!speed) return std::unexpected(speed.error());
  server.dlSpeed = *speed;
  return {};
}

base::Result<void> Client::uploadTest(const base::Context& ctx, Server& server) {
  auto speed = transfer(ctx, server, true);
  if (!speed) return std::unexpected(speed.error());
  server.ulSpeed = *speed;
  return {};
}

Totals Client::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

void Client::reset() {
  std::lock_guard lock(mu_);
  totals_ = {};
}

}  // namespace speedtest
