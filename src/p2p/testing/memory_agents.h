// A network of agents' control-plane DHTs in one process, without sockets (the DHT's in-memory
// network), for tests and benchmarks of the metrics records and the network directory. Every
// agent serves the DHT with the "tolm" validator; each request may be delayed by a fixed time to
// stand for the network's round trip. Not thread-safe to build; the agents' DHTs are.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/kad/dht.h"
#include "lib/kad/memory_network.h"
#include "lib/libp2p/crypto/keys.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::p2p::testing {

class MemoryAgents {
 public:
  struct Agent {
    ::p2p::crypto::PrivateKey key;
    std::string id;  // base58 peer id of the key
    std::shared_ptr<kad::Dht> dht;
  };

  explicit MemoryAgents(int threads = 2, std::chrono::milliseconds requestDelay = std::chrono::milliseconds(0));
  ~MemoryAgents();

  // A new agent with an Ed25519 key (RSA with `rsa`), connected to the first agent.
  Agent& add(bool rsa = false);
  // One routing-table refresh on every agent.
  base::Result<void> bootstrapAll();
  Agent& operator[](size_t i) { return *agents_[i]; }
  size_t size() const { return agents_.size(); }

  // Signs `payload` as `agent`'s record `recordName` with `sequenceNumber` and puts it.
  base::Result<void> publish(Agent& agent, std::string_view recordName, const std::string& payload, int64_t sequenceNumber);
  // Publishes `m` as `agent`'s metrics record.
  base::Result<void> publishMetrics(Agent& agent, const tolmtypes::TolmAgentMetrics& m, int64_t sequenceNumber);
  // Announces `agent` under "Tolm-Upload-Network".
  base::Result<void> advertiseUpload(Agent& agent);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<kad::MemoryHub> hub_ = std::make_shared<kad::MemoryHub>();
  std::chrono::milliseconds delay_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

// A snapshot of an agent as records carry it: its time stamp, platform root and class.
tolmtypes::TolmAgentMetrics metricsOf(const std::string& id, int64_t timestampMillis, const std::string& platform,
                                      const std::string& nodeClass = "storage");

}  // namespace tolm::p2p::testing
