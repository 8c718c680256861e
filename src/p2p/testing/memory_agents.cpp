/*
 * Runs a group of DHT nodes over one in-memory hub, with their coroutines on a shared io_context
 * that a few threads drive. add() builds a node's key, address, network and DHT, then links it to
 * the first node, which is the common contact from which bootstrapAll() can spread routing
 * entries. publish() signs a value and puts it through the agent's own DHT, and publishMetrics()
 * encodes first and then takes the same path. The DHT calls that refresh, put or provide each get
 * a fresh 60-second scope.
 */
#include "src/p2p/testing/memory_agents.h"

#include "lib/kad/rendezvous.h"
#include "src/p2p/records/records.h"

namespace tolm::p2p::testing {
namespace {

// Delays every request by a fixed time before the in-memory network carries it.
class DelayedNetwork final : public kad::Network {
 public:
  DelayedNetwork(std::shared_ptr<kad::Network> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  kad::Task<base::Result<kad::Message>> request(mf::PeerId peer, kad::Message req) override {
    // The wait comes once, before forwarding, and none is added to the reply: with 50 ms the
    // caller sees 50 ms plus the inner network's own time.
    co_await pause();
    co_return co_await inner_->request(std::move(peer), std::move(req));
  }
  kad::Task<base::Result<void>> send(mf::PeerId peer, kad::Message msg) override {
    co_await pause();
    co_return co_await inner_->send(std::move(peer), std::move(msg));
  }
  std::vector<mf::Multiaddr> peerAddrs(const mf::PeerId& p) override { return inner_->peerAddrs(p); }
  void addPeerAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& a) override { inner_->addPeerAddrs(p, a); }
  std::vector<mf::Multiaddr> selfAddrs() override { return inner_->selfAddrs(); }
  bool connected(const mf::PeerId& p) override { return inner_->connected(p); }
  void recordLatency(const mf::PeerId& p, std::chrono::nanoseconds rtt) override { inner_->recordLatency(p, rtt); }
  void setServing(bool serving) override { inner_->setServing(serving); }

 private:
  kad::Task<void> pause() {
    if (delay_.count() == 0) co_return;
    // The timer runs on the coroutine's own executor, so waiting requests do not occupy the io
    // threads.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(delay_);
    // as_tuple delivers the timer's error as a value, dropped here, so a cancelled wait ends the
    // pause early instead of throwing.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::shared_ptr<kad::Network> inner_;
  std::chrono::milliseconds delay_;
};

}  // namespace

MemoryAgents::MemoryAgents(int threads, std::chrono::milliseconds requestDelay) : delay_(requestDelay) {
  // The guard must exist before the threads start: without pending work io_.run() returns at once,
  // and the threads would be gone before the first add().
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io_.run(); });
}

// The DHTs are closed while the threads still run their handlers. stop() then makes run() return
// even with handlers pending, and the joins must come before threads_ is destroyed, since
// destroying a joinable std::thread terminates the process.
MemoryAgents::~MemoryAgents() {
  for (auto& a : agents_) a->dht->close();
  agents_.clear();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

MemoryAgents::Agent& MemoryAgents::add(bool rsa) {
  auto key = rsa ? ::p2p::crypto::PrivateKey::generateRsa(2048) : ::p2p::crypto::PrivateKey::generateEd25519();
  if (!key) throw std::runtime_error(key.error().text());
  const mf::PeerId id = key->peerId();
  // The port follows the agent's index, so the first gets 4000 and the third 4002.
  auto addr = *mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(4000 + agents_.size()));
  kad::Options opts;
  opts.protocolPrefix = "/tolmNet/swarm/0.1";
  opts.mode = kad::ModeOpt::Server;
  opts.refreshPeriod = std::chrono::hours(1);
  opts.requestTimeout = std::chrono::seconds(5);
  opts.validator->add("tolm", std::make_shared<TolmDhtRecordValidatorStruct>());
  std::shared_ptr<kad::Network> net = hub_->network(id, {addr});
  if (delay_.count() > 0) net = std::make_shared<DelayedNetwork>(net, delay_);
  auto dht = kad::Dht::create(id, std::move(opts), net, io_.get_executor());
  // Attached before it starts, so the hub already knows the DHT when it begins to work.
  hub_->attach(dht);
  dht->start();
  // This runs before the push_back, so agents_[0] is an earlier agent and the first one connects
  // to nobody.
  if (!agents_.empty()) hub_->connect(agents_[0]->dht->self(), id);
  // Each agent has its own allocation, so references returned earlier stay valid when the vector
  // grows.
  agents_.push_back(std::make_unique<Agent>(Agent{*key, id.toBase58(), dht}));
  return *agents_.back();
}

// Stops at the first agent that fails, leaving the later ones without a refresh. The time limit is
// per agent: three agents have 180 s between them.
base::Result<void> MemoryAgents::bootstrapAll() {
  for (auto& a : agents_) {
    base::CancelScope s(base::Context::background(), std::chrono::seconds(60));
    if (auto r = a->dht->Bootstrap(s.ctx); !r) return r;
  }
  return base::ok();
}

base::Result<void> MemoryAgents::publish(Agent& agent, std::string_view recordName, const std::string& payload,
                                         int64_t sequenceNumber) {
  // The same key goes into the making of the value and into PutValue, so the two must not be built
  // separately.
  const std::string key = dhtRecordKey(agent.id, recordName);
  auto value = makeDhtRecordValue(key, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                                  sequenceNumber, agent.key);
  if (!value) return std::unexpected(value.error());
  base::CancelScope s(base::Context::background(), std::chrono::seconds(60));
  return agent.dht->PutValue(s.ctx, key, *value);
}

base::Result<void> MemoryAgents::publishMetrics(Agent& agent, const tolmtypes::TolmAgentMetrics& m,
                                                int64_t sequenceNumber) {
  auto payload = tolmtypes::encodeMetricsMessage(m);
  if (!payload) return std::unexpected(payload.error());
  return publish(agent, kTolmAgentMetricsRecordName, *payload, sequenceNumber);
}

base::Result<void> MemoryAgents::advertiseUpload(Agent& agent) {
  base::CancelScope s(base::Context::background(), std::chrono::seconds(60));
  // Agents pass the same string and so become providers of one CID.
  return agent.dht->Provide(s.ctx, kad::nameToCid("Tolm-Upload-Network"), true);
}

// The one time stamp goes into both the outer message and its application metrics, and
// reachability is "Public" whatever the arguments.
tolmtypes::TolmAgentMetrics metricsOf(const std::string& id, int64_t timestampMillis, const std::string& platform,
                                      const std::string& nodeClass) {
  tolmtypes::TolmAgentMetrics m;
  m.set_timestamp(timestampMillis);
  auto* a = m.mutable_application_metrics();
  a->set_timestamp(timestampMillis);
  a->set_class_(nodeClass);
  a->set_tolm_platform_root_api(platform);
  a->set_control_plane_node_id(id);
  a->set_control_plane_node_network_reachability("Public");
  return m;
}

}  // namespace tolm::p2p::testing
