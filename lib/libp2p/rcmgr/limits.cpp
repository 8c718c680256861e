/*
 * Produces the resource limits in stages and converts overrides to and from JSON. A
 * ScalingLimitConfig holds base figures and growth rates, scale() turns it into a concrete
 * LimitConfig for a given amount of memory and descriptors, and PartialLimitConfig::build() lays
 * overrides on top. Named scopes are looked up first and fall back to the default of their kind.
 * The JSON code is driven by tables of member pointers shared by the encoder and the parser, so
 * both use the same keys.
 */
#include "lib/libp2p/rcmgr/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace p2p::rcmgr {

using json = nlohmann::ordered_json;

// The values are positional, one for each field of BaseLimit. A field added there but not here
// would be 0, which means "block all".
BaseLimit BaseLimit::unlimited() {
  return {kUnlimited, kUnlimited, kUnlimited, kUnlimited, kUnlimited, kUnlimited, kUnlimited, kUnlimited};
}

namespace {

// Returns a reference into the configuration, either to the named entry or to the default, so it
// must not outlive that configuration.
const BaseLimit& lookup(const std::map<std::string, BaseLimit>& m, const std::string& key, const BaseLimit& def) {
  auto it = m.find(key);
  return it == m.end() ? def : it->second;
}

}  // namespace

const BaseLimit& LimitConfig::serviceLimit(const std::string& svc) const { return lookup(service, svc, serviceDefault); }
const BaseLimit& LimitConfig::servicePeerLimit(const std::string& svc) const {
  return lookup(servicePeer, svc, servicePeerDefault);
}
const BaseLimit& LimitConfig::protocolLimit(const std::string& proto) const {
  return lookup(protocol, proto, protocolDefault);
}
const BaseLimit& LimitConfig::protocolPeerLimit(const std::string& proto) const {
  return lookup(protocolPeer, proto, protocolPeerDefault);
}
const BaseLimit& LimitConfig::peerLimit(const std::string& p) const { return lookup(peer, p, peerDefault); }

// The named maps stay empty, so every lookup falls back to an unlimited default; `address` is
// already unlimited by its initialiser.
LimitConfig infiniteLimits() {
  const BaseLimit u = BaseLimit::unlimited();
  LimitConfig c;
  c.system = c.transient = c.serviceDefault = c.servicePeerDefault = u;
  c.protocolDefault = c.protocolPeerDefault = c.peerDefault = c.conn = c.stream = u;
  return c;
}

namespace {

// Adds `inc` for each 1024 MiB, in proportion: base 128, increase 128 and 512 MiB give 128 + 64 =
// 192. The product is taken in 128 bits so that it cannot overflow, and the sum is capped at
// kUnlimited. An unlimited base stays unlimited.
int64_t grow(int64_t base, int64_t inc, int64_t mib) {
  if (base == kUnlimited) return kUnlimited;
  __int128 v = static_cast<__int128>(base) + (static_cast<__int128>(inc) * mib) / 1024;
  return v > kUnlimited ? kUnlimited : static_cast<int64_t>(v);
}

BaseLimit scaleOne(const ScaledLimit& s, int64_t memory, int64_t numFD) {
  // Whole MiB above the first 128, rounded down; at or below 128 MiB the base figures apply
  // unchanged.
  const int64_t mib = memory > (int64_t{128} << 20) ? (memory - (int64_t{128} << 20)) >> 20 : 0;
  const BaseLimit& b = s.base;
  const BaseLimitIncrease& i = s.increase;
  BaseLimit l;
  l.streams = grow(b.streams, i.streams, mib);
  l.streamsInbound = grow(b.streamsInbound, i.streamsInbound, mib);
  l.streamsOutbound = grow(b.streamsOutbound, i.streamsOutbound, mib);
  l.conns = grow(b.conns, i.conns, mib);
  l.connsInbound = grow(b.connsInbound, i.connsInbound, mib);
  l.connsOutbound = grow(b.connsOutbound, i.connsOutbound, mib);
  l.memory = grow(b.memory, i.memory, mib);
  l.fd = b.fd;
  // Descriptors follow numFD and not memory, and the base is a floor: with a fraction of 0.25 and
  // base 64, 512 descriptors give 128, while 100 leave 64. With numFD 0 the base stays.
  if (i.fdFraction > 0 && numFD > 0) l.fd = std::max<int64_t>(b.fd, static_cast<int64_t>(i.fdFraction * numFD));
  return l;
}

}  // namespace

