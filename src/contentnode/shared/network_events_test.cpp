// The connectivity holders of both planes, kept by the host-event subscription (events raised by
// our AutoNAT host on loopback, and events put on a host's bus by the test) and by the DHT-mode
// refresh over real DHTs.
#include "src/contentnode/shared/network_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/kad/memory_network.h"
#include "lib/libp2p/autonat/host/autonat_host.h"
#include "src/contentnode/shared/state.h"
#include "src/contentnode/shared/test_support.h"

namespace tolm::p2p::shared {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::waitFor;

std::shared_ptr<::p2p::Host> makeHost(bool listen) {
  ::p2p::HostOptions o;
  // Port 0 lets the system choose a free port. Hosts made without listening are used only for
  // their event bus.
  if (listen) o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.threads = 1;
  auto h = ::p2p::Host::create(std::move(o));
  // Throws because the fatal ASSERT macros work only in functions returning void; gtest reports
  // the exception as a failure of the running test.
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

// One plane's label and its three event-driven holders. The pointers lead to holders shared by the
// tests, so a value left by one test is visible to the next in the same process.
struct PlaneHolders {
  std::string_view plane;
  GenericType<std::string>* reachability;
  GenericType<std::string>* transport;
  GenericType<std::string>* device;
  // Made of three separate reads, so a result taken while an event is being handled can mix old
  // and new texts; the tests poll until the whole triple matches.
  std::string values() const { return reachability->Get() + "/" + transport->Get() + "/" + device->Get(); }
};
const PlaneHolders kData{kDataPlane, &DataPlaneNodeNetworkReachability, &DataPlaneNodeNatTransportProtocol,
                         &DataPlaneNodeNatDeviceType};
const PlaneHolders kControl{kControlPlane, &ControlPlaneNodeNetworkReachability, &ControlPlaneNodeNatTransportProtocol,
                            &ControlPlaneNodeNatDeviceType};

// SubscribeAndReactToEvents on a thread of its own; ends it (through its context) if the host
// did not, so that a failing test never hangs.
class Subscriber {
 public:
  Subscriber(::p2p::Host& host, const PlaneHolders& h) : holders_(h) {
    // The host is captured by reference and must still be open: a refused subscription would throw
    // base::Panic out of the thread function, which ends the process.
    thread_ = std::thread([this, &host] {
      SubscribeAndReactToEvents(holders_.plane, host, *holders_.reachability, *holders_.transport, *holders_.device,
                                scope_.ctx);
      ended_ = true;
    });
  }
  ~Subscriber() {
    // Has to come before the join, which would otherwise wait for as long as the host stays open.
    scope_.cancel();
    thread_.join();
  }
  bool ended() const { return ended_; }

 private:
  PlaneHolders holders_;
  base::CancelScope scope_{base::Context::background()};
  // Written by the subscriber's thread and polled by the test's, hence atomic.
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Raises a NAT event until the subscriber has seen one: from then on it sees every event.
void waitSubscribed(::p2p::Host& host, const PlaneHolders& h, int transport, int device) {
  // The wanted texts must differ from those already held, or the wait would pass before an event
  // was seen. After a reset the transport reads "Unknown", so even the numbers 0 and 0, which give
  // "UDP/Unknown", make a usable marker.
  std::string want = std::string(natTransportProtocolText(transport)) + "/" + std::string(natDeviceTypeText(device));
  ASSERT_TRUE(waitFor([&] {
    // Emitted again on each poll, since an event raised before the subscription exists is lost to
    // it. Repeats still queued when the wait ends carry the same values and are taken before later
    // events, so they cannot undo a later step.
    host.eventBus().emit(::p2p::EvtNATDeviceTypeChanged{transport, device});
    return h.transport->Get() + "/" + h.device->Get() == want;
  })) << "the subscription never saw a NAT event";
}

// Covers the named numbers of the five functions and at least one number outside each range. The
// two DHT tables are easily confused: 1 reads "Client" when configured and "Server" when
// operating.
TEST(HolderTexts, NamesEveryNumberAndTheOnesOutOfRange) {
  struct Case {
    std::string_view (*text)(int);
    int value;
    std::string_view want;
  };
  const Case cases[] = {
      {reachabilityText, 0, "Unknown"},        {reachabilityText, 1, "Public"},
      {reachabilityText, 2, "Private"},        {reachabilityText, 7, "(unrecognized)"},
      {reachabilityText, -1, "(unrecognized)"}, {natTransportProtocolText, 0, "UDP"},
      {natTransportProtocolText, 1, "TCP"},    {natTransportProtocolText, 2, "unrecognized"},
      {natDeviceTypeText, 0, "Unknown"},       {natDeviceTypeText, 1, "Cone"},
      {natDeviceTypeText, 2, "Symmetric"},     {natDeviceTypeText, 3, "unrecognized"},
      {configuredDhtModeText, 0, "Auto"},      {configuredDhtModeText, 1, "Client"},
      {configuredDhtModeText, 2, "Server"},    {configuredDhtModeText, 3, "AutoServer"},
      {configuredDhtModeText, 4, "Unknown"},   {operatingDhtModeText, 0, "Unknown"},
      {operatingDhtModeText, 1, "Server"},     {operatingDhtModeText, 2, "Client"},
      {operatingDhtModeText, 3, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " -> " + std::string(c.want));
    EXPECT_EQ(c.text(c.value), c.want);
  }
}

// Only data-plane holders are written before the reset, so the control-plane checks show that the
// two planes share no storage.
TEST(Holders, ResetGivesTheInitialValuesAndThePlanesAreIndependent) {
  DataPlaneNodeNetworkReachability.Set("Public");
  DataPlaneNodeTotalReachableAdvertisedAddrs.Set(3);
  EXPECT_EQ(ControlPlaneNodeNetworkReachability.Get(), "Unknown");
  EXPECT_EQ(ControlPlaneNodeTotalReachableAdvertisedAddrs.Get(), 0);
  EXPECT_EQ(DataPlaneNodeTotalReachableAdvertisedAddrs.Get(), 3);
  resetForTesting();
  // Ten text holders, five for each plane; the two address counts are numbers and are checked
  // separately.
  for (auto* h : {&ControlPlaneNodeNetworkReachability, &ControlPlaneNodeNatTransportProtocol,
                  &ControlPlaneNodeNatDeviceType, &ControlPlaneNodeConfiguredDhtMode, &ControlPlaneNodeOperatingDhtMode,
                  &DataPlaneNodeNetworkReachability, &DataPlaneNodeNatTransportProtocol, &DataPlaneNodeNatDeviceType,
                  &DataPlaneNodeConfiguredDhtMode, &DataPlaneNodeOperatingDhtMode}) {
    EXPECT_EQ(h->Get(), "Unknown");
  }
  EXPECT_EQ(ControlPlaneNodeTotalReachableAdvertisedAddrs.Get(), 0);
  EXPECT_EQ(DataPlaneNodeTotalReachableAdvertisedAddrs.Get(), 0);
}

// The two values differ in length as well as in letter, so a torn read would show up as a mixed or
// wrongly sized string.
TEST(Holders, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  GenericType<std::string> holder(std::string(100, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds store "bbb" and odd rounds 100 times 'a', so with i starting at 0 the first
    // write already changes the initial value.
    for (int i = 0; !stop; i++) holder.Set(std::string(i % 2 ? 100 : 3, i % 2 ? 'a' : 'b'));
  });
  for (int i = 0; i < 5000; i++) {
    auto v = holder.Get();
    ASSERT_TRUE(v == std::string(100, 'a') || v == "bbb") << v;
  }
  stop = true;
  writer.join();
}

// Puts numbered events straight on the bus and compares the complete triple after each, so a step
// that also changed a holder it should leave alone fails too.
TEST(SubscribeAndReactToEvents, EventsOnTheBusSetTheirPlanesHoldersInOrder) {
  resetForTesting();
  LogCapture log;
  auto data = makeHost(false), control = makeHost(false);
  // Declared after the hosts, so the subscribers are destroyed and their threads joined while the
  // hosts still exist.
  Subscriber dataSub(*data, kData), controlSub(*control, kControl);
  waitSubscribed(*data, kData, 0, 0);
  // Leaves the control plane at Unknown/UDP/Unknown, the state it must still have after the
  // data-plane steps.
  waitSubscribed(*control, kControl, 0, 0);

  struct Step {
    ::p2p::Event event;
    std::string want;  // reachability/transport/device afterwards
  };
  // Each step builds on the one before. From Unknown/UDP/Unknown, reachability 2 changes only the
  // first part to "Private"; the NAT event {1, 2} then changes the other two to "TCP" and
  // "Symmetric".
  const Step steps[] = {
      {::p2p::EvtLocalReachabilityChanged{2}, "Private/UDP/Unknown"},
      {::p2p::EvtNATDeviceTypeChanged{1, 2}, "Private/TCP/Symmetric"},
      {::p2p::EvtNATDeviceTypeChanged{0, 1}, "Private/UDP/Cone"},
      {::p2p::EvtLocalReachabilityChanged{1}, "Public/UDP/Cone"},
      {::p2p::EvtLocalReachabilityChanged{7}, "(unrecognized)/UDP/Cone"},
      {::p2p::EvtNATDeviceTypeChanged{5, 9}, "(unrecognized)/unrecognized/unrecognized"},
      {::p2p::EvtLocalReachabilityChanged{0}, "Unknown/unrecognized/unrecognized"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.want);
    data->eventBus().emit(s.event);
    // Polled because the subscriber handles the event on its own thread, at some time after it was
    // emitted.
    EXPECT_TRUE(waitFor([&] { return kData.values() == s.want; })) << kData.values();
  }
  // The other plane's holders never moved.
  EXPECT_EQ(kControl.values(), "Unknown/UDP/Unknown");

  // Events of other kinds change nothing: the reachability event behind them is the marker.
  data->eventBus().emit(::p2p::EvtLocalAddressesUpdated{});
  data->eventBus().emit(::p2p::EvtLocalProtocolsUpdated{{"/x/1"}, {}});
  data->eventBus().emit(::p2p::EvtLocalReachabilityChanged{2});
  EXPECT_TRUE(waitFor([&] { return kData.values() == "Private/unrecognized/unrecognized"; })) << kData.values();

  // For the data plane "TCP" and "Symmetric" are each reported by one step only, the event {1, 2},
  // so the first matches compared in the order check below belong to the same event.
  auto text = log.text();
  EXPECT_THAT(text, HasSubstr("DataPlaneNodeNetworkReachability set to Private"));
  EXPECT_THAT(text, HasSubstr("DataPlaneNodeNatTransportProtocol set to TCP"));
  EXPECT_THAT(text, HasSubstr("DataPlaneNodeNatDeviceType set to Symmetric"));
  // Comes from the {0, 0} events raised while waiting for the control plane's subscription.
  EXPECT_THAT(text, HasSubstr("ControlPlaneNodeNatDeviceType set to Unknown"));
  EXPECT_THAT(text, HasSubstr("agent:p2p/shared"));
  // Transport first, then device type, for every NAT event.
  EXPECT_LT(text.find("DataPlaneNodeNatTransportProtocol set to TCP"), text.find("DataPlaneNodeNatDeviceType set to Symmetric"));
}

TEST(SubscribeAndReactToEvents, ClosingTheHostEndsTheActivityAndKeepsTheHolders) {
  resetForTesting();
  auto host = makeHost(false);
  Subscriber sub(*host, kData);
  // TCP and Symmetric differ from the reset texts, so holders cleared by the close would be
  // noticed.
  waitSubscribed(*host, kData, 1, 2);
  host->eventBus().emit(::p2p::EvtLocalReachabilityChanged{1});
  ASSERT_TRUE(waitFor([&] { return kData.values() == "Public/TCP/Symmetric"; }));
  host->close();
  // The subscriber's context has not been cancelled at this point, so the loop can have ended only
  // through the closed host.
  EXPECT_TRUE(waitFor([&] { return sub.ended(); })) << "the subscription did not end when its host closed";
  EXPECT_EQ(kData.values(), "Public/TCP/Symmetric");
}

TEST(SubscribeAndReactToEvents, AHostThatRefusesTheSubscriptionIsUnrecoverable) {
  auto host = makeHost(false);
  host->close();
  // No context is passed, so the default background one applies and the quiet return for a
  // finished context is not taken. The call runs on the test's own thread because EXPECT_THROW
  // cannot catch an exception from another one.
  EXPECT_THROW(SubscribeAndReactToEvents(kDataPlane, *host, DataPlaneNodeNetworkReachability,
                                         DataPlaneNodeNatTransportProtocol, DataPlaneNodeNatDeviceType),
               base::Panic);
}

TEST(SubscribeAndReactToEvents, FollowsTheReachabilityAndNatTypeTheAutoNatHostLearns) {
  resetForTesting();
  auto server = makeHost(true), client = makeHost(true);
  ::p2p::autonat::AutoNATHost svc(server, {});
  ::p2p::autonat::AutoNATHost cli(client, {.service = false, .threshold = 1});
  Subscriber sub(*client, kControl);
  // Starts the plane at UDP/Symmetric, so the TCP/Cone expected at the end has to come from a NAT
  // event the host raises itself.
  waitSubscribed(*client, kControl, 0, 2);

  // A peer dials us back: publicly reachable.
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(waitFor([&] { return ControlPlaneNodeNetworkReachability.Get() == "Public"; }))
      << ControlPlaneNodeNetworkReachability.Get();

  // Four public observers see us at one address and port over TCP: a cone NAT.
  for (int i = 1; i <= 4; i++) {
    ::p2p::EvtPeerIdentificationCompleted done;
    // The four events name the same connected server as the peer; only the observer's address
    // changes from round to round.
    done.peer = server->id();
    done.observerAddr = *mf::Multiaddr::parse("/ip4/8.8.8." + std::to_string(i) + "/tcp/4001");
    done.observedAddr = *mf::Multiaddr::parse("/ip4/5.5.5.5/tcp/4001");
    client->eventBus().emit(done);
  }
  EXPECT_TRUE(waitFor([&] { return kControl.values() == "Public/TCP/Cone"; })) << kControl.values();
  EXPECT_EQ(kData.values(), "Unknown/Unknown/Unknown");
  // The AutoNAT services are closed before the hosts they were built on.
  cli.close();
  svc.close();
  client->close();
  server->close();
}

TEST(UpdateDhtModesVariables, SetsTheConfiguredAndTheOperatingMode) {
  LogCapture log;
  asio::io_context io;
  // Keeps io.run() from returning while no handler is queued, for instance between two cases.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto hub = std::make_shared<kad::MemoryHub>();
  struct Case {
    kad::ModeOpt mode;
    bool start;
    int reachability;  // fed after start; -1 none
    std::string configured, operating;
  };
  // The Auto rows show how the two texts part: not started it operates as "Unknown", started as
  // "Client", and after reachability 1 as "Server", while the configured text stays "Auto". The
  // fixed Client and Server modes keep their operating mode whatever reachability is fed.
  const Case cases[] = {
      {kad::ModeOpt::AutoServer, true, -1, "AutoServer", "Server"},
      {kad::ModeOpt::AutoServer, true, 2, "AutoServer", "Client"},
      {kad::ModeOpt::Auto, false, -1, "Auto", "Unknown"},
      {kad::ModeOpt::Auto, true, -1, "Auto", "Client"},
      {kad::ModeOpt::Auto, true, 1, "Auto", "Server"},
      {kad::ModeOpt::Client, true, 1, "Client", "Client"},
      {kad::ModeOpt::Server, true, 2, "Server", "Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.operating);
    // Reset in each round, so a text left by the previous case cannot satisfy the checks.
    resetForTesting();
    auto id = kad::randomPeerId();
    kad::Options opts;
    opts.mode = c.mode;
    auto dht = kad::Dht::create(id, opts, hub->network(id, {}), io.get_executor());
    hub->attach(dht);
    if (c.start) dht->start();
    if (c.reachability >= 0) dht->setReachability(c.reachability);
    // Both holders are set when the call returns, so no polling is needed, unlike with the event
    // tests.
    UpdateDhtModesVariables(kDataPlane, *dht, DataPlaneNodeConfiguredDhtMode, DataPlaneNodeOperatingDhtMode);
    EXPECT_EQ(DataPlaneNodeConfiguredDhtMode.Get(), c.configured);
    EXPECT_EQ(DataPlaneNodeOperatingDhtMode.Get(), c.operating);
    EXPECT_EQ(getDhtModes(*dht), std::pair(c.configured, c.operating));
    EXPECT_EQ(ControlPlaneNodeConfiguredDhtMode.Get(), "Unknown");
    EXPECT_THAT(log.text(), HasSubstr("DataPlane configured DHT mode is " + c.configured));
    EXPECT_THAT(log.text(), HasSubstr("DataPlane operating DHT mode is " + c.operating));
    dht->close();
  }
  work.reset();
  // Without the stop, work still pending could keep run() going and the join waiting.
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace tolm::p2p::shared
