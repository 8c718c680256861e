// Reads on a node's Unix socket while other requests wait on the network, on a local network of four
// super nodes (every chunk in four data and four parity shards on their disks) and two plain user
// nodes, a writer and a reader. Two reads are timed, each several times, alone and under each of
// three attacks: a cached 4 MiB read (a file the node has read before, so it holds its blocks) and
// a first read of a 16 MiB file (a file the node has never read). The attacks, one at a time:
//  - socket readers: 40 reads at once of a 48 MiB file (four chunks) whose shards are all damaged
//    on every disk, on the reader's socket, each started again as soon as it ends;
//  - TCP readers: 8 reads of that file from each of six loopback addresses (127.0.0.20-25), with a
//    token signed by the network's identity provider, on a super node's TCP port, each started
//    again as it ends; the super node's own socket is timed;
//  - changes: one super node frozen (SIGSTOP), then 70 mkdirs at once on the reader's socket, one
//    into each of 70 folders;
//  - and, for the cached read only, 60 socket readers of the damaged file, past the socket's 48
//    places for reads that wait on the network (a first read may rightly be refused then).
// Every timed read must be answered 200 with the whole file; those that are not are counted, and
// any of them makes both ratios "inf".
// For each read, the worst attack's median over the median alone on the same node is printed as
//   ratio: socket read under attack / alone, cached 4 MiB = x    (goal <= 3)
//   ratio: socket read under attack / alone, first read of 16 MiB = x    (goal <= 3)
//
//   sockread_bench [--samples N] [--keep DIR]
//     N: timed reads of each kind a phase (default 5; first reads N / 2, at least 2); DIR: where the
//     network's folder goes, left behind with every node's log.
//   SOCKREAD_AGENT_BINARY=<tolm-agent>: the nodes run that agent program instead of this build's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/devnet/devnet.h"
#include "tests/devnet/user_node.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sockread_bench: %s\n", why.c_str());
  std::exit(1);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One node's socket, whichever kind of node it is.
using SocketCall = std::function<harness::HttpAnswer(const std::string& method, const std::string& target,
                                                     const std::string& body, const devnet::Headers& headers)>;