// Scales each scope on its own against the same totals, so the results are ceilings and not shares
// that add up. There are no named peers to scale, so `peer` stays empty, and `address` keeps its
// unlimited initial value.
LimitConfig ScalingLimitConfig::scale(int64_t memory, int64_t numFD) const {
  LimitConfig c;
  c.system = scaleOne(system, memory, numFD);
  c.transient = scaleOne(transient, memory, numFD);
  c.serviceDefault = scaleOne(serviceDefault, memory, numFD);
  c.servicePeerDefault = scaleOne(servicePeerDefault, memory, numFD);
  c.protocolDefault = scaleOne(protocolDefault, memory, numFD);
  c.protocolPeerDefault = scaleOne(protocolPeerDefault, memory, numFD);
  c.peerDefault = scaleOne(peerDefault, memory, numFD);
  c.conn = scaleOne(conn, memory, numFD);
  c.stream = scaleOne(stream, memory, numFD);
  for (const auto& [k, v] : service) c.service[k] = scaleOne(v, memory, numFD);
  for (const auto& [k, v] : servicePeer) c.servicePeer[k] = scaleOne(v, memory, numFD);
  for (const auto& [k, v] : protocol) c.protocol[k] = scaleOne(v, memory, numFD);
  for (const auto& [k, v] : protocolPeer) c.protocolPeer[k] = scaleOne(v, memory, numFD);
  return c;
}

LimitConfig ScalingLimitConfig::autoScale() const {
  int64_t pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  // A machine with 16 GiB gives 2 GiB here, which is 1920 MiB above the threshold; the system
  // scope's 128 connections then become 128 + 240 = 368. If sysconf() fails, the 0 is raised to
  // 128 MiB below, which yields the base figures.
  int64_t memory = pages > 0 && pageSize > 0 ? pages * pageSize / 8 : 0;
  memory = std::max<int64_t>(memory, int64_t{128} << 20);
  int64_t numFD = 0;
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // Uses the soft limit: 1024 descriptors give 512. An infinite limit is replaced by 1048576,
    // and if getrlimit() fails, numFD stays 0 and scaling keeps the base descriptor figures.
    numFD = rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<int64_t>(rl.rlim_cur) / 2;
  }
  return scale(memory, numFD);
}

namespace {

// Streams-only limit (services and protocols have no connections or descriptors of their own).
ScaledLimit streamsLimit(int64_t in, int64_t out, int64_t all, int64_t mem, int64_t incIn, int64_t incOut,
                         int64_t incAll, int64_t incMem) {
  // Connection and descriptor figures stay 0 in both base and increase, so they are still 0 after
  // scaling. The arguments are the four base figures followed by the four increases, each group in
  // the order inbound, outbound, total, memory.
  ScaledLimit s;
  s.base.streamsInbound = in;
  s.base.streamsOutbound = out;
  s.base.streams = all;
  s.base.memory = mem;
  s.increase.streamsInbound = incIn;
  s.increase.streamsOutbound = incOut;
  s.increase.streams = incAll;
  s.increase.memory = incMem;
  return s;
}

constexpr int64_t MiB = int64_t{1} << 20;

}  // namespace

