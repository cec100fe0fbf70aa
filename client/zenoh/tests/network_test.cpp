// Sessions, network connects and scans, each test in a network namespace of
// its own (port 7447, multicast scouting).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/discovery/discovery.hpp"
#include "client/presence/zenoh_lease.hpp"
#include "client/tests/fake_backend.hpp"
#include "client/zenoh/backend.hpp"
#include "client/zenoh/connect.hpp"
#include "client/zenoh/network_config.hpp"
#include "client/zenoh/network_session.hpp"
#include "client/zenoh/tests/zdev.hpp"
#include "zenoh/config.hpp"
#include "zenoh/tests/netns.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;

// Writes two lowercase digits for each byte with nothing between them, so the bytes 05 and ff give
// "05ff" and a failed comparison is readable.
std::string hex_of(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}
using kivo::testing::eventually;
using testing::Zdev;

// A command for the test device: the "-" stands where serve_summary puts a selector, and the rest
// is the document to answer with. The serial number has a dot, while the device's key is HND_7.
constexpr const char* kSummary =
    R"(cap - json {"serial_number":"HND.7","firmware_version":"1.2.3","device_id":7,"uptime_s":99,"resources":[{"path":"rate","can_get":true,"can_set":true}]})";

/// Whether a TCP socket can bind port 7447 on every address now.
bool port_7447_free() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // A failed socket call counts as "not free", so the test fails instead of passing without a
  // check.
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(7447);
  a.sin6_addr = in6addr_any;
  // Binding is enough to learn whether the port is taken. SO_REUSEADDR is not set, and the port is
  // given back by the close below.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// A device that answers the summary under both selectors.
void serve_summary(Zdev& dev, const std::string& doc = kSummary) {
  // An ASSERT in a helper leaves only the helper; the calling test goes on after the failure.
  ASSERT_TRUE(dev.cmd(doc));
  std::string summary = doc;
  // Turns "cap - json ..." into "cap kind=summary json ...". The document must contain " - ":
  // otherwise find gives npos and replace throws.
  summary.replace(summary.find(" - "), 3, " kind=summary ");
  ASSERT_TRUE(dev.cmd(summary));
}

// Opens a session from a plain thread. The runtime is local and goes away on return, so the
// session handed back has to work without it.
Result<session::DeviceSession> open(const session::DeviceSessionRequest& request) {
  auto rt = base::Runtime::multi_thread("open", 2);
  auto done = rt->block_on(session::open_device_session(request));
  // An empty outer result means that the task ended without an answer, which is different from an
  // open that failed with an error of its own.
  if (!done) return std::unexpected(ClientError::disconnected());
  return std::move(*done);
}

TEST(NetworkSessions, RouterWithoutEndpointsActsAsAClient) {
  KZ_IN_NETNS();
  Zdev dev("S_1", {"--mode", "router"});
  ASSERT_TRUE(dev.ok());
  session::DeviceSessionRequest r;
  const std::string endpoint = dev.locator();
  r.client_endpoint = endpoint;
  r.listen_endpoint = session::kListenEndpoint;
  // Listening is asked for, and yet the port is found free at the end: without router endpoints
  // the request turns into a client attach, which opens no listener.
  r.listen = true;
  r.device_key = "S_1";
  r.mode = session::SessionMode::Router;
  auto opened = open(r);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->client_attach);
  EXPECT_TRUE(port_7447_free());
}