// A TCP request from loopback address `from`, its answer read to the end ("" when no connection).
std::string tcpFrom(const std::string& from, uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{90, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(size_t(n));
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Attackers that each run `attack` again and again until stopped.
class Attackers {
 public:
  Attackers(int n, std::function<void(int)> attack) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i, attack] {
        while (!stop_) attack(i);
      });
    }
  }
  ~Attackers() { stopAndJoin(); }
  void stopAndJoin() {
    stop_ = true;
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

struct Figures {
  std::vector<double> cached, first;
  int failed = 0;  // reads not answered 200 with the whole file
};

// Times `samples` cached reads of `held` and one first read of each of `fresh` on `call`.
Figures timeReads(const SocketCall& call, const devnet::Headers& keyed, const std::string& held, size_t heldSize,
                  const std::vector<std::string>& fresh, int samples) {
  Figures f;
  for (int i = 0; i < samples; ++i) {
    const auto t = Clock::now();
    auto a = call("GET", "/files/" + held, "", keyed);
    f.cached.push_back(msSince(t));
    if (a.status != 200 || a.body.size() != heldSize) {
      ++f.failed;
      std::printf("  cached read answered %d with %zu bytes: %s\n", a.status, a.body.size(), a.body.substr(0, 200).c_str());
    }
  }
  for (const auto& mid : fresh) {
    const auto t = Clock::now();
    auto a = call("GET", "/files/" + mid, "", keyed);
    f.first.push_back(msSince(t));
    if (a.status != 200 || a.body.size() != (16u << 20)) {
      ++f.failed;
      std::printf("  first read answered %d with %zu bytes: %s\n", a.status, a.body.size(), a.body.substr(0, 200).c_str());
    }
  }
  return f;
}

void print(const char* phase, const Figures& f) {
  std::printf("%-46s cached 4 MiB median %8.1f ms worst %8.1f ms | first 16 MiB median %8.1f ms worst %8.1f ms"
              " | not served %d\n",
              phase, median(f.cached), *std::max_element(f.cached.begin(), f.cached.end()), median(f.first),
              *std::max_element(f.first.begin(), f.first.end()), f.failed);
}

int run(int samples, int firstSamples, const std::string& keep) {
  devnet::Options o;
  o.baseDir = keep;
  o.super = 4;
  o.storage = 0;
  // Another agent program may be named, to time an older build side by side with this one.
  const char* agent = std::getenv("SOCKREAD_AGENT_BINARY");
  o.agentBinary = agent && *agent ? agent : TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto started = devnet::Devnet::start(o);
  if (!started) die("the network did not start: " + started.error().text());
  devnet::Devnet& net = **started;
  if (auto ready = net.waitReady(6min); !ready) die("the network did not get ready: " + ready.error().text());
  devnet::UserNode writer(net, fs::path(net.baseDir()) / "writer");
  devnet::UserNode reader(net, fs::path(net.baseDir()) / "reader");
  for (auto* node : {&writer, &reader}) {
    if (auto up = node->start(); !up) die("a user node did not start: " + up.error().text());
  }
  const std::string userId = "auth0|sockread-bench";
  auto w = writer.workspace(userId, '5');
  if (!w) die("no workspace: " + w.error().text());
  const devnet::Node& super = *net.nodesOf("super").front();
  auto signedToken = net.token(userId);
  if (!signedToken) die("no signed token: " + signedToken.error().text());
  devnet::Headers superKeyed = w->keyed;
  superKeyed["Authorization"] = "Bearer " + *signedToken;
  const SocketCall onReader = [&](const std::string& m, const std::string& t, const std::string& b,
                                  const devnet::Headers& h) { return reader.call(m, t, b, h); };
  const SocketCall onSuper = [&](const std::string& m, const std::string& t, const std::string& b,
                                 const devnet::Headers& h) {
    auto headers = h;
    if (!b.empty() && !headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
    auto a = harness::unixHttpRequest(super.socket, m, t, headers, b);
    return a ? *a : harness::HttpAnswer{};
  };
  // The workspace opened on the two nodes whose sockets are timed.
  {
    auto opening = w->user;
    opening["X-Tolm-User-Key"] = w->masterKey;
    auto a = reader.call("GET", "/workspaces/" + w->workspace, "", opening);
    if (a.status != 201) die("the reader did not open the workspace: " + std::to_string(a.status) + " " + a.body);
    opening["Authorization"] = "Bearer " + *signedToken;
    auto b = onSuper("GET", "/workspaces/" + w->workspace, "", opening);
    if (b.status != 201) std::printf("the super node's socket opened the workspace with %d: %s\n", b.status, b.body.c_str());
  }

  // The files, uploaded at once: the damaged one, the held one, and one 16 MiB file for each first
  // read (two nodes alone, three attacks).
  struct File {
    std::string name;
    int64_t size;
    std::string task, mid;
  };
  std::vector<File> files = {{"damaged.bin", 48ll << 20, "", ""}, {"held.bin", 4ll << 20, "", ""}};
  for (int i = 0; i < 5 * firstSamples; ++i) files.push_back({"fresh-" + std::to_string(i) + ".bin", 16ll << 20, "", ""});
  const auto uploadStart = Clock::now();
  for (auto& f : files) {
    const fs::path path = writer.home() / f.name;
    devnet::writeRandomFile(path.string(), f.size);
    auto id = writer.postUpload(*w, path, w->volume);
    if (!id) die("upload of " + f.name + " not posted: " + id.error().text());
    f.task = *id;
  }
  for (auto& f : files) {
    json t;
    devnet::Devnet::waitUntil(
        [&] {
          t = writer.task(*w, f.task);
          const std::string status = t.value("status", "");
          if (status == "FAILED" && t.value("failReason", "") == "RETRIABLE") {
            (void)writer.call("POST", "/tasks/" + f.task + "/retry", "", w->keyed);
          }
          return status == "SUCCESSFUL" || (status == "FAILED" && t.value("failReason", "") == "NOT_RETRIABLE");
        },
        15min);
    if (t.value("status", "") != "SUCCESSFUL") die("upload of " + f.name + " did not succeed: " + t.dump());
    f.mid = t.value("resultMid", "");
  }
  std::printf("uploaded %zu files in %.1f s\n", files.size(), msSince(uploadStart) / 1000);
  const std::string damaged = files[0].mid, held = files[1].mid;
  auto freshFor = [&, next = size_t(2)]() mutable {
    std::vector<std::string> mids;
    for (int i = 0; i < firstSamples; ++i) mids.push_back(files[next++].mid);
    return mids;
  };
  // Both timed nodes read the held file once, so they hold its blocks.
  for (const auto* call : {&onReader, &onSuper}) {
    auto a = (*call)("GET", "/files/" + held, "", call == &onSuper ? superKeyed : w->keyed);
    if (a.status != 200) die("the held file was not read: " + std::to_string(a.status) + " " + a.body.substr(0, 200));
  }
  // 70 folders for the mkdirs, made before anything is frozen.
  std::vector<std::string> folders;
  for (int i = 0; i < 70; ++i) {
    harness::HttpAnswer a;
    devnet::Devnet::waitUntil(
        [&] {
          a = writer.call("POST", "/directories", json{{"name", "f" + std::to_string(i)}, {"parent_mid", w->volume}}.dump(),
                          w->keyed);
          return a.status == 201;
        },
        2min);
    if (a.status != 201) die("folder " + std::to_string(i) + " not made: " + a.body);
    folders.push_back(json::parse(a.body).value("mid", ""));
  }
  const size_t damagedBlocks = devnet::damageStoredBlocks(net, 3'000'000, 3'300'000);
  std::printf("damaged %zu shard files of the 48 MiB file\n", damagedBlocks);
  if (damagedBlocks < 32) die("fewer damaged shards than the file has");

  const Figures readerAlone = timeReads(onReader, w->keyed, held, 4u << 20, freshFor(), samples);
  print("user node's socket, alone:", readerAlone);
  const Figures superAlone = timeReads(onSuper, superKeyed, held, 4u << 20, freshFor(), samples);
  print("super node's socket, alone:", superAlone);

  struct Ratio {
    double cached = 0, first = 0;
  } worst;
  int notServed = 0;
  auto account = [&](const char* phase, const Figures& under, const Figures& alone) {
    print(phase, under);
    notServed += under.failed;
    worst.cached = std::max(worst.cached, median(under.cached) / std::max(median(alone.cached), 0.001));
    worst.first = std::max(worst.first, median(under.first) / std::max(median(alone.first), 0.001));
  };
  const std::string chunkLine = "Retrieving chunk data with MID";

  const std::string readerLog = (reader.tolmPath() / "logs" / "agent.log").string();
  {  // 40 socket readers of the damaged file.
    const size_t before = devnet::countInFile(readerLog, chunkLine);
    Attackers readers(40, [&](int) { (void)reader.call("GET", "/files/" + damaged, "", w->keyed); });
    const bool waiting =
        devnet::Devnet::waitUntil([&] { return devnet::countInFile(readerLog, chunkLine) >= before + 4 * 40; }, 60s);
    std::printf("  the 40 readers' chunk reads %s\n", waiting ? "all started" : "did not all start within 60 s");
    account("user node's socket, 40 socket readers:", timeReads(onReader, w->keyed, held, 4u << 20, freshFor(), samples),
            readerAlone);
    readers.stopAndJoin();
  }
  {  // More socket readers than the socket has places for reads that wait on the network: the
     // cached read must still be served (a first read may rightly be refused then, so it is not
     // part of the ratio).
    std::atomic<int> refused{0};
    Attackers readers(60, [&](int) {
      if (reader.call("GET", "/files/" + damaged, "", w->keyed).status == 429) {
        ++refused;
        std::this_thread::sleep_for(100ms);  // asks again, as a script would, without spinning
      }
    });
    const bool full = devnet::Devnet::waitUntil([&] { return refused.load() > 0; }, 60s);
    std::printf("  the socket's network-read places %s\n", full ? "filled (reads beyond them refused)" : "never filled");
    Figures under = timeReads(onReader, w->keyed, held, 4u << 20, {}, samples);
    std::printf("%-46s cached 4 MiB median %8.1f ms worst %8.1f ms | not served %d\n",
                "user node's socket, 60 socket readers:", median(under.cached),
                *std::max_element(under.cached.begin(), under.cached.end()), under.failed);
    notServed += under.failed;
    worst.cached = std::max(worst.cached, median(under.cached) / std::max(median(readerAlone.cached), 0.001));
    readers.stopAndJoin();
  }
  {  // 8 TCP readers from each of six addresses.
    const size_t before = super.logCount(chunkLine);
    const std::string request = "GET /files/" + damaged + " HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " +
                                *signedToken + "\r\nX-Tolm-User-ID: " + userId + "\r\nX-Tolm-Read-Key: " + w->readKey +
                                "\r\nConnection: close\r\n\r\n";
    std::atomic<int> refused{0};
    Attackers remote(48, [&](int i) {
      const std::string answer = tcpFrom("127.0.0." + std::to_string(20 + i / 8), super.restPort, request);
      if (answer.empty() || answer.starts_with("HTTP/1.1 429") || answer.starts_with("HTTP/1.1 503")) {
        ++refused;
        std::this_thread::sleep_for(100ms);  // asks again, as a script would, without spinning
      }
    });
    const bool waiting = devnet::Devnet::waitUntil([&] { return super.logCount(chunkLine) >= before + 4 * 40; }, 60s);
    std::printf("  the TCP readers' chunk reads %s\n", waiting ? "started (40 readers' worth)" : "did not start within 60 s");
    account("super node's socket, 48 TCP readers:", timeReads(onSuper, superKeyed, held, 4u << 20, freshFor(), samples),
            superAlone);
    remote.stopAndJoin();
    std::printf("  TCP reads refused or cut meanwhile: %d\n", refused.load());
  }
  {  // 70 mkdirs at once with a super node frozen.
    const devnet::Node& frozen = *net.nodesOf("super").back();
    ::kill(frozen.pid(), SIGSTOP);
    std::atomic<int> answered{0};
    std::vector<std::jthread> mkdirs;
    for (int i = 0; i < 70; ++i) {
      mkdirs.emplace_back([&, i] {
        (void)reader.call("POST", "/directories", json{{"name", "inner"}, {"parent_mid", folders[size_t(i)]}}.dump(),
                          w->keyed);
        ++answered;
      });
    }
    std::this_thread::sleep_for(1s);  // the mkdirs reach the node and wait on the frozen peer
    account("user node's socket, 70 mkdirs, a super frozen:",
            timeReads(onReader, w->keyed, held, 4u << 20, freshFor(), samples), readerAlone);
    std::printf("  mkdirs answered while the reads were timed: %d of 70\n", answered.load());
    ::kill(frozen.pid(), SIGCONT);
    mkdirs.clear();
  }
  std::printf("socket reads under attack not served (refused or failed): %d\n", notServed);
  // A read that was refused or failed is no fast read: the ratios say so.
  if (notServed > 0) worst.cached = worst.first = std::numeric_limits<double>::infinity();
  std::printf("ratio: socket read under attack / alone, cached 4 MiB = %.2f   (goal <= 3)\n", worst.cached);
  std::printf("ratio: socket read under attack / alone, first read of 16 MiB = %.2f   (goal <= 3)\n", worst.first);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 5, firstSamples = 2;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--samples" && i + 1 < argc) {
      char* end = nullptr;
      samples = int(std::strtol(argv[++i], &end, 10));
      if (!end || *end || samples <= 0) {
        std::fprintf(stderr, "--samples takes a positive number\n");
        return 2;
      }
      firstSamples = std::max(2, samples / 2);
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      const bool help = a == "--help" || a == "-h";
      std::fprintf(help ? stdout : stderr,
                   "usage: sockread_bench [--samples N] [--keep DIR]\n"
                   "Times a cached 4 MiB read and a first 16 MiB read on a node's Unix socket, alone and under\n"
                   "40 socket reads of a damaged file, 48 TCP reads of it from six addresses, and 70 mkdirs\n"
                   "with a super node frozen; prints the worst attack's ratio to alone for each read.\n");
      return help ? 0 : 2;
    }
  }
  return run(samples, firstSamples, keep);
}