ScalingLimitConfig defaultLimits() {
  ScalingLimitConfig c;
  // The total is its own bound and can be lower than the two directions together: here 1024
  // inbound and 2048 outbound share a total of 2048.
  c.system.base = {.streams = 128 * 16, .streamsInbound = 64 * 16, .streamsOutbound = 128 * 16, .conns = 128,
                   .connsInbound = 64, .connsOutbound = 128, .fd = 256, .memory = 128 * MiB};
  c.system.increase = {.streams = 128 * 16, .streamsInbound = 64 * 16, .streamsOutbound = 128 * 16, .conns = 128,
                       .connsInbound = 64, .connsOutbound = 128, .memory = 1024 * MiB, .fdFraction = 1};
  c.transient.base = {.streams = 256, .streamsInbound = 128, .streamsOutbound = 256, .conns = 64, .connsInbound = 32,
                      .connsOutbound = 64, .fd = 64, .memory = 32 * MiB};
  c.transient.increase = {.streams = 256, .streamsInbound = 128, .streamsOutbound = 256, .conns = 32,
                          .connsInbound = 16, .connsOutbound = 32, .memory = 128 * MiB, .fdFraction = 0.25};
  c.serviceDefault = streamsLimit(1024, 4096, 4096, 64 * MiB, 512, 2048, 2048, 128 * MiB);
  c.servicePeerDefault = streamsLimit(128, 256, 256, 16 * MiB, 4, 8, 8, 4 * MiB);
  c.protocolDefault = streamsLimit(512, 2048, 2048, 64 * MiB, 256, 512, 512, 164 * MiB);
  c.protocolPeerDefault = streamsLimit(64, 128, 256, 16 * MiB, 4, 8, 16, 4 * MiB);
  c.peerDefault.base = {.streams = 512, .streamsInbound = 256, .streamsOutbound = 512, .conns = 8, .connsInbound = 8,
                        .connsOutbound = 8, .fd = 4, .memory = 64 * MiB};
  // Connections for each peer have no increase and stay at 8 on any machine. The descriptor
  // fraction overtakes the base of 4 only from 320 descriptors up: 320 / 64 = 5.
  c.peerDefault.increase = {.streams = 256, .streamsInbound = 128, .streamsOutbound = 256, .memory = 128 * MiB,
                            .fdFraction = 1.0 / 64};
  // Neither this scope nor `stream` below has an increase, so both stay the same whatever the
  // machine.
  c.conn.base = {.streams = 256, .streamsInbound = 256, .streamsOutbound = 256, .conns = 1, .connsInbound = 1,
                 .connsOutbound = 1, .fd = 1, .memory = 32 * MiB};
  // One stream in either direction: the total of 1 rules out one of each.
  c.stream.base = {.streams = 1, .streamsInbound = 1, .streamsOutbound = 1, .memory = 16 * MiB};
  return c;
}