TEST(NetworkSessions, ATakenListenPortIsLeftOut) {
  KZ_IN_NETNS();
  // The device takes port 7447 first, in the same namespace, so the session's own listen on it
  // must fail.
  Zdev dev("S_1", {"--mode", "router", "--listen", R"(["tcp/[::]:7447"])"});
  ASSERT_TRUE(dev.ok());
  // The capture has to exist before the open, or the retry line would be missed.
  log::ScopedCapture cap;
  const std::vector<std::string> routers = {"tcp/127.0.0.1:7447"};
  session::DeviceSessionRequest r;
  r.listen_endpoint = session::kListenEndpoint;
  r.listen = true;
  r.router_endpoints = routers;
  r.device_key = "S_1";
  r.mode = session::SessionMode::Router;
  auto opened = open(r);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->client_attach);
  // No locators means that the retry really runs without a listener, while it remains a router and
  // not a client attach.
  EXPECT_TRUE(opened->session->locators().empty());
  auto lines = cap.find("router listen on tcp/[::]:7447 failed (", "kivo_client::zenoh::session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.ends_with("); retrying without listen")) << lines[0].message;
  // Leaving out the listener must not drop the connection to the device. Polled, because the
  // device may count the link a little later than the open returns.
  EXPECT_TRUE(eventually([&] { return dev.peers() == 1; }));
}

TEST(NetworkSessions, AutoAttachesWhereTheDeviceAnswers) {
  KZ_IN_NETNS();
  Zdev dev("S_1", {"--mode", "router", "--scout"});
  ASSERT_TRUE(dev.ok());
  const std::vector<std::string> routers = {dev.locator()};
  // The mode is left at its default, in which a probe of the device decides between client and
  // router.
  session::DeviceSessionRequest r;
  r.listen_endpoint = session::kListenEndpoint;
  r.router_endpoints = routers;
  r.device_key = "S_1";
  // Limits no loaded machine overruns, so that one probe decides: the device
  // answers at once, and a probe that finds no token ends with the query.
  r.probe_open_limit = 60s;
  r.probe_answer_limit = 60s;

  // No token: the probe finds nobody, closes, and a router session follows.
  auto alone = open(r);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_FALSE(alone->client_attach);
  // The fallback is a full router session, linked to the device through router_endpoints, although
  // no token was found.
  EXPECT_EQ(alone->session->mode(), kz::WhatAmI::Router);
  EXPECT_TRUE(eventually([&] { return dev.peers() == 1; }));
  // Closed first, so that this session is not still linked to the device during the second open.
  alone->session->close_blocking();

  // The token is the one thing that changes between the two opens; the request is the same, so the
  // different outcome comes from the token.
  ASSERT_TRUE(dev.cmd("token"));
  auto attached = open(r);
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_TRUE(attached->client_attach);
  attached->session->close_blocking();
}

