// A super node under a TCP load that once starved it: 64 concurrent GET "/p2p/storage/block/:cid"
// of blocks nobody has (each client waits for ever), and 8 connections that keep sending 400 MiB
// bodies to POST "/p2p/storage/block" without a token. Meanwhile GET "/health" is asked on the
// node's Unix socket every 100 ms and its resident memory sampled. The goals: every socket answer
// within 100 ms, and the resident memory within 200 MiB of the node's idle figure.
//
//   restguard_bench [seconds]     (default 30)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/multiformats/multibase.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;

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

int connectTo(uint16_t port) {
  auto connected = devnet::connectLoopback(port, 1s);
  return connected ? *connected : -1;
}

// A random CIDv1 (raw, sha2-256) in base32: a block no node has.
std::string randomCid(std::mt19937_64& rng) {
  std::vector<uint8_t> bytes = {0x01, 0x55, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(uint8_t(rng() & 0xff));
  return mf::multibaseEncode(mf::Base::Base32, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 30;
  devnet::Options o;
  o.super = 1;
  o.storage = 0;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto started = devnet::Devnet::start(o);
  if (!started) die(started.error().text());
  std::unique_ptr<devnet::Devnet> net = std::move(*started);
  if (auto ready = net->waitReady(5min); !ready) die(ready.error().text());
  const devnet::Node& node = *net->nodesOf("super").front();
  auto token = net->token("auth0|bench-user");
  if (!token) die(token.error().text());
  const std::string bearer = "Bearer " + *token;
  // The keys fetched and the routes warmed once; then the idle figure, after a moment of quiet.
  (void)devnet::tcpRequest(node.restPort, "GET", "/p2p/control/nodes", {{"Authorization", bearer}});
  std::this_thread::sleep_for(5s);
  const int64_t idle = residentBytes(node.pid());
  // The socket's answers without the load, for comparison.
  auto askHealth = [&](std::vector<double>& into, int& failed, int64_t& peak, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      const auto t0 = std::chrono::steady_clock::now();
      auto health = node.process->request("GET", "/health");
      into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!health || health->status != 200) ++failed;
      peak = std::max(peak, residentBytes(node.pid()));
      std::this_thread::sleep_for(100ms);
    }
    std::sort(into.begin(), into.end());
  };
  std::vector<double> quiet;
  int quietFailures = 0;
  int64_t quietPeak = idle;
  askHealth(quiet, quietFailures, quietPeak, std::chrono::steady_clock::now() + 10s);

  std::atomic<bool> stop{false};
  std::vector<std::jthread> load;
  // Never-ending fetches: each client sends its request and waits; a connection the node ends is
  // replaced at once.
  for (int i = 0; i < 64; ++i) {
    load.emplace_back([&, i] {
      std::mt19937_64 rng(uint64_t(i) * 7919 + 1);
      while (!stop) {
        int fd = connectTo(node.restPort);
        if (fd < 0) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        const std::string request = "GET /p2p/storage/block/" + randomCid(rng) +
                                    " HTTP/1.1\r\nHost: n\r\nAuthorization: " + bearer + "\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        while (!stop) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
        ::close(fd);
      }
    });
  }
  // Large bodies without a token, sent for as long as the node takes them.
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      const std::string chunk(1 << 20, 'x');
      while (!stop) {
        int fd = connectTo(node.restPort);
        if (fd < 0) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        const std::string head = "POST /p2p/storage/block HTTP/1.1\r\nHost: n\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: 419430400\r\n\r\n";
        bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        for (int sent = 0; ok && !stop && sent < 400; ++sent) {
          ok = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
        }
        ::close(fd);
      }
    });
  }

  std::vector<double> latencies;
  int64_t peak = idle;
  int failures = 0;
  std::this_thread::sleep_for(2s);  // the load under way
  askHealth(latencies, failures, peak, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  stop = true;
  load.clear();
  if (node.process->wait(0ms)) die("the super node ended under the load");
  auto at = [](const std::vector<double>& v, double q) { return v.empty() ? 0.0 : v[size_t(q * double(v.size() - 1))]; };
  const double worst = latencies.empty() ? 0 : latencies.back();
  const double growthMiB = double(peak - idle) / double(1 << 20);
  std::printf("socket GET /health without load: %zu answers, median %.1f ms, p99 %.1f ms, worst %.1f ms\n", quiet.size(),
              at(quiet, 0.5), at(quiet, 0.99), quiet.empty() ? 0 : quiet.back());
  std::printf("socket GET /health under load: %zu answers, %d failed, median %.1f ms, p99 %.1f ms, worst %.1f ms\n",
              latencies.size(), failures, at(latencies, 0.5), at(latencies, 0.99), worst);
  std::printf("resident memory: idle %.1f MiB, peak under load %.1f MiB (growth %.1f MiB)\n", double(idle) / double(1 << 20),
              double(peak) / double(1 << 20), growthMiB);
  std::printf("ratio: socket GET /health worst latency under load over its 100 ms bound = %.3f\n", worst / 100.0);
  std::printf("ratio: resident memory growth under load over its 200 MiB bound = %.3f\n", growthMiB / 200.0);
  return failures == 0 ? 0 : 1;
}
