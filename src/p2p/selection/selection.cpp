/*
 * Chooses the peers that hold an object's metadata, data shards and parity shards. SelectPeers
 * starts from a directory of agent metrics (the node's own on a super node, otherwise one fetched
 * from a lookup server), filters it, ranks each kind with selectBestPeers and hands the result to
 * EnsureEnoughPeersAndAssignThem. When the lookup fails or yields too few peers it turns to
 * LegacySelectPeers, which publishes a storage request, waits until its cut-off time and sends the
 * answers through the same ranking and assignment. Clock, tables, network and configuration are
 * reached through SelectorOptions, so each can be replaced.
 */
#include "src/p2p/selection/selection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <shared_mutex>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "src/config/state.h"
#include "src/metrics/snapshot/snapshot.h"
#include "src/metrics/timing.h"
#include "src/p2p/directory.h"
#include "src/p2p/rpc.h"
#include "src/p2p/service.h"
#include "src/p2p/storage/instruments.h"

namespace tolm::p2p::selection {
namespace {

base::Logger& log() {
  static base::Logger& l = base::logger("agent:p2p");
  return l;
}

void countStep(std::string_view label) { storage::CounterInc("peer_selection_call_count", {std::string(label)}); }
void observe(std::string_view label, double value) {
  storage::SummaryObserve("selected_peers_data_type_summary", {std::string(label)}, value);
}

bool hasSpeedTest(const StorageRequestResponse& a) {
  return a.TolmAgentMetrics && a.TolmAgentMetrics->has_host_system_metrics() &&
         a.TolmAgentMetrics->host_system_metrics().has_latest_speed_test_result();
}
// Call this only after hasSpeedTest() returned true: the metrics pointer is dereferenced
// unchecked.
double downloadSpeed(const StorageRequestResponse& a) {
  return a.TolmAgentMetrics->host_system_metrics().latest_speed_test_result().download_speed();
}
// An answer without metrics counts as an empty queue, so on this criterion alone it sorts ahead of
// a peer that reports pending work.
int64_t pinQueue(const StorageRequestResponse& a) {
  return a.TolmAgentMetrics ? a.TolmAgentMetrics->application_metrics().num_cid_to_pin_queue() : 0;
}

base::Result<double> parseFloat(const std::string& text) {
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise be
  // taken for this call's.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be the number. strtod skips leading white space and stops at the first
  // foreign character, so " 1.5" and "1.5x" are refused here, as is the empty text.
  if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return base::fail(base::sprintf("strconv.ParseFloat: parsing %q: invalid syntax", text));
  }
  if (errno == ERANGE) return base::fail(base::sprintf("strconv.ParseFloat: parsing %q: value out of range", text));
  return v;
}

std::optional<uint64_t> number(std::string_view s) {
  // Nineteen digits is the most that can't overflow: 9999999999999999999 is below 2^64, while some
  // 20-digit numbers are not. Leading zeros are accepted here; parseSemVer refuses them itself.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  // The result has at least one element. Empty fields are kept, so "1..2" gives "1", "" and "2",
  // and parseSemVer can refuse the empty one.
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string secondsText(base::WallTime from, base::WallTime to) {
  return base::sprintf("%.2f", std::chrono::duration<double>(to - from).count());
}

}  // namespace

int64_t adjustedObjectSize(int64_t size, bool skipAdjustment) {
  if (skipAdjustment) return size;
  // Multiplying first keeps the rounding loss below one byte, and the cast keeps the division
  // signed. The product must fit, so `size` has to stay within half the int64_t range.
  return size * 2 / int64_t(kMinTolmPeers);
}

std::optional<SemVer> parseSemVer(std::string_view text) {
  // Accepts one to three numeric parts with an optional v, pre-release and build text.
  // "v1.2-rc.1+5" gives major 1, minor 2 and the pre-release identifiers "rc" and "1"; the patch
  // field keeps its default. The build text must not be empty but is otherwise ignored.
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build text is cut off before the search for a dash, since it may hold one itself: "1.0.0+a-b"
  // has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    if (build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.preRelease = splitOn(text.substr(dash + 1), '.');
    for (const auto& id : v.preRelease) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      }
      // A purely numeric identifier may not start with a zero: "01" is refused, while "0" and "0a"
      // pass.
      if (id.size() > 1 && id[0] == '0' && number(id)) return std::nullopt;
    }
  }
  // The pre-release was cut off at the first dash, so its dots don't count as parts of the core.
  // An empty core arrives as one empty part, which number() refuses.
  auto parts = splitOn(core, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); i++) {
    auto n = number(parts[i]);
    if (!n || (parts[i].size() > 1 && parts[i][0] == '0')) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int compareSemVer(const SemVer& a, const SemVer& b) {
  // Three-way comparison: the sign of the result gives the order, and a difference in an earlier
  // field hides all later ones.
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.preRelease.empty() || b.preRelease.empty()) {
    if (a.preRelease.empty() && b.preRelease.empty()) return 0;
    return a.preRelease.empty() ? 1 : -1;  // a release sorts after its pre-releases
  }
  for (size_t i = 0; i < std::min(a.preRelease.size(), b.preRelease.size()); i++) {
    // Two numeric identifiers compare by value, so rc.2 comes before rc.11, which a text
    // comparison would reverse. A digit string longer than 19 characters isn't a number here and
    // compares as text.
    auto na = number(a.preRelease[i]), nb = number(b.preRelease[i]);
    if (na && nb) {
      if (int c = cmp(*na, *nb)) return c;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (a.preRelease[i] != b.preRelease[i]) {
      return a.preRelease[i] < b.preRelease[i] ? -1 : 1;
    }
  }
  // With all shared identifiers equal the shorter list comes first: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return cmp(a.preRelease.size(), b.preRelease.size());
}

base::Result<double> measureDistance(const TolmAgentHostSystemMetrics& own, const TolmAgentHostSystemMetrics& peer) {
  // Coordinates are text in the metrics, and the first that doesn't parse ends the call.
  // SelectPeers looks only at success, not at the distance, so this works as a check of the
  // coordinates. If the node's own don't parse, no candidate passes.
  auto lat1 = parseFloat(own.latest_speed_test_result().client_latitude());
  if (!lat1) return std::unexpected(lat1.error());
  auto lon1 = parseFloat(own.latest_speed_test_result().client_longitude());
  if (!lon1) return std::unexpected(lon1.error());
  auto lat2 = parseFloat(peer.latest_speed_test_result().client_latitude());
  if (!lat2) return std::unexpected(lat2.error());
  auto lon2 = parseFloat(peer.latest_speed_test_result().client_longitude());
  if (!lon2) return std::unexpected(lon2.error());
  const double rad = std::numbers::pi / 180;
  const double phi1 = *lat1 * rad, phi2 = *lat2 * rad, l1 = *lon1 * rad, l2 = *lon2 * rad;
  // The haversine formula, with `a` between 0 for the same point and 1 for opposite points; angles
  // must be in radians. The factor before asin stands where the formula has twice the sphere's
  // radius, so it sets the unit of the result.
  const double a = std::pow(std::sin((phi2 - phi1) / 2), 2) + std::cos(phi1) * std::cos(phi2) * std::pow(std::sin((l2 - l1) / 2), 2);
  return 12742 * std::asin(std::sqrt(a));
}

base::Result<std::string> chooseFreshestAdvServer(const std::map<std::string, DHTLookupServiceAdvertisement>& ads,
                                                  base::WallTime now) {
  std::optional<std::string> best;
  double bestAge = 0;
  for (const auto& [id, ad] : ads) {
    const double age = std::chrono::duration<double>(now - ad.Timestamp).count();
    // `!best` admits the first entry, whose age would otherwise have to beat the initial 0. The
    // strict comparison keeps the earlier id in map order when ages are equal. Ages are compared
    // only with each other, not with a limit.
    if (!best || age < bestAge) {
      best = id;
      bestAge = age;
    }
  }
  if (!best) return base::fail("no fresh DHT server advertisement should never happen");
  log().debug("chooseFreshestAdvServer found freshestValue:", bestAge, " peer:", *best);
  return *best;
}

AnswerMap selectPeersUsingMinimumVersion(const AnswerMap& candidates) {
  // kMinimumAgentVersion must be a version that parses, because the result is dereferenced
  // unchecked.
  static const SemVer minimum = *parseSemVer(kMinimumAgentVersion);
  AnswerMap out;
  for (const auto& [key, a] : candidates) {
    if (!a.TolmAgentMetrics || !a.TolmAgentMetrics->has_application_metrics()) {
      log().debugf("Storage request for peer: %s did not contain TolmAgentMetrics field, discarding response", key);
      continue;
    }
    const std::string& version = a.TolmAgentMetrics->application_metrics().version();
    auto v = parseSemVer(version);
    // A version that can't be parsed is treated like one that is too old. A pre-release of the
    // minimum version is refused as well, since it sorts below the release.
    if (!v || compareSemVer(*v, minimum) < 0) {
      log().errorf("Responding peer %s version is not supported : %s version", key, version);
      continue;
    }
    out.emplace(key, a);
  }
  return out;
}

AnswerMap selectPeersUsingDownloadSpeed(const TolmAgentHostSystemMetrics& own, const AnswerMap& candidates) {
  // Two passes: first the peers well up to the median, then slower ones that can still take their
  // share of the own upload speed. With speeds 10, 20, 100 and 200 the median is 60 and threshold1
  // is 42, which keeps 100 and 200. An own upload speed of 30 makes threshold2 30 / 2 = 15, so 20
  // joins and 10 stays out.
  AnswerMap withSpeed;
  std::vector<double> speeds;
  for (const auto& [key, a] : candidates) {
    if (!hasSpeedTest(a)) {
      log().debugf("Storage request for peer: %s did not contain TolmAgentMetrics field, discarding response", key);
      continue;
    }
    withSpeed.emplace(key, a);
    speeds.push_back(downloadSpeed(a));
  }
  AnswerMap out;
  if (speeds.empty()) return out;
  std::sort(speeds.begin(), speeds.end());
  const size_t n = speeds.size();
  // The list must be sorted and not empty here: an even count averages the two middle values, and
  // n / 2 - 1 would wrap for n = 0.
  const double median = n % 2 == 1 ? speeds[n / 2] : (speeds[n / 2 - 1] + speeds[n / 2]) / 2;
  const double threshold1 = median - 0.3 * median;
  log().infof("Responding peer download speed median: %vMbps, download speed lower threshold1: %vMbps", median, threshold1);
  for (const auto& [key, a] : withSpeed) {
    if (downloadSpeed(a) > threshold1) {
      log().debugf("Responding peer %s download speed higher than threshold1: (%vMbps > %vMbps -- Selecting peer", key,
                   downloadSpeed(a), threshold1);
      out.emplace(key, a);
    }
  }
  // Reached when all speeds are 0: the threshold is then 0 and nobody exceeds it. Returning here
  // also avoids dividing by a size of zero.
  if (out.empty()) return out;
  // Computed once, from the first pass alone, so peers added in the second pass don't lower the
  // threshold for those after them.
  const double threshold2 = own.latest_speed_test_result().upload_speed() / double(out.size());
  log().infof("Download speed lower threshold2: %vMbps", threshold2);
  for (const auto& [key, a] : withSpeed) {
    if (out.contains(key)) continue;
    if (downloadSpeed(a) > threshold2) {
      log().debugf("Responding peer %s download speed higher than threshold2: (%vMbps > %vMbps -- Selecting peer", key,
                   downloadSpeed(a), threshold2);
      out.emplace(key, a);
    }
  }
  return out;
}

AnswerMap selectPeersUsingRTT(const AnswerMap& candidates, const std::vector<CtrlPlanePeerInfo>& peers,
                              std::chrono::nanoseconds maxLatency) {
  // Starts from all candidates and only removes: a candidate without a control-plane connection
  // has no measured latency and stays.
  AnswerMap out = candidates;
  for (const auto& p : peers) {
    if (!out.contains(p.peerId)) continue;
    for (const auto& c : p.connections) {
      // One connection above the limit drops the peer, however fast its others are; a latency
      // equal to the limit passes.
      if (c.latency > maxLatency) {
        log().errorf("Peer %s has RTT: %v which is above maxLatencyThreshold: %s, discarding peer for selection", p.peerId,
                     c.latency, maxLatency);
        out.erase(p.peerId);
        break;
      }
      log().debugf("Peer %s has RTT: %v which is below maxLatencyThreshold: %s, peer can continue selection", p.peerId,
                   c.latency, maxLatency);
    }
  }
  return out;
}

std::vector<StorageRequestResponse> selectBestPeers(const TolmAgentHostSystemMetrics& own, const AnswerMap& candidates,
                                                    bool tolmKind, const std::vector<CtrlPlanePeerInfo>& peers,
                                                    std::chrono::nanoseconds maxLatency) {
  if (candidates.empty()) return {};
  AnswerMap kept;
  // Peers of the tolm kind need only a supported version. Speed and latency don't exclude them,
  // though speed still counts in the sort below.
  if (tolmKind) {
    kept = selectPeersUsingMinimumVersion(candidates);
    log().infof("bypassPreselection is set to true, bypassing peer selection for supplied storageRequestResponseMap");
  } else {
    // The version filter runs innermost, so unsupported peers don't shift the median that the
    // speed filter computes.
    kept = selectPeersUsingRTT(selectPeersUsingDownloadSpeed(own, selectPeersUsingMinimumVersion(candidates)), peers, maxLatency);
  }
  std::vector<StorageRequestResponse> list;
  for (auto& [key, a] : kept) {
    log().debugf("Selecting peer peerID %s", key);
    list.push_back(std::move(a));
  }
  // Sorting serves only to decide who is cut. A list that already fits is returned in key order,
  // so callers must not take the first element for the fastest peer.
  if (list.size() <= kPeersKeptPerKind) return list;
  // Faster peers come first, and equal speeds go to the shorter pin queue: of two at 100 Mbps with
  // queues of 5 and 2, the second leads. The stable sort leaves full ties in key order, which
  // makes the result repeatable.
  std::stable_sort(list.begin(), list.end(), [](const StorageRequestResponse& x, const StorageRequestResponse& y) {
    const bool sx = hasSpeedTest(x), sy = hasSpeedTest(y);
    if (sx != sy) return sx;  // answers without a speed-test result go last
    // `sx` is tested first because downloadSpeed() may not be called without a result; at this
    // point sx equals sy, so it covers both answers.
    if (sx && downloadSpeed(x) != downloadSpeed(y)) return downloadSpeed(x) > downloadSpeed(y);
    return pinQueue(x) < pinQueue(y);
  });
  list.resize(kPeersKeptPerKind);
  return list;
}

base::Result<FinalPeersStruct> EnsureEnoughPeersAndAssignThem(const RankedPeers& peers,
                                                              const storage::SuperNodeCheck& isSuperNode) {
  // Static, because listOf returns a reference and needs something that outlives the call when a
  // kind is absent from the map.
  static const std::vector<StorageRequestResponse> none;
  auto listOf = [&](std::string_view kind) -> const std::vector<StorageRequestResponse>& {
    auto it = peers.find(std::string(kind));
    return it == peers.end() ? none : it->second;
  };
  const auto& tolm = listOf(storage::kTolmKind);
  if (tolm.size() < kMinTolmPeers) {
    log().errorf("not enough Tolm peers (min: %v), got: %v", kMinTolmPeers, tolm.size());
    return std::unexpected(ErrNotEnoughPeers);
  }
  FinalPeersStruct out;
  for (const auto& a : tolm) {
    const std::string& key = storage::peerKeyOf(a);
    if (a.NodeClass == "super") {
      // An empty isSuperNode falls back to the configured super nodes. A peer whose claim fails is
      // kept out of Metadata only; it still receives parity and data shards below.
      if (isSuperNode ? isSuperNode(key) : storage::isTrustedSuperNode(key)) {
        out.Metadata[key] = a;
      } else {
        log().errorf("Peer %s claims the class super but is not a configured super node: it holds no metadata", key);
      }
    }
    out.ParityShards[key] = a;
    out.DataShards[key] = a;
  }
  // Metadata is a map, so this counts distinct peer keys; two answers under the same key count
  // once.
  if (out.Metadata.size() < kMinMetadataPeers) {
    log().errorf("not enough super peers (min: %v), got: %v", kMinMetadataPeers, out.Metadata.size());
    return std::unexpected(ErrNotEnoughPeers);
  }
  // User peers hold data shards only, and there is no minimum for them. They are added last, so
  // for a key present in both kinds the user answer is the one kept in DataShards.
  for (const auto& a : listOf(storage::kUserKind)) out.DataShards[storage::peerKeyOf(a)] = a;
  return out;
}

// ---- The selector ----

PeerSelector::PeerSelector(SelectorOptions o) : opts_(std::move(o)) {
  // Each option left empty gets a default that reads process-wide state. The defaults run when a
  // selection needs them, not here, so a long-lived selector sees later changes of the
  // configuration, the host and the directory.
  if (!opts_.nodeClass) opts_.nodeClass = [] { return config::AgentConfig().Class.value_or(std::string(config::kDefaultClass)); };
  if (!opts_.selfId) {
    opts_.selfId = [] {
      auto host = ControlPlaneHost();
      return config::AgentConfig().ControlPlaneNodeId.value_or(host ? host->id().toBase58() : "");
    };
  }
  if (!opts_.isSuperNode) opts_.isSuperNode = [](const std::string& id) { return storage::isTrustedSuperNode(id); };
  if (!opts_.directory) {
    opts_.directory = [] {
      auto& d = TolmNetworkPeersTolmAgentMetrics();
      // The entries are copied under the lock, which is released on return; the filtering
      // afterwards holds up no writer.
      std::shared_lock lock(d.mu);
      return d.entries;
    };
  }
  if (!opts_.lookupServers) {
    opts_.lookupServers = [] {
      auto& t = DHTLookupServiceAdvertisements();
      std::shared_lock lock(t.mu);
      return t.entries;
    };
  }
  if (!opts_.requestDirectory) {
    opts_.requestDirectory = [](const base::Context& ctx,
                                const mf::PeerId& peer) -> base::Result<std::map<std::string, TolmAgentMetrics>> {
      auto client = ControlPlaneRpcClient();
      // There is no client before the control plane starts. The error makes SelectPeers fall back
      // to the legacy path, which checks for its topic in the same way.
      if (!client) return base::fail("the control plane is not started");
      return RequestTolmAgentMetrics(ctx, *client, peer);
    };
  }
  if (!opts_.ownHostMetrics) opts_.ownHostMetrics = [] { return metrics::GetTolmAgentHostSystemMetrics(true); };
  if (!opts_.ctrlPlanePeers) opts_.ctrlPlanePeers = [] { return NetworkService().GetCtrlPlanePeers(); };
  if (!opts_.buildRequest) opts_.buildRequest = [](int64_t size) { return storage::BuildStorageRequest(size); };
  if (!opts_.publish) {
    opts_.publish = [](const base::Context& ctx, const storage::StorageRequest& q) -> base::Result<void> {
      auto topic = StorageRequestsTopic();
      if (!topic) return base::fail("the storage-request topic is not joined");
      return storage::PublishStorageRequest(ctx, *topic, q);
    };
  }
  if (!opts_.peerSelectionTimeout) {
    opts_.peerSelectionTimeout = [] {
      return std::chrono::nanoseconds(
          std::chrono::seconds(config::AgentConfig().PeerSelectionTimeout.value_or(config::kDefaultPeerSelectionTimeout)));
    };
  }
}

// The clock and the tables aren't filled in by the constructor; when unset, they are looked up on
// each use.
base::Clock& PeerSelector::clock() const { return opts_.clock ? *opts_.clock : base::clock(); }
storage::StorageRequestTables& PeerSelector::tables() const {
  return opts_.tables ? *opts_.tables : storage::storageRequestTables();
}

base::Result<FinalPeersStruct> PeerSelector::SelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment) const {
  countStep("SelectPeers_START");
  metrics::FunctionTiming timing("p2p.SelectPeers");
  const base::WallTime started = clock().now();
  const std::string nodeClass = opts_.nodeClass();

  std::map<std::string, TolmAgentMetrics> candidates;
  // A super node reads its own directory and asks nobody; other classes need one remote call
  // before they have candidates.
  if (nodeClass == "super") {
    candidates = opts_.directory();
  } else {
    auto servers = opts_.lookupServers();
    observe("DHTLookupServers", double(servers.size()));
    auto chosen = chooseFreshestAdvServer(servers, clock().now());
    if (!chosen) {
      log().error("No fresh DHT lookup service advertisement trying LegacySelectPeers ", chosen.error());
      countStep("LegacySelectPeers_chooseFreshestAdvServer_FALLBACK");
      return LegacySelectPeers(ctx, size, skipAdjustment);
    }
    log().infof("Chosen peer %s as DHT lookup server", *chosen);
    auto id = mf::PeerId::parse(*chosen);
    // An id that doesn't decode ends the selection with an error, unlike a missing advertisement
    // or a failed request, which both lead to the legacy path.
    if (!id) {
      log().errorf("Error decoding peerId %s: %s", *chosen, id.error());
      return std::unexpected(id.error());
    }
    auto fetched = opts_.requestDirectory(ctx, *id);
    if (!fetched) {
      log().errorf("Error in DHT Lookup Service at %s: %s trying LegacySelectPeers...", *chosen, fetched.error());
      countStep("LegacySelectPeers_RequestTolmAgentMetrics_FALLBACK");
      return LegacySelectPeers(ctx, size, skipAdjustment);
    }
    log().infof("There are %d records in DHT Lookup Reply from %s", fetched->size(), *chosen);
    candidates = std::move(*fetched);
  }
  observe("tolmMetricsMap", double(candidates.size()));

  auto own = opts_.ownHostMetrics();
  // No fallback here: collectAnswers needs the same metrics, so the legacy path depends on them
  // too.
  if (!own) {
    log().error("Can't get own tolm agent metrics:", own.error());
    countStep("SelectPeers_GetTolmAgentHostSystemMetrics_FAIL");
    return std::unexpected(own.error());
  }

  const int64_t adjusted = adjustedObjectSize(size, skipAdjustment);
  const std::string self = opts_.selfId();
  // Both kinds are present from the start, so the lookups after the loop find a map even when no
  // candidate was added to it.
  std::map<std::string, AnswerMap> byKind{{std::string(storage::kTolmKind), {}}, {std::string(storage::kUserKind), {}}};
  for (const auto& [key, m] : candidates) {
    if (key == self) continue;
    const auto& app = m.application_metrics();
    // Chosen peers are keyed by the id the entry names: it must be the peer it is listed under.
    if (app.control_plane_node_id() != key) {
      log().errorf("Bypassing peerId: %s whose entry names the control plane node %q", key, app.control_plane_node_id());
      continue;
    }
    // Stricter than EnsureEnoughPeersAndAssignThem: a false claim removes the peer altogether,
    // where the later check only denies it metadata.
    if (app.class_() == "super" && !opts_.isSuperNode(key)) {
      log().errorf("Bypassing peerId: %s which claims the class super but is not a configured super node", key);
      continue;
    }
    const std::string kind = storage::nodeKindOf(app.class_());
    // Only user peers must also offer enough contributed space; the data-location check below
    // applies to both kinds. A negative size is raised to 0 before the cast, since -1 as uint64_t
    // would be the largest value and exclude everyone.
    if (kind == storage::kUserKind && app.claimed_available_contributed_space() < uint64_t(std::max<int64_t>(adjusted, 0))) {
      log().debug("Bypassing peerId: ", key, " availableSpace=", app.claimed_available_contributed_space(),
                  " < adjustedObjectSize=", adjusted);
      continue;
    }
    if (app.available_data_location_directory_space() < uint64_t(std::max<int64_t>(adjusted, 0))) {
      log().debug("Bypassing peerId: ", key, " availableDatalocationSpace=", app.available_data_location_directory_space(),
                  " < adjustedObjectSize=", adjusted);
      continue;
    }
    if (auto d = measureDistance(*own, m.host_system_metrics()); !d) {
      log().error("Bypassing peerId: ", key, " Error converting coordinates:", d.error());
      continue;
    }
    if (app.num_cid_to_pin_queue() > kMaxCandidatePinQueue) {
      log().debug("Bypassing peer ", key, " which has too many cids to pin already (", app.num_cid_to_pin_queue(), ")...");
      continue;
    }
    auto [answer, answerKind] = storage::convertTolmAgentMetricsToStorageRequestResponse(m);
    // An empty kind means the conversion gave the entry no role, so there is no list to put it in.
    if (answerKind.empty()) continue;
    byKind[answerKind][key] = std::move(answer);
  }
  const auto& users = byKind[std::string(storage::kUserKind)];
  const auto& tolms = byKind[std::string(storage::kTolmKind)];
  // Falls back only when both kinds are empty. If just one is, the ranking goes on and
  // EnsureEnoughPeersAndAssignThem decides whether the rest suffices.
  if (users.empty() && tolms.empty()) {
    log().infof("DHT-based peer selection has not found any peers, falling back to legacy");
    countStep("LegacySelectPeers_noUserNorTolmResponses_FALLBACK");
    return LegacySelectPeers(ctx, size, skipAdjustment);
  }
  observe("userResponses", double(users.size()));
  observe("tolmResponses", double(tolms.size()));
  // Read once, so that both kinds are judged against the same connections and latency limit.
  const auto peers = opts_.ctrlPlanePeers();
  const auto maxLatency = opts_.peerSelectionTimeout();
  RankedPeers ranked;
  ranked[std::string(storage::kUserKind)] = selectBestPeers(*own, users, false, peers, maxLatency);
  ranked[std::string(storage::kTolmKind)] = selectBestPeers(*own, tolms, true, peers, maxLatency);
  observe("selectedPeers_User", double(ranked[std::string(storage::kUserKind)].size()));
  observe("selectedPeers_Tolm", double(ranked[std::string(storage::kTolmKind)].size()));

  auto final = EnsureEnoughPeersAndAssignThem(ranked, opts_.isSuperNode);
  if (!final) {
    log().error(final.error());
    countStep("SelectPeers_EnsureEnoughPeersAndAssignThem_FAIL");
    // The original size is passed on, not `adjusted`; LegacySelectPeers adjusts it itself, and
    // doing so twice would ask for the wrong space.
    return LegacySelectPeers(ctx, size, skipAdjustment);
  }
  log().debug("SelectPeers [OK] len(finalPeers.Metadata)=", final->Metadata.size(),
              " len(finalPeers.DataShards)=", final->DataShards.size(), " len(finalPeers.ParityShards)=",
              final->ParityShards.size(), " timer:", secondsText(started, clock().now()), " s");
  observe("metadata", double(final->Metadata.size()));
  observe("data_shards", double(final->DataShards.size()));
  observe("parity_shards", double(final->ParityShards.size()));
  countStep("SelectPeers_SUCCESS");
  return final;
}