TEST(NetworkSessions, TheSharedSessionOpensOnceAndRetriesAfterAFailure) {
  KZ_IN_NETNS();
  session::SessionCell cell;
  // Each call has a runtime of its own, so two threads can ask the cell at the same moment.
  auto get = [&] {
    auto rt = base::Runtime::multi_thread("cell", 1);
    auto got = rt->block_on(cell.get_or_open());
    return got ? std::move(*got) : Result<SessionHandle>(std::unexpected(ClientError::disconnected()));
  };
  // A lease of 0 is refused while the configuration is built, which gives a failure that does not
  // depend on the network.
  set_zenoh_lease_ms(0);
  auto refused = get();
  // Restored before the assertion, because an ASSERT that fails would leave 0 behind for later
  // tests.
  set_zenoh_lease_ms(3000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Protocol error: Failed to set lease config"));
  // A failure is not stored: the cell stays empty, and the next call tries again.
  EXPECT_EQ(cell.current(), nullptr);

  // Filled by the two threads and read only after both joins, so no lock is needed.
  std::optional<Result<SessionHandle>> a, b;
  std::thread ta([&] { a.emplace(get()); });
  std::thread tb([&] { b.emplace(get()); });
  ta.join();
  tb.join();
  // The optionals are known to be filled by now; this checks the results inside them.
  ASSERT_TRUE(*a && *b);
  // Equal ids show that the racing callers were given one session, not one each.
  EXPECT_EQ((**a)->zid(), (**b)->zid());
  EXPECT_EQ(cell.current(), **a);
}

TEST(NetworkConnect, ByRouterAddressInTheRouterRole) {
  KZ_IN_NETNS();
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    Zdev dev("HND_7",
             {"--mode", "router", "--listen", fmt::format(R"(["{}/127.0.0.1:7447"])", proto)});
    ASSERT_TRUE(dev.ok());
    serve_summary(dev);
    ASSERT_TRUE(dev.cmd("res rate 05"));
    // The protocol is read from the environment when the device is connected, so it has to be set
    // before the call. The udp round relies on the default.
    if (std::string(proto) == "tcp") {
      ::setenv("KIVO_ZENOH_PROTO", "tcp", 1);
    } else {
      ::unsetenv("KIVO_ZENOH_PROTO");
    }
    DeviceManager devices;
    // Subscribed before the connect, so that the event it sends is not missed.
    auto events = devices.subscribe_events();
    log::ScopedCapture cap;
    NetworkConnectSettings network;
    network.mode = session::SessionMode::Router;
    // The serial number is given with its dot; the keys and the device's address use HND_7.
    auto entry = devices.connect_zenoh("net", "HND.7", "127.0.0.1:7447", network);
    ::unsetenv("KIVO_ZENOH_PROTO");
    ASSERT_TRUE(entry) << entry.error().message();
    for (const char* line : {"Device connect: router role",
                             "capability negotiation: 1 resources, device_id=0x07",
                             "Device uptime: 99s"}) {
      // Exactly one line each, so a negotiation that ran or was logged twice would fail here.
      EXPECT_EQ(cap.find(line, "kivo_client::manager").size(), 1u) << line;
    }
    EXPECT_EQ((*entry)->kind(), BackendKind::Zenoh);
    EXPECT_TRUE((*entry)->via_router_port());
    // The entry keeps the device's network address, not the router address it was reached through.
    EXPECT_EQ((*entry)->target().address, "zenoh://HND_7");
    ASSERT_TRUE((*entry)->info());
    EXPECT_EQ((*entry)->info()->serial_number, "HND.7");
    EXPECT_EQ((*entry)->info()->protocol, "kivo-proto");
    EXPECT_EQ((*entry)->info()->device_type, 7);
    EXPECT_NE((*entry)->runtime(), nullptr);
    // Reads the byte set by "res rate 05" above, so the new entry is shown to carry requests and
    // not just to exist.
    EXPECT_EQ(hex_of(*DeviceManager::get_raw(**entry, "rate")), "05");
    // try_recv does not wait: the event must already be queued when connect_zenoh returns.
    auto event = events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->transport_type(), TransportType::Zenoh);
    EXPECT_EQ(event->serial_number, "HND.7");
    // In the router role this process keeps the device's clock.
    EXPECT_TRUE(dev.await_log("query kivo/HND_7/@time_sync"));
    ASSERT_TRUE(devices.disconnect("net"));
    // The session belongs to this one device, so disconnecting ends the link. The next round uses
    // the same alias and port number again.
    EXPECT_TRUE(eventually([&] { return dev.peers() == 0; }));
  }
}

