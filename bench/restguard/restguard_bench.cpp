// A super node whose TCP port one platform user attacks from 127.0.0.2 with a valid token, while an
// honest client on 127.0.0.1 keeps using it. The attacks, all at once:
//  - memory: connections that each announce a 20 MiB - 1 block to POST "/p2p/storage/block" and
//    send it slowly, others that send 400 MiB to POST "/files" and POST "/tasks";
//  - workers: never-ending fetches of blocks nobody has, fetches that leave after one byte of a
//    next request, batches of 20 unknown chunks;
//  - the port: idle connections, GET "/health" announcing a 64 KiB body sent a byte at a time,
//    kept-alive connections sending a request now and then;
//  - readers that never read (from 127.0.0.3): 64 connections with a 4 KB receive buffer that
//    each pipeline 6,000 GET "/health", and 2 on the metrics port pipelining GET "/metrics";
//  - slow body senders (4 addresses x 4 connections): 16 MiB blocks declared, a byte every 20 s;
//  - network waits from six addresses: 8 fetches of unknown blocks each, staying connected.
// The honest client asks GET "/health" and reads a chunk through the gateway over TCP, in turns,
// GET "/health" is asked on the node's Unix socket too, and the node's resident memory is sampled.
// The goals: every GET "/health" (TCP and socket) within 100 ms, every chunk read within 1 s, and
// the resident memory within 512 MiB of the node's idle figure. The
// attacker's connections are bounded by the per-address cap of the port, which it fills.
//
//   restguard_bench [seconds]     (default 60; RESTGUARD_FIRST_ATTACKS=1: without the last three)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/multiformats/multibase.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "restguard_bench: %s\n", why.c_str());
  std::exit(1);
}

int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  die("no VmRSS for pid " + std::to_string(pid));
}

// A TCP connection from loopback address `from`, with a receive timeout; -1 when refused.
int connectFrom(const char* from, uint16_t port, std::chrono::seconds timeout = 5s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the node closes, the timeout passes or `stop` is set.
std::string readToEnd(int fd, const std::atomic<bool>* stop = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stop && !*stop) continue;
    return out;
  }
}

