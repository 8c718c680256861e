/*
 * Wraps HTTP handlers with request logging, gateway header clean-up and Prometheus metrics, and
 * works out trace ids, client addresses and body limits. Each middleware factory returns a
 * function that takes the next handler and gives back a wrapped one; work placed after the call to
 * next sees the finished response. State travels on the request itself, where a generated trace id
 * is written into the headers, and in one process-wide set of metric families.
 */
#include "src/cmd/server/middleware.h"

#include <sys/sysinfo.h>
#include <uuid/uuid.h>

#include <chrono>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include "lib/base/log.h"
#include "src/metrics/registry.h"

namespace tolm::cmd {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string stripBrackets(std::string s) {
  // The size check keeps a lone "[" from passing as both opening and closing bracket.
  // "[2001:db8::1]" becomes "2001:db8::1"; text without both brackets is returned unchanged.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// The host part of "host:port", "[v6]:port" or a bare address.
std::string hostOf(std::string_view address) {
  if (address.starts_with('[')) {
    auto close = address.find(']');
    // For "[::1]:5000" the closing bracket is at index 4, so three characters from index 1 are
    // taken, giving "::1". Without a closing bracket the text falls through to the colon rule.
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  auto colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon) return std::string(address.substr(0, colon));
  return std::string(address);
}

struct ApiMetrics {
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& duration;
  prometheus::Family<prometheus::Histogram>& requestSize;
  prometheus::Family<prometheus::Histogram>& responseSize;

  static ApiMetrics& instance() {
    // Built on first use, and exactly once even with concurrent callers, because it is a
    // function-local static. The object is never deleted, so the references stay usable while
    // requests are served during process exit.
    static ApiMetrics* m = [] {
      auto& r = metrics::defaultRegistry();
      return new ApiMetrics{
          prometheus::BuildCounter().Name("tolm_agent_api_requests_total").Help("How many HTTP requests processed, partitioned by status code and HTTP method.").Register(r),
          prometheus::BuildHistogram().Name("tolm_agent_api_request_duration_seconds").Help("The HTTP request latencies in seconds.").Register(r),
          prometheus::BuildHistogram().Name("tolm_agent_api_request_size_bytes").Help("The HTTP request sizes in bytes.").Register(r),
          prometheus::BuildHistogram().Name("tolm_agent_api_response_size_bytes").Help("The HTTP response sizes in bytes.").Register(r),
      };
    }();
    return *m;
  }
};

const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}
const prometheus::Histogram::BucketBoundaries& sizeBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{1.0e2, 1.0e3, 1.0e4, 1.0e5, 1.0e6, 1.0e7, 1.0e8, 1.0e9};
  return b;
}

// The method as a label value: the standard methods as they are, any other word (a client may
// send any token) as one fixed value, so clients cannot add series at will.
std::string methodLabel(const std::string& method) {
  static constexpr std::string_view kMethods[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                  "DELETE", "OPTIONS", "CONNECT", "TRACE"};
  // The comparison is exact and case-sensitive, so "GET" keeps its name while "get" is labelled
  // with kOtherMethod.
  for (std::string_view m : kMethods) {
    if (method == m) return method;
  }
  return std::string(kOtherMethod);
}

// Counts what the handler writes, for the response-size histogram.
class CountingWriter final : public http::ResponseWriter {
 public:
  explicit CountingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  base::Result<void> write(std::string_view data) override {
    // Adds the size offered by the handler before the inner writer reports its result, so a failed
    // write counts too. Headers are not part of the figure.
    written_ += data.size();
    return inner_.write(data);
  }
  base::Result<void> flush() override { return inner_.flush(); }
  bool headerSent() const override { return inner_.headerSent(); }
  int status() const override { return inner_.status(); }
  uint64_t written() const { return written_; }

 private:
  http::ResponseWriter& inner_;
  uint64_t written_ = 0;
};

}  // namespace

std::string GenerateTraceIDusingRequest(http::ServerRequest& request) {
  std::string id = request.header.value("X-Trace-Id");
  // An id sent by the client is used as it stands, with no check of its form. Missing and empty
  // headers are treated alike.
  if (!id.empty()) return id;
  base::logger("agent:api").info("GetTraceIdFromRequest - x-trace-Id header is empty, generating new UUID");
  uuid_t uuid;
  uuid_generate_time(uuid);
  // The text form of a UUID is 36 characters, and uuid_unparse_lower adds a terminating NUL.
  char text[37];
  uuid_unparse_lower(uuid, text);
  id = text;
  // Storing the id makes later calls on the same request return the same value, and lets handlers
  // further down the chain read it.
  request.header.set("X-Trace-Id", id);
  return id;
}