TEST(NetworkConnect, AFailedConnectClosesItsDeviceSession) {
  KZ_IN_NETNS();
  Zdev dev("HND_7", {"--mode", "router", "--listen", R"(["udp/127.0.0.1:7447"])"});
  ASSERT_TRUE(dev.ok());
  DeviceManager devices;
  NetworkConnectSettings network;
  network.mode = session::SessionMode::Router;
  network.listen = true;  // our router takes tcp/[::]:7447 meanwhile
  int pauses = 0;
  // Replaces the pause between tries with a counter, so the test does not have to sit through the
  // real waiting time.
  manager::NetworkConnectSeams seams{[&](auto) { ++pauses; }, nullptr};

  // Nothing answers the summary.
  auto none = manager::connect_zenoh(devices, "net", "HND.7", "127.0.0.1:7447", network, seams);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(
      "Protocol error: Failed to get Zenoh capabilities: "));
  // Nine pauses are asked for before the connect gives up; a change to the number of tries shows
  // here.
  EXPECT_EQ(pauses, 9);
  // Checked once, without polling: the listener must be closed by the time the error is returned.
  EXPECT_TRUE(port_7447_free());
  EXPECT_TRUE(eventually([&] { return dev.peers() == 0; }));

  // The name is taken by a connected device.
  serve_summary(dev);
  // An entry with a fake backend is enough to hold the name "left". The device now answers its
  // summary, so the refusal that follows comes from the name and not from a missing document.
  auto held = std::make_shared<DeviceEntry>(
      "left", "OTHER",
      DiscoveredDevice{"usb:1", "OTHER", std::nullopt, TransportType::CppNative,
                       core::frame::DeviceKind::Unknown},
      std::make_shared<testing::FakeBackend>());
  ASSERT_TRUE(devices.assign_alias("left", "OTHER", held));
  auto taken = manager::connect_zenoh(devices, "left", "HND.7", "127.0.0.1:7447", network, seams);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "Protocol error: Alias 'left' already in use by a connected device");
  EXPECT_TRUE(port_7447_free());
  EXPECT_TRUE(eventually([&] { return dev.peers() == 0; }));

  // An exception leaving the connect thread.
  manager::NetworkConnectSeams throwing{[](auto) { throw std::runtime_error("boom"); }, nullptr};
  // The device has to fall silent again: the exception is thrown by the pause, which is reached
  // only when a try fails.
  ASSERT_TRUE(dev.cmd("knob @capability silent"));
  auto crashed =
      manager::connect_zenoh(devices, "net", "HND.7", "127.0.0.1:7447", network, throwing);
  ASSERT_FALSE(crashed);
  // The exception is turned into an ordinary error and does not end the process.
  EXPECT_EQ(crashed.error().message(), "Protocol error: Zenoh connect thread panicked");

  // A serial number that would widen every key of the device.
  auto wide = devices.connect_zenoh("net", "*", std::nullopt);
  // As a key, "*" would match all devices, so it is refused as bad configuration and not looked up
  // on the network.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), ClientError::Kind::InvalidConfig);
}

TEST(NetworkConnect, BySerialNumberThroughTheSharedSession) {
  KZ_IN_NETNS();
  // No address is given anywhere in this test; the device is found by scouting.
  Zdev dev("HND_7", {"--scout"});
  ASSERT_TRUE(dev.ok());
  serve_summary(dev);
  ASSERT_TRUE(dev.cmd("token"));
  DeviceManager devices;
  log::ScopedCapture cap;
  auto entry = devices.connect_zenoh_by_sn("net", "HND_7");
  ASSERT_TRUE(entry) << entry.error().message();
  // The device was reached through the shared session, so the entry is not marked as connected by
  // router port.
  EXPECT_FALSE((*entry)->via_router_port());
  EXPECT_FALSE(cap.find("Device connect: router role").empty());
  ASSERT_TRUE(devices.disconnect("net"));
  // The shared session stays open for the next device.
  EXPECT_NE(ZenohSession::cell().current(), nullptr);
  // The alias is free again after the disconnect, and the connect works on the session that stayed
  // open.
  auto again = devices.connect_zenoh_by_sn("net", "HND_7");
  ASSERT_TRUE(again) << again.error().message();

  // A discovered network record is connected the same way.
  ASSERT_TRUE(devices.disconnect("net"));
  // The same form as a scan gives: the key is in both the address and the serial number.
  DiscoveredDevice record{"zenoh://HND_7", "HND_7", std::nullopt, TransportType::Zenoh,
                          core::frame::DeviceKind::Unknown};
  auto discovered = devices.connect_protocol("net", "HND_7", record);
  ASSERT_TRUE(discovered) << discovered.error().message();
  EXPECT_EQ((*discovered)->kind(), BackendKind::Zenoh);
}

