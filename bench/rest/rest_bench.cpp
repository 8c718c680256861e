// Requests per second of the local API on its Unix socket, with and without the request
// validation in front of the routes, measured in the same run: GET "/health" (the real handler)
// and a POST carrying 2 KB of JSON (POST "/files/thumbnail", whose body the validator decodes and
// checks against its schema; the route itself answers at once). The two servers are measured
// in turns, round after round, so both meet the same machine load. Then a 256 MiB answer written
// through lib/http/server (as the file download writes it: one buffer, not copied) against a raw
// write of the same bytes over a Unix socket pair, both read whole by a client on the other
// side, in turns. Ends with `ratio:` lines.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server/server.h"
#include "lib/openapi/validator/validator.h"
#include "src/api/handlers/agent.h"
#include "src/api/server/server.gen.h"
#include "src/api/server/swagger.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLargeAnswer = size_t(256) << 20;

// Health answered by the agent's own handler; every other operation at once.
class BenchServer final : public tolm::api::ServerInterfaceDefaults {
 public:
  openapi::server::HandlerResult fallback(openapi::server::RouteContext& c, std::string_view) override {
    c.json(200, "[]\n");
    return {};
  }
  openapi::server::HandlerResult GetAgentHealthCheckStatus(openapi::server::RouteContext& c) override {
    return agent_.GetAgentHealthCheckStatus(c);
  }

 private:
  tolm::api::TolmAgentImpl agent_;
};

struct Served {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::string socket;
};

std::unique_ptr<Served> serve(const std::string& socket, bool validated) {
  auto s = std::make_unique<Served>();
  s->socket = socket;
  if (validated) {
    auto doc = tolm::api::swaggerOrExit(tolm::api::GetSwagger());
    s->router.use(openapi::validatorMiddleware(std::make_shared<openapi::RequestValidator>(doc)));
  }
  openapi::server::HttpRouterRegistrar registrar(s->router);
  tolm::api::RegisterHandlers(registrar, std::make_shared<BenchServer>());
  s->server = std::make_unique<http::Server>(s->router.handler());
  if (auto r = s->server->listenUnix(socket); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return s;
}

// Reads from `fd` until `total` bytes have come (or the peer stops); the bytes read.
size_t drain(int fd, size_t total) {
  std::vector<char> chunk(1 << 20);
  size_t got = 0;
  while (got < total) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

// One kept-alive connection sending the same request again and again.
class Client {
 public:
  explicit Client(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Client() { ::close(fd_); }

  // Sends the request and reads one whole answer; false on failure or a status other than 200.
  // Sends the request and reads its answer's header and `length` bytes of body; the body bytes.
  size_t readLarge(const std::string& request, size_t length) {
    if (::write(fd_, request.data(), request.size()) != ssize_t(request.size())) return 0;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::read(fd_, &c, 1) != 1) return 0;
      head.push_back(c);
    }
    if (head.compare(9, 3, "200") != 0) return 0;
    return drain(fd_, length);
  }

  bool roundTrip(const std::string& request) {
    if (::write(fd_, request.data(), request.size()) != ssize_t(request.size())) return false;
    buffer_.clear();
    for (;;) {
      char chunk[16384];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
      const size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t cl = buffer_.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      const size_t length = std::stoul(buffer_.substr(cl + 16));
      if (buffer_.size() < end + 4 + length) continue;
      return buffer_.compare(9, 3, "200") == 0;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

double requestsPerSecond(const std::string& socket, const std::string& request, std::chrono::milliseconds span) {
  Client client(socket);
  for (int i = 0; i < 50; ++i) client.roundTrip(request);  // warm up
  size_t count = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    if (!client.roundTrip(request)) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
    ++count;
  }
  return double(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string postWithJson() {
  std::string body = "{\"mids\":[";
  for (int i = 0; body.size() < 2048 - 80; ++i) {
    if (i) body += ",";
    body += "\"" + std::string(60, char('a' + i % 6)) + "\"";
  }
  body += "]}";
  return "POST /files/thumbnail HTTP/1.1\r\nHost: localhost\r\nX-Tolm-Read-Key: 00ff\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Seconds to carry `bytes` over a socket pair with plain writes, read whole on the other end.
double rawSeconds(const std::vector<char>& bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  const auto start = Clock::now();
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::write(fds[0], bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) break;
      sent += size_t(n);
    }
  });
  const size_t got = drain(fds[1], bytes.size());
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fds[0]);
  ::close(fds[1]);
  if (got != bytes.size()) {
    std::fprintf(stderr, "raw write lost bytes\n");
    std::exit(1);
  }
  return seconds;
}

// Seconds from the request to the last byte of a `bytes`-long answer from the HTTP server.
double serverSeconds(const std::string& socket, size_t length) {
  Client client(socket);
  const std::string request = "GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const auto start = Clock::now();
  const size_t got = client.readLarge(request, length);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != length) {
    std::fprintf(stderr, "the large answer lost bytes (%zu of %zu)\n", got, length);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("tolm-rest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto plain = serve(dir + "/plain.sock", false);
  auto checked = serve(dir + "/checked.sock", true);
  struct Workload {
    const char* name;
    std::string request;
    double plain = 0, checked = 0;
  };
  std::vector<Workload> workloads = {
      {"GET /health", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"POST 2 KB JSON", postWithJson()},
  };
  constexpr int kRounds = 4;
  const std::chrono::milliseconds span(750);
  for (int round = 0; round < kRounds; ++round) {
    for (auto& w : workloads) {
      // Alternate which server goes first.
      if (round % 2 == 0) {
        w.plain += requestsPerSecond(plain->socket, w.request, span);
        w.checked += requestsPerSecond(checked->socket, w.request, span);
      } else {
        w.checked += requestsPerSecond(checked->socket, w.request, span);
        w.plain += requestsPerSecond(plain->socket, w.request, span);
      }
    }
  }
  for (const auto& w : workloads) {
    std::printf("%-16s unvalidated %9.0f req/s   validated %9.0f req/s\n", w.name, w.plain / kRounds,
                w.checked / kRounds);
  }
  for (const auto& w : workloads) {
    std::printf("ratio: validated/unvalidated = %.3f (%s; goal at least 0.8)\n", w.checked / w.plain, w.name);
  }

  // The large answer: one buffer written as the download route writes it.
  const std::vector<char> large(kLargeAnswer, 'x');
  http::Router largeRouter;
  largeRouter.handle("GET", "/large", [&](http::ServerRequest&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(large.size()));
    w.writeHeader(200);
    if (!w.flush()) return;
    (void)w.write(std::string_view(large.data(), large.size()));
  });
  http::Server largeServer(largeRouter.handler());
  if (auto r = largeServer.listenUnix(dir + "/large.sock"); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().text().c_str());
    return 1;
  }
  double raw = 1e9, served = 1e9;  // the best of a few turns each
  for (int round = 0; round < 3; ++round) {
    raw = std::min(raw, rawSeconds(large));
    served = std::min(served, serverSeconds(dir + "/large.sock", large.size()));
  }
  const double mib = double(kLargeAnswer) / (1 << 20);
  std::printf("256 MiB answer   raw socket pair %8.0f MiB/s   HTTP server %8.0f MiB/s\n", mib / raw, mib / served);
  std::printf("ratio: large_answer = %.3f (HTTP server / raw write; goal at least 0.8)\n", raw / served);
  largeServer.stop();
  checked->server->stop();
  plain->server->stop();
  std::filesystem::remove_all(dir);
  return 0;
}