// A random CIDv1 (raw, sha2-256) in base32: a block no node has.
std::string randomCid(std::mt19937_64& rng) {
  std::vector<uint8_t> bytes = {0x01, 0x55, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(uint8_t(rng() & 0xff));
  return mf::multibaseEncode(mf::Base::Base32, bytes);
}

void pause(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 100ms));
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  devnet::Options o;
  // The gateway's selection for the honest client's chunk needs four super nodes besides its own
  // (its metadata peers) as well as shard peers; the first super node is the one attacked.
  o.super = 5;
  o.storage = 2;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto started = devnet::Devnet::start(o);
  if (!started) die(started.error().text());
  std::unique_ptr<devnet::Devnet> net = std::move(*started);
  if (auto ready = net->waitReady(6min); !ready) die(ready.error().text());
  const devnet::Node& node = *net->nodesOf("super").front();
  const uint16_t port = node.restPort;
  auto honestToken = net->token("auth0|bench-honest");
  auto attackerToken = net->token("auth0|bench-attacker");
  if (!honestToken || !attackerToken) die("no token");
  const std::string honest = "Bearer " + *honestToken;
  const std::string bearer = "Bearer " + *attackerToken;

  // The chunk the honest client reads, stored through the gateway.
  std::string chunkCid;
  {
    std::string content(256 << 10, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : content) c = char(rng() & 0xff);
    for (int attempt = 0; attempt < 90 && chunkCid.empty(); ++attempt) {
      auto posted = devnet::tcpRequest(port, "POST", "/p2p/storage/chunk",
                                       {{"Authorization", honest}, {"Content-Type", "application/octet-stream"}}, content,
                                       120s);
      if (posted && posted->status == 201) {
        auto j = nlohmann::json::parse(posted->body, nullptr, false);
        if (j.is_object() && j.contains("cid")) chunkCid = j["cid"].get<std::string>();
      } else {
        std::fprintf(stderr, "chunk not stored yet: %s\n",
                     posted ? (std::to_string(posted->status) + " " + posted->body).c_str() : posted.error().text().c_str());
        std::this_thread::sleep_for(2s);
      }
    }
    if (chunkCid.empty()) die("the gateway did not store the honest client's chunk");
  }
  const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n";
  const std::string chunkRequest = "GET /p2p/storage/chunk/" + chunkCid + " HTTP/1.1\r\nHost: n\r\nAuthorization: " +
                                   honest + "\r\nConnection: close\r\n\r\n";
  // One honest exchange: its latency, or a negative figure when it failed.
  auto ask = [&](const std::string& request) {
    const auto t0 = Clock::now();
    const int fd = connectFrom("127.0.0.1", port, 30s);
    if (fd < 0) return -1.0;
    const bool sent = sendAll(fd, request);
    const std::string answer = sent ? readToEnd(fd) : "";
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200") ? msSince(t0) : -1.0;
  };
  (void)ask(chunkRequest);
  std::this_thread::sleep_for(5s);
  const int64_t idle = residentBytes(node.pid());

  std::atomic<bool> stop{false};
  std::vector<std::jthread> load;
  const char* attacker = "127.0.0.2";
  auto repeatFrom = [&](const char* from, uint16_t to, int copies, auto body) {
    for (int i = 0; i < copies; ++i) {
      load.emplace_back([&, from, to, i, body] {
        std::mt19937_64 rng(uint64_t(i) * 7919 + 1);
        while (!stop) {
          const int fd = connectFrom(from, to, 2s);
          if (fd < 0) {
            pause(stop, 50ms);
            continue;
          }
          body(fd, rng);
          ::close(fd);
        }
      });
    }
  };
  auto repeat = [&](int copies, auto body) { repeatFrom(attacker, port, copies, body); };
  const std::string auth = "Authorization: " + bearer + "\r\n";
  // Memory: blocks of 20 MiB - 1 sent at 1 MiB a second.
  repeat(40, [&](int fd, std::mt19937_64&) {
    const std::string head = "POST /p2p/storage/block HTTP/1.1\r\nHost: n\r\n" + auth +
                             "Content-Type: application/octet-stream\r\nContent-Length: 20971519\r\n\r\n";
    const std::string part(1 << 20, 'b');
    bool ok = sendAll(fd, head);
    for (int sent = 0; ok && !stop && sent < 19; ++sent) {
      ok = sendAll(fd, part);
      pause(stop, 1s);
    }
  });
  // Memory: 400 MiB to the routes that once took the general limit.
  for (const char* target : {"/files?name=a&directory_mid=b", "/tasks", "/v2/tasks"}) {
    repeat(2, [&, target](int fd, std::mt19937_64&) {
      const std::string head = std::string("POST ") + target + " HTTP/1.1\r\nHost: n\r\n" + auth +
                               "X-Tolm-Read-Key: " + std::string(64, 'a') +
                               "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 419430400\r\n\r\n";
      const std::string part(1 << 20, 'f');
      bool ok = sendAll(fd, head);
      for (int sent = 0; ok && !stop && sent < 400; ++sent) ok = sendAll(fd, part);
    });
  }
  // Workers: fetches that wait for ever, and fetches that leave after one byte of a next request.
  repeat(32, [&](int fd, std::mt19937_64& rng) {
    (void)sendAll(fd, "GET /p2p/storage/block/" + randomCid(rng) + " HTTP/1.1\r\nHost: n\r\n" + auth + "\r\n");
    (void)readToEnd(fd, &stop);
  });
  repeat(16, [&](int fd, std::mt19937_64& rng) {
    (void)sendAll(fd, "GET /p2p/storage/block/" + randomCid(rng) + " HTTP/1.1\r\nHost: n\r\n" + auth + "\r\nG");
    pause(stop, 500ms);
  });
  repeat(4, [&](int fd, std::mt19937_64& rng) {
    nlohmann::json ids = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) ids.push_back(randomCid(rng));
    const std::string body = nlohmann::json{{"cids", ids}}.dump();
    (void)sendAll(fd, "POST /p2p/storage/chunks HTTP/1.1\r\nHost: n\r\n" + auth +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body);
    (void)readToEnd(fd, &stop);
  });
  // The port: idle connections, trickled bodies, rare kept-alive requests.
  repeat(24, [&](int fd, std::mt19937_64&) {
    char b;
    while (!stop && ::recv(fd, &b, 1, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    }
  });
  repeat(8, [&](int fd, std::mt19937_64&) {
    bool ok = sendAll(fd, "GET /health HTTP/1.1\r\nHost: n\r\nContent-Length: 65536\r\n\r\n");
    while (ok && !stop) {
      pause(stop, 2s);
      ok = sendAll(fd, "x");
    }
  });
  repeat(8, [&](int fd, std::mt19937_64&) {
    bool ok = true;
    while (ok && !stop) {
      ok = sendAll(fd, "GET /health HTTP/1.1\r\nHost: n\r\n\r\n");
      char buf[4096];
      ok = ok && ::recv(fd, buf, sizeof buf, 0) > 0;
      pause(stop, 20s);
    }
  });

  // Readers that never read: thousands of pipelined requests into a 4 KB receive buffer, on the
  // API port and on the metrics port; each connection is held until the node lets it go.
  auto neverRead = [&](const std::string& request, int count) {
    std::string pipelined;
    for (int i = 0; i < count; ++i) pipelined += request;
    return [&stop, pipelined](int fd, std::mt19937_64&) {
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      pause(stop, 60s);
    };
  };
  // RESTGUARD_FIRST_ATTACKS=1 leaves out the attacks below, for a figure to compare with.
  const bool later = std::getenv("RESTGUARD_FIRST_ATTACKS") == nullptr;
  if (later) repeatFrom("127.0.0.3", port, 64, neverRead("GET /health HTTP/1.1\r\nHost: n\r\n\r\n", 6000));
  if (later && node.metricsPort != 0) {
    repeatFrom("127.0.0.3", node.metricsPort, 2, neverRead("GET /metrics HTTP/1.1\r\nHost: n\r\n\r\n", 2000));
  }
  // Slow body senders: 16 MiB declared, a byte every 20 s.
  for (const char* from : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    if (!later) break;
    repeatFrom(from, port, 4, [&](int fd, std::mt19937_64&) {
      bool ok = sendAll(fd, "POST /p2p/storage/block HTTP/1.1\r\nHost: n\r\n" + auth +
                                "Content-Type: application/octet-stream\r\nContent-Length: 16777216\r\n\r\n");
      while (ok && !stop) {
        ok = sendAll(fd, "b");
        pause(stop, 20s);
      }
    });
  }
  // Network waits from six addresses, 8 each, staying connected.
  for (const char* from : {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15"}) {
    if (!later) break;
    repeatFrom(from, port, 8, [&](int fd, std::mt19937_64& rng) {
      (void)sendAll(fd, "GET /p2p/storage/block/" + randomCid(rng) + " HTTP/1.1\r\nHost: n\r\n" + auth + "\r\n");
      (void)readToEnd(fd, &stop);
    });
  }

  // The honest client, in turns, while the memory is sampled.
  std::vector<double> health, chunk, socketHealth;
  int failures = 0;
  int64_t peak = idle;
  std::jthread sampler([&] {
    while (!stop) {
      peak = std::max(peak, residentBytes(node.pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(5s);  // the load under way
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const double h = ask(healthRequest);
    const double c = ask(chunkRequest);
    const auto t0 = Clock::now();
    auto local = node.process->request("GET", "/health");
    const double s = msSince(t0);
    if (h < 0 || c < 0 || !local || local->status != 200) ++failures;
    health.push_back(h < 0 ? 30000 : h);
    chunk.push_back(c < 0 ? 30000 : c);
    socketHealth.push_back(s);
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  load.clear();
  sampler = {};
  if (node.process->wait(0ms)) die("the super node ended under the load");
  std::sort(health.begin(), health.end());
  std::sort(chunk.begin(), chunk.end());
  std::sort(socketHealth.begin(), socketHealth.end());
  auto at = [](const std::vector<double>& v, double q) { return v.empty() ? 0.0 : v[size_t(q * double(v.size() - 1))]; };
  const double growthMiB = double(peak - idle) / double(1 << 20);
  std::printf("TCP GET /health under attack: %zu answers, median %.1f ms, p99 %.1f ms, worst %.1f ms\n", health.size(),
              at(health, 0.5), at(health, 0.99), health.empty() ? 0 : health.back());
  std::printf("gateway chunk read under attack: %zu answers, median %.1f ms, p99 %.1f ms, worst %.1f ms\n", chunk.size(),
              at(chunk, 0.5), at(chunk, 0.99), chunk.empty() ? 0 : chunk.back());
  std::printf("socket GET /health under attack: %zu answers, median %.1f ms, worst %.1f ms\n", socketHealth.size(),
              at(socketHealth, 0.5), socketHealth.empty() ? 0 : socketHealth.back());
  std::printf("honest exchanges failed: %d\n", failures);
  std::printf("resident memory: idle %.1f MiB, peak under attack %.1f MiB (growth %.1f MiB)\n",
              double(idle) / double(1 << 20), double(peak) / double(1 << 20), growthMiB);
  std::printf("ratio: TCP GET /health worst latency under attack over its 100 ms bound = %.3f\n",
              (health.empty() ? 0 : health.back()) / 100.0);
  std::printf("ratio: gateway chunk read worst latency under attack over its 1 s bound = %.3f\n",
              (chunk.empty() ? 0 : chunk.back()) / 1000.0);
  std::printf("ratio: socket GET /health worst latency under attack over its 100 ms bound = %.3f\n",
              (socketHealth.empty() ? 0 : socketHealth.back()) / 100.0);
  std::printf("ratio: resident memory growth under attack over its 512 MiB bound = %.3f\n", growthMiB / 512.0);
  return failures == 0 ? 0 : 1;
}