base::Result<FinalPeersStruct> PeerSelector::LegacySelectPeers(const base::Context& ctx, int64_t size,
                                                              bool skipAdjustment) const {
  countStep("LegacySelectPeers_START");
  metrics::FunctionTiming timing("p2p.LegacySelectPeers");
  auto built = opts_.buildRequest(adjustedObjectSize(size, skipAdjustment));
  if (!built) {
    log().errorf("Error when building storage request struct: %s", built.error());
    return std::unexpected(built.error());
  }
  // Registered before it is published, so that no early answer finds the request unknown.
  storage::registerStorageRequest(built->request.ID, built->cutOff, tables());
  // When publishing fails, the call below drops its result on purpose: it is made only for its
  // effect on the tables, where the request was just registered.
  if (auto p = opts_.publish(ctx, built->request); !p) {
    (void)storage::getStorageRequestResponses(built->request.ID, tables());
    log().errorf("Error when publishing StorageRequest message to the P2P topic: %s", p.error());
    return std::unexpected(p.error());
  }
  auto [ranked, error] = collectAnswers(ctx, built->request.ID, built->cutOff);
  // The error is logged and counted but not returned here. Both lists are empty in that case, so
  // the assignment below fails and the caller gets ErrNotEnoughPeers.
  if (error) {
    log().error("LegacySelectPeers Network.SelectPeers failed: ", *error);
    countStep("LegacySelectPeers_Network.SelectPeers_FAIL");
  }
  const size_t users = ranked[std::string(storage::kUserKind)].size();
  const size_t tolms = ranked[std::string(storage::kTolmKind)].size();
  observe("LEGACY_selectedPeers_User", double(users));
  observe("LEGACY_selectedPeers_Tolm", double(tolms));
  log().infof("Tolm peers: %d", tolms);
  log().infof("User peers: %d", users);
  auto final = EnsureEnoughPeersAndAssignThem(ranked, opts_.isSuperNode);
  if (!final) {
    log().error("LegacySelectPeers EnsureEnoughPeersAndAssignThem failed: ", final.error());
    countStep("LegacySelectPeers_EnsureEnoughPeersAndAssignThem_FAIL");
    return std::unexpected(final.error());
  }
  observe("LEGACY_metadata", double(final->Metadata.size()));
  observe("LEGACY_data_shards", double(final->DataShards.size()));
  observe("LEGACY_parity_shards", double(final->ParityShards.size()));
  log().debugf("LegacySelectPeers succeeded");
  countStep("LegacySelectPeers_SUCCESS");
  return final;
}