void addDefaultServiceLimits(ScalingLimitConfig& c) {
  // Gives a service and each of its protocols the same limits, overall and for one peer. Entries
  // already present under those names are replaced.
  auto add = [&](const std::string& svc, const std::vector<std::string>& protos, ScaledLimit svcLimit,
                 ScaledLimit peerLimit) {
    c.service[svc] = svcLimit;
    c.servicePeer[svc] = peerLimit;
    for (const auto& p : protos) {
      c.protocol[p] = svcLimit;
      c.protocolPeer[p] = peerLimit;
    }
  };
  add("libp2p.identify", {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0"}, streamsLimit(64, 64, 128, 4 * MiB, 64, 64, 128, 4 * MiB),
      streamsLimit(16, 16, 32, 1 * MiB, 0, 0, 0, 0));
  // A single peer may hold 2 inbound or 3 outbound ping streams, but at most 4 together. The zero
  // increases keep this fixed on larger machines.
  add("libp2p.ping", {"/ipfs/ping/1.0.0"}, streamsLimit(64, 64, 64, 4 * MiB, 64, 64, 64, 4 * MiB),
      streamsLimit(2, 3, 4, 32 * 1024, 0, 0, 0, 0));
  add("libp2p.autonat", {"/libp2p/autonat/1.0.0"}, streamsLimit(64, 64, 64, 4 * MiB, 4, 4, 4, 2 * MiB),
      streamsLimit(2, 2, 2, 1 * MiB, 0, 0, 0, 0));
  add("libp2p.holepunch", {"/libp2p/dcutr"}, streamsLimit(32, 32, 64, 4 * MiB, 8, 8, 16, 4 * MiB),
      streamsLimit(2, 2, 2, 1 * MiB, 0, 0, 0, 0));
  add("libp2p.relay/v2", {"/libp2p/circuit/relay/0.2.0/hop"}, streamsLimit(256, 256, 256, 16 * MiB, 128, 128, 128, 4 * MiB),
      streamsLimit(64, 64, 64, 1 * MiB, 0, 0, 0, 0));
  // The stop protocol gets protocol limits only; it is not listed under the relay service,
  // although its figures match the hop ones.
  c.protocol["/libp2p/circuit/relay/0.2.0/stop"] = streamsLimit(256, 256, 256, 16 * MiB, 128, 128, 128, 4 * MiB);
  c.protocolPeer["/libp2p/circuit/relay/0.2.0/stop"] = streamsLimit(64, 64, 64, 1 * MiB, 0, 0, 0, 0);
}

// `value` counts only for Kind::Value. The return after the switch is reached only by a kind
// outside the enumeration.
int64_t LimitValue::resolve(int64_t fallback) const {
  switch (kind) {
    case Kind::Default: return fallback;
    case Kind::Unlimited: return kUnlimited;
    case Kind::BlockAll: return kBlockAll;
    case Kind::Value: return value;
  }
  return fallback;
}

ResourceLimits ResourceLimits::allUnlimited() {
  ResourceLimits r;
  for (LimitValue* v : {&r.streams, &r.streamsInbound, &r.streamsOutbound, &r.conns, &r.connsInbound, &r.connsOutbound,
                        &r.fd, &r.memory}) {
    *v = LimitValue::unlimited();
  }
  return r;
}

// The order must follow the fields of BaseLimit: all of them are int64_t, so a swapped pair would
// compile and limit the wrong resource.
BaseLimit ResourceLimits::build(const BaseLimit& d) const {
  return {streams.resolve(d.streams),   streamsInbound.resolve(d.streamsInbound),
          streamsOutbound.resolve(d.streamsOutbound), conns.resolve(d.conns),
          connsInbound.resolve(d.connsInbound),       connsOutbound.resolve(d.connsOutbound),
          fd.resolve(d.fd),             memory.resolve(d.memory)};
}

bool ResourceLimits::isDefault() const { return *this == ResourceLimits{}; }

PartialLimitConfig PartialLimitConfig::allUnlimited() {
  PartialLimitConfig p;
  const ResourceLimits u = ResourceLimits::allUnlimited();
  p.system = p.transient = p.serviceDefault = p.servicePeerDefault = p.protocolDefault = u;
  p.protocolPeerDefault = p.peerDefault = p.conn = p.stream = u;
  // Named scopes override their default scope, so the built-in services' own finite limits would
  // survive an override of the defaults alone: every named scope is listed as unlimited too.
  ScalingLimitConfig named = defaultLimits();
  // defaultLimits() fills no named entries, so this call supplies the names. Only the keys are
  // used below; the figures are dropped.
  addDefaultServiceLimits(named);
  for (const auto& [k, v] : named.service) p.service[k] = u;
  for (const auto& [k, v] : named.servicePeer) p.servicePeer[k] = u;
  for (const auto& [k, v] : named.protocol) p.protocol[k] = u;
  for (const auto& [k, v] : named.protocolPeer) p.protocolPeer[k] = u;
  return p;
}

namespace {

// An absent scope keeps its default whole; in a present one, each figure still falls back
// separately.
BaseLimit apply(const std::optional<ResourceLimits>& o, const BaseLimit& d) { return o ? o->build(d) : d; }

// A name that already has a limit starts from that entry, and any other name starts from `def`.
// Overriding only the memory of an existing service therefore leaves its own stream figures in
// place.
void applyNamed(const std::map<std::string, ResourceLimits>& o, std::map<std::string, BaseLimit>& target,
                const BaseLimit& def) {
  for (const auto& [k, v] : o) {
    auto it = target.find(k);
    target[k] = v.build(it == target.end() ? def : it->second);
  }
}

}  // namespace

LimitConfig PartialLimitConfig::build(const LimitConfig& d) const {
  // Starting from a copy keeps what no override touches, including `address`, which an override
  // document cannot set.
  LimitConfig c = d;
  c.system = apply(system, d.system);
  c.transient = apply(transient, d.transient);
  c.serviceDefault = apply(serviceDefault, d.serviceDefault);
  c.servicePeerDefault = apply(servicePeerDefault, d.servicePeerDefault);
  c.protocolDefault = apply(protocolDefault, d.protocolDefault);
  c.protocolPeerDefault = apply(protocolPeerDefault, d.protocolPeerDefault);
  c.peerDefault = apply(peerDefault, d.peerDefault);
  c.conn = apply(conn, d.conn);
  c.stream = apply(stream, d.stream);
  // The named scopes come after the defaults and read them from `c`, not `d`. If ServiceDefault is
  // overridden to 10 streams, a new service that sets only its memory also gets 10 streams.
  applyNamed(service, c.service, c.serviceDefault);
  applyNamed(servicePeer, c.servicePeer, c.servicePeerDefault);
  applyNamed(protocol, c.protocol, c.protocolDefault);
  applyNamed(protocolPeer, c.protocolPeer, c.protocolPeerDefault);
  applyNamed(peer, c.peer, c.peerDefault);
  return c;
}

namespace {

// Ties a JSON key to the figure it stands for, so that the encoder and the parser can both loop
// over one table.
struct Field {
  const char* key;
  LimitValue ResourceLimits::*member;
  bool wide;  // 64-bit figure, written as a decimal string
};

// ordered_json keeps insertion order, so this is also the order of the figures in the written
// text. A new figure must be added here to be read or written.
const Field kFields[] = {
    {"Streams", &ResourceLimits::streams, false},
    {"StreamsInbound", &ResourceLimits::streamsInbound, false},
    {"StreamsOutbound", &ResourceLimits::streamsOutbound, false},
    {"Conns", &ResourceLimits::conns, false},
    {"ConnsInbound", &ResourceLimits::connsInbound, false},
    {"ConnsOutbound", &ResourceLimits::connsOutbound, false},
    {"FD", &ResourceLimits::fd, false},
    {"Memory", &ResourceLimits::memory, true},
};

// Default figures are omitted, so a scope with nothing set becomes an empty object, which
// decodeLimits() reads back as all default.
json encodeLimits(const ResourceLimits& r) {
  json o = json::object();
  for (const auto& f : kFields) {
    const LimitValue& v = r.*f.member;
    switch (v.kind) {
      case LimitValue::Kind::Default: break;
      case LimitValue::Kind::Unlimited: o[f.key] = "unlimited"; break;
      case LimitValue::Kind::BlockAll: o[f.key] = "blockAll"; break;
      case LimitValue::Kind::Value:
        if (f.wide) {
          o[f.key] = std::to_string(v.value);
        } else {
          o[f.key] = v.value;
        }
        break;
    }
  }
  return o;
}

// Accepts figures both as JSON numbers and as decimal strings, whichever field they are for, so
// "64" works for Streams as well as for Memory. The strings "default" and JSON null both mean that
// the figure is not overridden.
base::Result<LimitValue> decodeValue(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "unlimited") return LimitValue::unlimited();
    if (s == "blockAll") return LimitValue::blockAll();
    if (s == "default") return LimitValue{};
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::fail("not a limit: \"" + s + "\"");
    }
    return LimitValue::of(std::stoll(s));
  }
  // The parser stores non-negative integers as unsigned. This test must come before
  // is_number_integer(), which is true for them too; what reaches that later test is a signed
  // value.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // A number equal to kUnlimited still passes and has the same effect as "unlimited"; anything
    // larger would not fit in int64_t.
    if (u > static_cast<uint64_t>(kUnlimited)) return base::fail("limit out of range");
    return LimitValue::of(static_cast<int64_t>(u));
  }
  if (v.is_number_integer()) return base::fail("negative limit");
  if (v.is_null()) return LimitValue{};
  return base::fail("not a limit: " + v.dump());
}

