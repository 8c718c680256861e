// A pub-sub peer on our host for the interop tests.
//   pubsub-probe listen|dial MULTIADDR... --swarm-key FILE [--listen MULTIADDR] [--topic T]
//                [--subscribe T] [--publish MSG]... [--delay SECONDS] [--hold SECONDS]
// Prints one JSON object per line: {"event":"ready","peerId","multiaddrs"}, then
// {"event":"topicPeers","count"} as the topic's peers change, {"event":"published","data"} and
// {"event":"message","data","from","receivedFrom"} for every message received. Messages are
// published once a topic peer is known and --delay (1.5 s) has passed for the mesh to form. `listen` runs until SIGTERM;
// `dial` connects to every address given, runs for --hold seconds (default 10), then exits.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "lib/libp2p/host/host.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/pubsub/net/network.h"

namespace {

std::mutex outMu;
void emit(const nlohmann::json& j) {
  std::lock_guard lock(outMu);
  std::cout << j.dump() << std::endl;
}

struct Args {
  std::string mode, swarmKey, topic;
  std::vector<std::string> targets, listen, publish;
  bool subscribe = false;
  int hold = 10;
  int delayMs = 1500;
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) throw std::runtime_error("usage: pubsub-probe listen|dial ...");
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + s);
      return std::string(argv[++i]);
    };
    if (s == "--swarm-key") a.swarmKey = value();
    else if (s == "--listen") a.listen.push_back(value());
    else if (s == "--topic") a.topic = value();
    else if (s == "--subscribe") { a.topic = value(); a.subscribe = true; }
    else if (s == "--publish") a.publish.push_back(value());
    else if (s == "--hold") a.hold = std::stoi(value());
    else if (s == "--delay") a.delayMs = int(std::stod(value()) * 1000);
    else if (!s.starts_with("--")) a.targets.push_back(s);
    else throw std::runtime_error("unknown argument " + s);
  }
  return a;
}

int run(const Args& a) {
  p2p::HostOptions opts;
  if (!a.swarmKey.empty()) {
    std::ifstream f(a.swarmKey);
    std::stringstream ss;
    ss << f.rdbuf();
    auto psk = p2p::parseSwarmKey(ss.str());
    if (!psk) throw std::runtime_error(psk.error().text());
    opts.psk = *psk;
  }
  auto listen = a.listen;
  if (listen.empty()) listen.push_back("/ip4/127.0.0.1/tcp/0");
  for (auto& l : listen) opts.listenAddrs.push_back(*mf::Multiaddr::parse(l));
  auto h = *p2p::Host::create(std::move(opts));
  p2p::identify::Service ids(h, p2p::identify::Options{"ipfs/0.1.0", "tolm-agent/pubsub-probe"});
  auto router = pubsub::Router::create(h->key());
  auto net = pubsub::HostNetwork::attach(h, router);
  if (!net) throw std::runtime_error(net.error().text());
  std::shared_ptr<pubsub::Topic> topic;
  std::unique_ptr<pubsub::Subscription> sub;
  if (!a.topic.empty()) {
    topic = *router->join(a.topic);
    if (a.subscribe) sub = *topic->subscribe();
  }
  nlohmann::json addrs = nlohmann::json::array();
  for (auto& m : h->addrs()) addrs.push_back(m.toString() + "/p2p/" + h->id().toBase58());
  emit({{"event", "ready"}, {"peerId", h->id().toBase58()}, {"multiaddrs", addrs}});

  base::CancelScope scope(base::Context::background());
  std::thread reader([&] {
    if (!sub) return;
    for (;;) {
      auto m = sub->next(scope.ctx);
      if (!m) return;
      emit({{"event", "message"}, {"data", std::string(m->data.begin(), m->data.end())}, {"from", m->from.toBase58()},
            {"receivedFrom", m->receivedFrom.toBase58()}});
    }
  });
  std::thread worker([&] {
    for (auto& t : a.targets) {
      auto m = mf::Multiaddr::parse(t);
      if (!m) continue;
      auto split = mf::splitPeerId(*m);
      if (!split.peer) continue;
      auto r = h->connect(scope.ctx, *split.peer, {split.transport});
      emit({{"event", "connect"}, {"ok", bool(r)}, {"error", r ? "" : r.error().text()}});
    }
    if (!topic) return;
    size_t last = 0;
    bool published = false;
    while (!scope.ctx.done()) {
      size_t n = topic->listPeers().size();
      if (n != last) emit({{"event", "topicPeers"}, {"count", n}});
      last = n;
      if (n > 0 && !published && !a.publish.empty()) {
        scope.ctx.waitFor(std::chrono::milliseconds(a.delayMs));  // a heartbeat forms the mesh
        for (auto& p : a.publish) {
          auto r = topic->publish(scope.ctx, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
          emit({{"event", "published"}, {"data", p}, {"ok", bool(r)}});
        }
        published = true;
      }
      scope.ctx.waitFor(std::chrono::milliseconds(100));
    }
  });
  if (a.mode == "listen") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
  } else {
    scope.ctx.waitFor(std::chrono::seconds(a.hold));
  }
  scope.cancel();
  worker.join();
  if (sub) sub->cancel();
  reader.join();
  h->close();
  (*net)->close();
  emit({{"event", "done"}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    emit({{"event", "error"}, {"error", e.what()}});
    return 2;
  }
}
