/*
 * Asks the local gateway to forward a port to this host and keeps a list of what was granted.
 * addMapping tries NAT-PMP and falls back to UPnP; the entry it stores names the method used,
 * which removeAll needs to undo it the same way. NAT-PMP opens a new session for each request,
 * while the UPnP gateway is searched for once and then reused. The mutex is held throughout a
 * gateway exchange, so other callers, even of mappings(), may wait for seconds.
 */
#include "lib/libp2p/natmap/natmap.h"

#include <arpa/inet.h>
#include <sys/select.h>

#include <cstdlib>
#include <cstring>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

namespace p2p::natmap {

// The variable can only turn mapping off: other values, "on" among them, leave `enabled` as the
// caller set it.
Options fromEnvironment(Options opts) {
  if (const char* v = std::getenv("TOLM_NAT_PORT_MAPPING")) {
    std::string s(v);
    if (s == "off" || s == "false" || s == "0") opts.enabled = false;
  }
  return opts;
}

std::optional<mf::Multiaddr> externalAddr(const Mapping& m) {
  if (m.externalIp.empty() || m.externalPort == 0) return std::nullopt;
  // A colon occurs only in IPv6 addresses, so it picks the address family.
  const char* ipProto = m.externalIp.find(':') != std::string::npos ? "ip6" : "ip4";
  auto a = mf::Multiaddr::parse(std::string("/") + ipProto + "/" + m.externalIp + "/" + m.protocol + "/" +
                                std::to_string(m.externalPort));
  if (!a) return std::nullopt;
  return *a;
}

// Owns the strings that miniupnpc allocates in `urls`; starting from zeroed fields lets the
// destructor run even if no gateway filled them.
struct NatManager::Upnp {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddr[64] = {};
  ~Upnp() { FreeUPNPUrls(&urls); }
};

NatManager::NatManager(Options opts) : opts_(std::move(opts)) {}

// Defined here because unique_ptr needs the complete Upnp type to delete it. Destruction does not
// remove mappings; call removeAll first for that.
NatManager::~NatManager() = default;

base::Result<Mapping> NatManager::addMapping(const std::string& protocol, uint16_t port) {
  if (!opts_.enabled) return std::unexpected(ErrDisabled);
  // The helpers treat whatever is not "tcp" as UDP, so other names must be stopped here.
  if (protocol != "tcp" && protocol != "udp") return base::fail("NAT port mapping: unknown protocol " + protocol);
  std::lock_guard lock(mu_);
  auto m = viaNatPmp(protocol, port);
  // If both methods fail, the caller gets the UPnP error.
  if (!m) m = viaUpnp(protocol, port);
  if (!m) return m;
  // A renewal replaces the old entry, leaving one for each protocol and internal port.
  std::erase_if(mappings_, [&](const Mapping& x) { return x.protocol == protocol && x.internalPort == port; });
  mappings_.push_back(*m);
  return m;
}

base::Result<Mapping> NatManager::viaNatPmp(const std::string& protocol, uint16_t port) {
  natpmp_t np;
  if (int r = initnatpmp(&np, 0, 0); r < 0) return base::fail(std::string("NAT-PMP: ") + strnatpmperr(r));
  // Waits for the answer to the last request. Each select sleeps at most until the library's next
  // retry is due; the read call then takes the answer, resends, or gives up with an error.
  auto wait = [&](natpmpresp_t& resp) -> int {
    int r;
    do {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(np.s, &fds);
      timeval tv{};
      getnatpmprequesttimeout(&np, &tv);
      select(FD_SETSIZE, &fds, nullptr, nullptr, &tv);
      r = readnatpmpresponseorretry(&np, &resp);
    } while (r == NATPMP_TRYAGAIN);
    return r;
  };
  Mapping m{protocol, port, 0, "", "natpmp"};
  natpmpresp_t resp{};
  // The public address is optional: if this exchange fails, externalIp stays empty and the mapping
  // is still requested.
  if (sendpublicaddressrequest(&np) >= 0 && wait(resp) >= 0) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, buf, sizeof buf);
    m.externalIp = buf;
  }
  const int proto = protocol == "tcp" ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
  int r = sendnewportmappingrequest(&np, proto, port, port, static_cast<uint32_t>(opts_.lease.count()));
  if (r >= 0) r = wait(resp);
  closenatpmp(&np);
  if (r < 0) return base::fail(std::string("NAT-PMP: ") + strnatpmperr(r));
  // The gateway may grant another public port than the one asked for, so the port is taken from
  // its answer.
  m.externalPort = resp.pnu.newportmapping.mappedpublicport;
  return m;
}

base::Result<Mapping> NatManager::viaUpnp(const std::string& protocol, uint16_t port) {
  if (!upnpTried_) {
    // Set before the search, so a failed one is not repeated: later calls get ErrNoGateway at once
    // instead of waiting out the discovery timeout again.
    upnpTried_ = true;
    int err = 0;
    UPNPDev* devs = upnpDiscover(static_cast<int>(opts_.discoveryTimeout.count()), nullptr, nullptr, 0, 0, 2, &err);
    if (devs) {
      auto u = std::make_unique<Upnp>();
      int found = UPNP_GetValidIGD(devs, &u->urls, &u->data, u->lanAddr, sizeof u->lanAddr);
      freeUPNPDevlist(devs);
      // A result of 1 means a connected gateway; for other results `u` is dropped and its strings
      // are freed.
      if (found == 1) upnp_ = std::move(u);
    }
  }
  if (!upnp_) return std::unexpected(ErrNoGateway);
  const std::string p = std::to_string(port);
  const std::string lease = std::to_string(opts_.lease.count());
  std::string proto = protocol == "tcp" ? "TCP" : "UDP";
  int r = UPNP_AddPortMapping(upnp_->urls.controlURL, upnp_->data.first.servicetype, p.c_str(), p.c_str(),
                              upnp_->lanAddr, opts_.description.c_str(), proto.c_str(), nullptr, lease.c_str());
  if (r != 0) return base::fail("UPnP: port mapping refused (" + std::to_string(r) + ")");
  Mapping m{protocol, port, port, "", "upnp"};
  char ext[64] = {};
  if (UPNP_GetExternalIPAddress(upnp_->urls.controlURL, upnp_->data.first.servicetype, ext) == 0) m.externalIp = ext;
  return m;
}

void NatManager::removeAll() {
  if (!opts_.enabled) return;
  std::lock_guard lock(mu_);
  for (const auto& m : mappings_) {
    if (m.method == "upnp" && upnp_) {
      // UPnP identifies a mapping by its external port, NAT-PMP by the internal one.
      const std::string p = std::to_string(m.externalPort);
      UPNP_DeletePortMapping(upnp_->urls.controlURL, upnp_->data.first.servicetype, p.c_str(),
                             m.protocol == "tcp" ? "TCP" : "UDP", nullptr);
    } else if (m.method == "natpmp") {
      natpmp_t np;
      if (initnatpmp(&np, 0, 0) >= 0) {
        // A lease of 0 removes the mapping; the answer is not waited for.
        sendnewportmappingrequest(&np, m.protocol == "tcp" ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP, m.internalPort, 0, 0);
        closenatpmp(&np);
      }
    }
  }
  // The list is emptied even if the gateway refused a removal.
  mappings_.clear();
}

std::vector<Mapping> NatManager::mappings() {
  std::lock_guard lock(mu_);
  return mappings_;
}

}  // namespace p2p::natmap