// Looks up only the keys in kFields, so unknown keys pass unnoticed. The first bad figure ends the
// scope with an error that carries its path, such as "System.Conns".
base::Result<ResourceLimits> decodeLimits(const json& o, const std::string& scope) {
  if (!o.is_object()) return base::fail(scope + ": not an object");
  ResourceLimits r;
  for (const auto& f : kFields) {
    auto it = o.find(f.key);
    if (it == o.end()) continue;
    auto v = decodeValue(*it);
    if (!v) return std::unexpected(v.error().wrap(scope + "." + f.key));
    r.*f.member = *v;
  }
  return r;
}

// A scope that occurs once and may be absent from the document.
struct Single {
  const char* key;
  std::optional<ResourceLimits> PartialLimitConfig::*member;
};
// A family of scopes, keyed by service, protocol or peer name.
struct Named {
  const char* key;
  std::map<std::string, ResourceLimits> PartialLimitConfig::*member;
};

// These keys and those in kNamed are the top level of the document. A scope missing from both
// tables would be dropped on writing and ignored on reading.
const Single kSingles[] = {
    {"System", &PartialLimitConfig::system},
    {"Transient", &PartialLimitConfig::transient},
    {"ServiceDefault", &PartialLimitConfig::serviceDefault},
    {"ServicePeerDefault", &PartialLimitConfig::servicePeerDefault},
    {"ProtocolDefault", &PartialLimitConfig::protocolDefault},
    {"ProtocolPeerDefault", &PartialLimitConfig::protocolPeerDefault},
    {"PeerDefault", &PartialLimitConfig::peerDefault},
    {"Conn", &PartialLimitConfig::conn},
    {"Stream", &PartialLimitConfig::stream},
};
const Named kNamed[] = {
    {"Service", &PartialLimitConfig::service},
    {"ServicePeer", &PartialLimitConfig::servicePeer},
    {"Protocol", &PartialLimitConfig::protocol},
    {"ProtocolPeer", &PartialLimitConfig::protocolPeer},
    {"Peer", &PartialLimitConfig::peer},
};

}  // namespace

