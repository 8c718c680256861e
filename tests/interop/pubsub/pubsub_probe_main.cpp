// A pub-sub peer on our host for the interop tests.
//   pubsub-probe listen|dial MULTIADDR... --swarm-key FILE [--listen MULTIADDR] [--topic T]
//                [--subscribe T] [--publish MSG]... [--delay SECONDS] [--hold SECONDS]
// Prints one JSON object per line: {"event":"ready","peerId","multiaddrs"}, then
// {"event":"topicPeers","count"} as the topic's peers change, {"event":"published","data"} and
// {"event":"message","data","from","receivedFrom"} for every message received. Messages are
// published once a topic peer is known and --delay (1.5 s) has passed for the mesh to form. `listen` runs until SIGTERM;
// `dial` connects to every address given, runs for --hold seconds (default 10), then exits.
#include <thread>

#include "lib/libp2p/host/host.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/pubsub/net/network.h"
#include "tests/probe/probe.h"

namespace {

using probe::emit;

struct Args {
  std::string mode, topic;
  probe::HostFlags host;
  std::vector<std::string> targets, publish;
  bool subscribe = false;
  int hold = 10;
  int delayMs = 1500;
};

Args parse(int argc, char** argv) {
  Args a;
  a.mode = probe::mode(argc, argv, "pubsub-probe");
  probe::Flags f;
  a.host.addTo(f);
  f.text("--topic", a.topic)
      .value("--subscribe",
             [&a](const std::string& v) {
               a.topic = v;
               a.subscribe = true;
             })
      .list("--publish", a.publish)
      .integer("--hold", a.hold)
      .value("--delay", [&a](const std::string& v) { a.delayMs = int(std::stod(v) * 1000); })
      .targets(a.targets)
      .parse(argc, argv, 2);
  return a;
}

int run(const Args& a) {
  auto h = probe::makeHost(a.host, true);
  p2p::identify::Service ids(h, probe::identifyOptions("pubsub-probe"));
  auto router = pubsub::Router::create(h->key());
  auto net = pubsub::HostNetwork::attach(h, router);
  if (!net) throw std::runtime_error(net.error().text());
  std::shared_ptr<pubsub::Topic> topic;
  std::unique_ptr<pubsub::Subscription> sub;
  if (!a.topic.empty()) {
    topic = *router->join(a.topic);
    if (a.subscribe) sub = *topic->subscribe();
  }
  emit(probe::readyJson(*h));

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
    probe::waitForStopSignal();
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
  probe::blockStopSignals();
  return probe::runMain([&] { return run(parse(argc, argv)); });
}
