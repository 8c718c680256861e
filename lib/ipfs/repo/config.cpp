/*
 * Converts the repository's configuration between its JSON document and the Config struct. Reading
 * moves each known setting out of a working copy, and what is left becomes `extra`; writing lays
 * `extra` back under the known settings. Keys this code does not know thus survive being loaded
 * and saved. A new setting needs a line in both fromJson and toJson, or it is lost on saving.
 */
#include "lib/ipfs/repo/config.h"

namespace ipfs::repo {
using nlohmann::json;

namespace {

// Reads the node at `path` (dot-free list of keys) and removes it from `doc`, so `doc` ends up
// holding only unknown keys.
const json* take(json& doc, std::initializer_list<const char*> path, json& holder) {
  // Keeps the objects passed on the way down, the document first. If a key is missing or a parent
  // is not an object, null is returned and nothing is removed.
  json* node = &doc;
  std::vector<json*> chain;
  for (auto* k : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(k);
    if (it == node->end()) return nullptr;
    chain.push_back(node);
    node = &*it;
  }
  // The value is moved out before the erase destroys its place. The returned pointer refers to
  // `holder`, which the caller must keep while using it.
  holder = std::move(*node);
  chain.back()->erase(*(path.end() - 1));
  // Drop parents left empty.
  for (size_t i = chain.size(); i-- > 1;) {
    // chain[i] was reached by path[i-1], so that is the key to erase from its parent. For
    // Discovery, MDNS, Enabled: an empty MDNS is erased from Discovery at i=2, then an empty
    // Discovery from the document at i=1. The document itself stays.
    if (chain[i]->empty()) chain[i - 1]->erase(*(path.begin() + static_cast<long>(i) - 1));
  }
  return &holder;
}

base::Result<void> readStrings(json& doc, std::initializer_list<const char*> path, std::vector<std::string>& out) {
  json holder;
  const json* v = take(doc, path, holder);
  // A missing or null setting leaves `out` as it was, so the struct's initial value stands. A null
  // has still been taken out and does not reach `extra`.
  if (!v || v->is_null()) return base::ok();
  if (v->is_string()) {  // older documents hold a single address as text
    out = {v->get<std::string>()};
    return base::ok();
  }
  if (!v->is_array()) return base::fail("config: " + std::string(*(path.end() - 1)) + " is not a list");
  out.clear();
  for (auto& e : *v) {
    if (!e.is_string()) return base::fail("config: " + std::string(*(path.end() - 1)) + " holds a non-text entry");
    out.push_back(e.get<std::string>());
  }
  return base::ok();
}

template <typename T>
base::Result<void> readValue(json& doc, std::initializer_list<const char*> path, T& out) {
  json holder;
  const json* v = take(doc, path, holder);
  if (!v || v->is_null()) return base::ok();
  // get<T>() throws on a mismatch, such as text where a number is wanted. The exception becomes an
  // error here and `out` keeps its value.
  try {
    out = v->get<T>();
  } catch (const json::exception&) {
    return base::fail("config: " + std::string(*(path.end() - 1)) + " has the wrong type");
  }
  return base::ok();
}

// Only fills gaps: where both sides have a key, `into` wins unless both values are objects, which
// are merged in turn. With {"Swarm": {"X": 1}} as extra, X joins the existing Swarm object and its
// other entries stay.
void merge(json& into, const json& extra) {
  for (auto& [k, v] : extra.items()) {
    if (into.contains(k) && into[k].is_object() && v.is_object()) merge(into[k], v);
    else if (!into.contains(k)) into[k] = v;
  }
}

}  // namespace

base::Result<Config> Config::defaults(int bits) {
  auto key = p2p::crypto::PrivateKey::generateRsa(bits);
  if (!key) return std::unexpected(key.error());
  Config c;
  c.setIdentity(*key);
  c.swarm = {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"};
  c.bootstrap = {};
  return c;
}

// Sets both fields from one key, which keeps the match that identity() insists on.
void Config::setIdentity(const p2p::crypto::PrivateKey& key) {
  peerId = key.peerId().toBase58();
  privKey = key.marshalBase64();
}

base::Result<p2p::crypto::PrivateKey> Config::identity() const {
  if (privKey.empty()) return base::fail("config: no private key in the identity");
  auto key = p2p::crypto::PrivateKey::unmarshalBase64(privKey);
  if (!key) return std::unexpected(key.error().wrap("config: identity key"));
  // The id is derived again from the private key, so a document in which only one of the two was
  // changed is refused.
  if (key->peerId().toBase58() != peerId) return base::fail("config: the identity's peer id does not match its private key");
  return key;
}

json Config::toJson() const {
  json doc = {
      {"Identity", {{"PeerID", peerId}, {"PrivKey", privKey}}},
      {"Datastore", {{"Spec", datastoreSpec}}},
      {"Addresses",
       {{"Swarm", swarm},
        {"Announce", announce},
        {"AppendAnnounce", appendAnnounce},
        {"NoAnnounce", noAnnounce},
        {"API", api},
        {"Gateway", gateway}}},
      {"Bootstrap", bootstrap},
      {"Discovery", {{"MDNS", {{"Enabled", mdnsEnabled}}}}},
      {"AutoNAT", {{"ServiceMode", autoNatServiceMode}}},
      {"Swarm",
       {{"AddrFilters", addrFilters},
        {"RelayClient", {{"Enabled", relayClientEnabled}}},
        {"EnableHolePunching", enableHolePunching},
        {"RelayService", {{"Enabled", relayService.enabled}}}}},
  };
  auto& rs = doc["Swarm"]["RelayService"];
  auto limit = [&](const char* name, int64_t v) {
    // Zero limits are left out of the document; negative ones are written.
    if (v != 0) rs[name] = v;
  };
  limit("MaxReservations", relayService.maxReservations);
  limit("MaxCircuits", relayService.maxCircuits);
  limit("MaxReservationsPerPeer", relayService.maxReservationsPerPeer);
  limit("MaxReservationsPerIP", relayService.maxReservationsPerIP);
  limit("MaxReservationsPerASN", relayService.maxReservationsPerASN);
  // Comes after the limits, so that a leftover key cannot displace a known value.
  merge(doc, extra);
  return doc;
}

base::Result<Config> Config::fromJson(const json& input) {
  if (!input.is_object()) return base::fail("config: not a JSON object");
  // A copy, because each read below removes what it takes.
  json doc = input;
  Config c;
  // Set before the reads, so a document that does not mention MDNS turns it on.
  c.mdnsEnabled = true;
  base::Result<void> r;
  auto check = [&](base::Result<void> step) {
    // Keeps the first error. The later reads still run, but their errors are dropped and the
    // struct is discarded.
    if (r && !step) r = step;
  };
  check(readValue(doc, {"Identity", "PeerID"}, c.peerId));
  check(readValue(doc, {"Identity", "PrivKey"}, c.privKey));
  {
    json holder;
    // Stored as found, without a check of its shape.
    if (const json* spec = take(doc, {"Datastore", "Spec"}, holder)) c.datastoreSpec = *spec;
  }
  check(readStrings(doc, {"Addresses", "Swarm"}, c.swarm));
  check(readStrings(doc, {"Addresses", "Announce"}, c.announce));
  check(readStrings(doc, {"Addresses", "AppendAnnounce"}, c.appendAnnounce));
  check(readStrings(doc, {"Addresses", "NoAnnounce"}, c.noAnnounce));
  check(readStrings(doc, {"Addresses", "API"}, c.api));
  check(readStrings(doc, {"Addresses", "Gateway"}, c.gateway));
  check(readStrings(doc, {"Bootstrap"}, c.bootstrap));
  check(readValue(doc, {"Discovery", "MDNS", "Enabled"}, c.mdnsEnabled));
  check(readValue(doc, {"AutoNAT", "ServiceMode"}, c.autoNatServiceMode));
  check(readStrings(doc, {"Swarm", "AddrFilters"}, c.addrFilters));
  check(readValue(doc, {"Swarm", "RelayClient", "Enabled"}, c.relayClientEnabled));
  check(readValue(doc, {"Swarm", "EnableHolePunching"}, c.enableHolePunching));
  check(readValue(doc, {"Swarm", "RelayService", "Enabled"}, c.relayService.enabled));
  check(readValue(doc, {"Swarm", "RelayService", "MaxReservations"}, c.relayService.maxReservations));
  check(readValue(doc, {"Swarm", "RelayService", "MaxCircuits"}, c.relayService.maxCircuits));
  check(readValue(doc, {"Swarm", "RelayService", "MaxReservationsPerPeer"}, c.relayService.maxReservationsPerPeer));
  check(readValue(doc, {"Swarm", "RelayService", "MaxReservationsPerIP"}, c.relayService.maxReservationsPerIP));
  check(readValue(doc, {"Swarm", "RelayService", "MaxReservationsPerASN"}, c.relayService.maxReservationsPerASN));
  if (!r) return std::unexpected(r.error());
  // Must follow the last read; until then the copy still holds known settings.
  c.extra = std::move(doc);
  return c;
}

}  // namespace ipfs::repo