TEST(NetworkScans, AliveTokensAndSerialNumbers) {
  KZ_IN_NETNS();
  Zdev a("A_1", {"--scout"});
  Zdev b("B_2", {"--scout"});
  Zdev c("C_3", {"--scout"});
  Zdev d("D_4", {"--scout"});
  for (Zdev* dev : {&a, &b, &c, &d}) {
    ASSERT_TRUE(dev->ok());
    ASSERT_TRUE(dev->cmd("token"));
  }
  // The four devices cover the ways a serial number can be asked for: A_1 reports one, B_2 does
  // not answer, C_3 answers with an error and D_4 sends a document without the field.
  ASSERT_TRUE(a.cmd(R"(cap - json {"serial_number":"SN.A"})"));
  ASSERT_TRUE(b.cmd("knob @capability silent"));
  ASSERT_TRUE(c.cmd("knob @capability error nope"));
  ASSERT_TRUE(d.cmd(R"(cap - json {"device_id":3})"));

  std::vector<DiscoveredDevice> found;
  // Scouting needs time to find all four, so the scan is repeated until they are there.
  ASSERT_TRUE(eventually([&] {
    found = discovery::scan_zenoh();
    return found.size() == 4;
  }));
  std::set<std::string> addresses;
  for (const auto& f : found) {
    EXPECT_EQ(f.transport_type, TransportType::Zenoh);
    // This scan goes by the tokens alone, so `sn` is still the device key, even for A_1, which has
    // another serial number to report.
    EXPECT_EQ(f.address, "zenoh://" + *f.sn);
    addresses.insert(f.address);
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"zenoh://A_1", "zenoh://B_2", "zenoh://C_3",
                                              "zenoh://D_4"}));

  // Each serial number is asked within a second; a device slowed past it
  // shows its key instead, so a busy host may need another scan.
  const std::map<std::string, std::string> want{{"zenoh://A_1", "SN.A"},
                                                 {"zenoh://B_2", "B_2"},
                                                 {"zenoh://C_3", "C_3"},
                                                 {"zenoh://D_4", "D_4"}};
  std::map<std::string, std::string> sns;
  (void)eventually([&] {
    sns.clear();
    // Keyed by address, because the scan promises no order here. Where no serial number is
    // learned, the device key stays, so `sn` is set in all four records.
    for (const auto& f : DeviceManager::scan_network()) sns[f.address] = *f.sn;
    return sns == want;
  });
  // Compared once more outside the loop, so that a failure prints both maps; the result of the
  // polling itself is dropped.
  EXPECT_EQ(sns, want);

  // A direct record of the same device wins over its network record.
  discovery::ScanSources sources;
  // The USB and UDP sources are replaced so that attached hardware cannot change the count; the
  // network source is left as it is and finds the four devices.
  sources.usb = [] { return std::vector<DiscoveredDevice>{}; };
  sources.udp = [] {
    return std::vector<DiscoveredDevice>{
        {"10.0.0.5:9000", "A.1", "10.0.0.1", TransportType::Udp, core::frame::DeviceKind::Glove}};
  };
  auto merged = discovery::scan(sources);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].address, "10.0.0.5:9000");
}