std::string clientIp(const http::ServerRequest& request) {
  std::string forwarded = request.header.value("X-Forwarded-For");
  if (!forwarded.empty()) return stripBrackets(trim(std::string_view(forwarded).substr(0, forwarded.find(','))));
  std::string real = request.header.value("X-Real-Ip");
  if (!real.empty()) return stripBrackets(trim(real));
  return stripBrackets(hostOf(request.remoteAddress));
}

http::Middleware requestLogger() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& request, http::ResponseWriter& writer) {
      auto& log = base::logger("agent:cmd");
      // Must run before next, so that the handlers behind it find the id in the header and both
      // log lines carry the same one.
      const std::string traceId = GenerateTraceIDusingRequest(request);
      log.infof("[%s] - BeforeNextFunc Incoming request URI: %s RemoteIP: %s", traceId, request.target,
                request.remoteAddress);
      next(request, writer);
      log.infof("[%s] - Incoming request URI: %s RemoteIP: %s UserAgent: %s status: %d  ", traceId, request.target,
                clientIp(request), request.header.value("User-Agent"), writer.status());
    };
  };
}

http::Middleware preprocessMPTRHeader() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& request, http::ResponseWriter& writer) {
      if (request.path.find("/p2p/storage/block") != std::string::npos ||
          request.path.find("/p2p/storage/chunk") != std::string::npos) {
        for (std::string_view name : {"MPTR", "HashCID"}) {
          // A header that is present but empty is removed, so that later code sees it as absent;
          // one with a value is left alone.
          if (request.header.has(name) && request.header.value(name).empty()) request.header.del(name);
        }
      }
      next(request, writer);
    };
  };
}

http::Middleware requestMetrics() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& request, http::ResponseWriter& writer) {
      auto& m = ApiMetrics::instance();
      const auto start = std::chrono::steady_clock::now();
      // The handler gets this wrapper instead of the real writer, which is how the body bytes are
      // counted. Status and headers still come from the inner writer.
      CountingWriter counting(writer);
      next(request, counting);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Only values the agent chooses: the route table's patterns and the listeners.
      const prometheus::Labels labels{{"code", std::to_string(counting.status())},
                                      {"method", methodLabel(request.method)},
                                      {"host", request.listener},
                                      {"url", request.route.empty() ? std::string(kUnmatchedRoute) : request.route}};
      // Add returns the existing series when the same labels were seen before, so repeated
      // requests update one series.
      m.requests.Add(labels).Increment();
      m.duration.Add(labels, durationBuckets()).Observe(seconds);
      // The size is an approximation made of body and target; the header bytes are not counted.
      m.requestSize.Add(labels, sizeBuckets()).Observe(static_cast<double>(request.body.size() + request.target.size()));
      m.responseSize.Add(labels, sizeBuckets()).Observe(static_cast<double>(counting.written()));
    };
  };
}

std::string generateBodyLimit() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0 || info.totalram == 0) return "2G";
  const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  // With 16 GiB, 17179869184 / 6000 gives "2863311K", which bodyLimitBytes reads as 2863311000
  // bytes, about a sixth of memory.
  return std::to_string(total / 6000) + "K";
}

uint64_t bodyLimitBytes(std::string_view text) {
  uint64_t multiplier = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': multiplier = 1000; break;
      case 'M': multiplier = 1000 * 1000; break;
      case 'G': multiplier = 1000ull * 1000 * 1000; break;
      default: break;
    }
    // The suffix is dropped only if it was recognised; any other letter stays and is caught by the
    // digit check below.
    if (multiplier != 1) text.remove_suffix(1);
  }
  uint64_t value = 0;
  for (char c : text) {
    // Any character that is not a digit, including a sign, a space or a lower-case "k", makes the
    // result 2000000000, the same as "2G". Empty text never gets here and gives 0.
    if (c < '0' || c > '9') return 2'000'000'000ull;
    value = value * 10 + uint64_t(c - '0');
  }
  return value * multiplier;
}

}  // namespace tolm::cmd