std::string encodeOverrides(const PartialLimitConfig& cfg) {
  json doc = json::object();
  for (const auto& s : kSingles) {
    const auto& v = cfg.*s.member;
    // A scope that is present but all default changes nothing in build(), so it is left out;
    // reading the text back gives an absent scope instead.
    if (v && !v->isDefault()) doc[s.key] = encodeLimits(*v);
  }
  for (const auto& n : kNamed) {
    const auto& m = cfg.*n.member;
    if (m.empty()) continue;
    json o = json::object();
    // Unlike the single scopes, a named scope with only default figures is kept as an empty
    // object, so its name survives a round trip.
    for (const auto& [k, v] : m) o[k] = encodeLimits(v);
    doc[n.key] = o;
  }
  return doc.dump(2);
}

base::Result<PartialLimitConfig> parseOverrides(std::string_view text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line turns into an error.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::fail("resource limit overrides: invalid JSON");
  if (!doc.is_object()) return base::fail("resource limit overrides: not a JSON object");
  PartialLimitConfig cfg;
  for (const auto& s : kSingles) {
    auto it = doc.find(s.key);
    // A scope set to null counts as absent, the same as a null figure.
    if (it == doc.end() || it->is_null()) continue;
    auto r = decodeLimits(*it, s.key);
    if (!r) return std::unexpected(r.error().wrap("resource limit overrides"));
    cfg.*s.member = *r;
  }
  for (const auto& n : kNamed) {
    auto it = doc.find(n.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_object()) return base::fail(std::string("resource limit overrides: ") + n.key + ": not an object");
    for (const auto& [k, v] : it->items()) {
      // The name goes into the error path, for example "Service[libp2p.ping].Streams".
      auto r = decodeLimits(v, std::string(n.key) + "[" + k + "]");
      if (!r) return std::unexpected(r.error().wrap("resource limit overrides"));
      (cfg.*n.member)[k] = *r;
    }
  }
  return cfg;
}

base::Result<PartialLimitConfig> readOverrideFile(const std::filesystem::path& dir) {
  const auto path = dir / kOverrideFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file known to be missing counts as an empty document. One that exists but cannot be
    // opened, or whose existence cannot be checked, is an error, so overrides are not dropped
    // silently.
    if (!std::filesystem::exists(path, ec) && !ec) return PartialLimitConfig{};
    return base::fail("cannot read " + path.string());
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // A file that exists but is empty fails here as invalid JSON; a document without overrides must
  // at least be "{}".
  return parseOverrides(ss.str());
}

}  // namespace p2p::rcmgr