TEST(NetworkScans, KeysThatCannotBeADeviceKeyAreSkipped) {
  KZ_IN_NETNS();
  Zdev good("G_1", {"--scout"});
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(good.cmd("token"));
  // A peer announcing a wildcard in the device segment.
  kz::Config config;
  // Port 0 lets the system choose a free port, so the peer does not compete for 7447.
  ASSERT_TRUE(config.insert_json5("listen/endpoints", R"(["tcp/127.0.0.1:0"])"));
  auto peer = kz::Session::open_blocking(std::move(config));
  ASSERT_TRUE(peer);
  // In a key expression, `$*` matches any text within a segment, so this token stands for all
  // names that begin with "a" and cannot name one device.
  auto token = (*peer)->liveliness().declare_token("kivo/a$*/@alive");
  ASSERT_TRUE(token) << token.error().message();
  log::ScopedCapture cap;
  std::vector<DiscoveredDevice> found;
  // One scan may see the bad token before the good device's: scan until both.
  ASSERT_TRUE(eventually([&] {
    found = discovery::scan_zenoh();
    return !cap.find("skipping alive token kivo/a$*/@alive").empty() && !found.empty();
  }));
  // Nothing is left of the bad token but its log line, and the scan goes on to the good device.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "zenoh://G_1");
}

// A session that does not open says why by its kind, and reads as it always
// did; each cause made on loopback: a configuration the stack refuses, a
// port taken by another socket, a peer that never answers the handshake.
TEST(NetworkSessions, AFailedOpenIsReportedByItsCause) {
  KZ_IN_NETNS();
  // A listener that never accepts: its port cannot be listened on again, and
  // a connection to it stays without a handshake.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0, so the system picks one; getsockname below reads it back into the same
  // structure.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // From here on the system completes TCP connections by itself, up to the backlog. A client
  // therefore connects, and then waits for a handshake that nobody answers.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Read only after getsockname, since before it the port in the structure is still 0.
  const std::string busy = fmt::format("tcp/127.0.0.1:{}", ntohs(a.sin_port));
  using K = ClientError::Kind;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    K kind;
    std::string text;  ///< what it reads as, from its start
  };
  const std::string failed = "Protocol error: Failed to open Zenoh session: ";
  // The same busy address serves two causes: listening on it fails with an i/o error, while
  // connecting to it runs into the 100 ms limit. The first row needs no socket: a client with
  // neither an endpoint nor scouting has no way to reach anyone.
  const Case cases[] = {
      {"configuration",
       {{"mode", "\"client\""}, {"scouting/multicast/enabled", "false"}},
       K::InvalidConfig,
       failed + "invalid configuration: a client needs a connect endpoint or scouting"},
      {"socket",
       {{"mode", "\"router\""},
        {"scouting/multicast/enabled", "false"},
        {"listen/endpoints", fmt::format("[\"{}\"]", busy)}},
       K::Transport,
       failed + "i/o error: "},
      {"time-out",
       {{"mode", "\"client\""},
        {"scouting/multicast/enabled", "false"},
        {"transport/unicast/open_timeout", "100"},
        {"connect/endpoints", fmt::format("[\"{}\"]", busy)}},
       K::OperationTimeout,
       failed + fmt::format("timed out: no handshake with {} within 100 ms", busy)},
  };
  auto rt = base::Runtime::multi_thread("open", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kz::Config config;
    // The keys are accepted one by one, even in the first row; the combination is refused only
    // when the session is opened.
    for (const auto& [key, value] : c.keys) ASSERT_TRUE(config.insert_json5(key, value)) << key;
    auto done = rt->block_on(session::open_with_timeout(std::move(config)));
    // The outer value says that the task finished, the inner one that the open failed.
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    const ClientError& e = done->error();
    EXPECT_EQ(e.kind(), c.kind);
    // The kind tells the causes apart, while the text keeps its "Protocol error: " start for those
    // who read or compare it.
    EXPECT_TRUE(e.reads_as_protocol());
    EXPECT_TRUE(e.message().starts_with(c.text)) << e.message();
    // The debug form holds the text in quotes and escaped, without the "Protocol error: " prefix.
    EXPECT_EQ(e.debug_text(), fmt::format("Protocol({:?})", e.text()));
    // Only the socket row has a transport error to look into, so the others must not ask for one.
    if (c.kind == K::Transport) {
      EXPECT_EQ(e.transport_error().kind(), TransportError::Kind::Io);
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace kivo::client
