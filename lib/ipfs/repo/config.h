// The repository configuration ("config"): a JSON document with the node's identity, datastore
// specification, addresses, bootstrap peers and swarm settings. Keys not known here are kept as
// they are, so a configuration written by another tool survives a read and a write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/libp2p/crypto/keys.h"

namespace ipfs::repo {

struct RelayServiceConfig {
  bool enabled = false;
  // Zero leaves the node's default.
  int64_t maxReservations = 0;
  int64_t maxCircuits = 0;
  int64_t maxReservationsPerPeer = 0;
  int64_t maxReservationsPerIP = 0;
  int64_t maxReservationsPerASN = 0;
};

struct Config {
  // Identity.PeerID, Identity.PrivKey (standard Base64 of the marshalled private key).
  std::string peerId;
  std::string privKey;
  // Datastore.Spec
  nlohmann::json datastoreSpec = nlohmann::json::object();
  // Addresses.*
  std::vector<std::string> swarm, announce, appendAnnounce, noAnnounce, api, gateway;
  std::vector<std::string> bootstrap;
  bool mdnsEnabled = true;                   // Discovery.MDNS.Enabled
  std::string autoNatServiceMode = "enabled";  // AutoNAT.ServiceMode
  std::vector<std::string> addrFilters;      // Swarm.AddrFilters
  bool relayClientEnabled = false;           // Swarm.RelayClient.Enabled
  bool enableHolePunching = false;           // Swarm.EnableHolePunching
  RelayServiceConfig relayService;           // Swarm.RelayService
  nlohmann::json extra = nlohmann::json::object();  // every other key, kept unchanged

  // The node's defaults with a new RSA identity of `bits` bits.
  static base::Result<Config> defaults(int bits = 2048);
  // Sets the identity from a private key.
  void setIdentity(const p2p::crypto::PrivateKey& key);
  // The private key, checked against the recorded peer id.
  base::Result<p2p::crypto::PrivateKey> identity() const;

  nlohmann::json toJson() const;
  static base::Result<Config> fromJson(const nlohmann::json& doc);
};

}  // namespace ipfs::repo