std::pair<RankedPeers, std::optional<base::Error>> PeerSelector::collectAnswers(const base::Context& ctx,
                                                                                 const std::string& id,
                                                                                 base::WallTime cutOff) const {
  RankedPeers out{{std::string(storage::kTolmKind), {}}, {std::string(storage::kUserKind), {}}};
  log().infof("Selecting peers for request ID: %s", id);
  // Read before the wait, so a node that can't get its own metrics gives up at once instead of
  // after the cut-off time.
  auto own = opts_.ownHostMetrics();
  if (!own) {
    (void)storage::getStorageRequestResponses(id, tables());
    return {std::move(out), own.error()};
  }
  const base::WallTime now = clock().now();
  // If the cut-off time has already passed, the answers are collected without waiting.
  if (now < cutOff) {
    log().infof("Waiting for Cut-off time: %s for peers answering storage request (ID: %s) (current time: %s)",
                storage::formatRfc3339Nano(cutOff), id, storage::formatRfc3339Nano(now));
    // A false result means the wait was broken off before the cut-off time. The context's error is
    // returned, or ErrCanceled if it has none, with both lists empty.
    if (!clock().sleepFor(ctx, cutOff - now)) {
      (void)storage::getStorageRequestResponses(id, tables());
      return {std::move(out), ctx.err().value_or(base::ErrCanceled)};
    }
  }
  log().infof("Cut-off time: %s reached for peers answering storage request (ID: %s)!", storage::formatRfc3339Nano(cutOff), id);
  log().infof("Peer selection beginning for request ID: %s...", id);
  // Taken only after the cut-off time, so peers had the whole period to answer; from here on the
  // ranking works on these local copies.
  auto [users, tolms] = storage::getStorageRequestResponses(id, tables());
  const auto peers = opts_.ctrlPlanePeers();
  const auto maxLatency = opts_.peerSelectionTimeout();
  out[std::string(storage::kUserKind)] = selectBestPeers(*own, users, false, peers, maxLatency);
  out[std::string(storage::kTolmKind)] = selectBestPeers(*own, tolms, true, peers, maxLatency);
  log().infof("Peer selection done for request ID: %s", id);
  return {std::move(out), std::nullopt};
}

base::Result<FinalPeersStruct> SelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment) {
  // A selector with default options is built for each call and lives until it returns, so nothing
  // is carried from one selection to the next.
  return PeerSelector().SelectPeers(ctx, size, skipAdjustment);
}

base::Result<FinalPeersStruct> LegacySelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment) {
  return PeerSelector().LegacySelectPeers(ctx, size, skipAdjustment);
}

}  // namespace tolm::p2p::selection
