/*
 * Checks the parts of discovery that need no device: decoding an answer frame, comparing subnets,
 * merging records and parsing network keys. Frames are built by answer_payload and frame_of, then
 * handed to parse_discover_response whole or damaged. The merge tests run tables of input and
 * expected lists through merge_scan_results and merge_udp_record, where order matters as well as
 * content. The Scan tests put lambdas in ScanSources, so scan() runs its full path of collecting,
 * merging and logging on fixed records.
 */
#include "client/discovery/discovery.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "client/presence/keys.hpp"
#include "client/tests/discovered_device_print.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// A whole frame as a device sends it (built here, checked elsewhere
/// against the simulated device's own encoder).
Bytes frame_of(std::uint8_t msg_type, const Bytes& payload) {
  core::frame::FrameBuilder b;
  b.header.msg_type = msg_type;
  EXPECT_TRUE(b.set_payload(payload).has_value());
  Bytes out(core::frame::kFrameBufferSize);
  auto n = core::frame::Frame::encode(b, out);
  // The buffer starts at the largest frame size and is cut to the encoded length; a failed encode
  // gives an empty vector.
  out.resize(n ? *n : 0);
  return out;
}

/// Status prefix, then the DISCOVER answer record.
Bytes answer_payload(std::uint16_t status, std::uint8_t type_code, std::uint16_t port,
                     std::string sn, Bytes ip = {10, 0, 0, 7}) {
  Bytes p = {static_cast<std::uint8_t>(status),
             static_cast<std::uint8_t>(status >> 8),
             0x01,
             type_code,
             1,
             2,
             3};
  // The port is written seven bits at a time, low bits first, with the top bit marking that
  // another byte follows. 7447 is 58 * 128 + 23, so it becomes 0x97, 0x3A. Two bytes hold 14 bits,
  // so ports passed in must stay below 16384.
  if (port < 0x80) {
    p.push_back(static_cast<std::uint8_t>(port));
  } else {
    p.push_back(static_cast<std::uint8_t>(port | 0x80));
    p.push_back(static_cast<std::uint8_t>(port >> 7));
  }
  // The serial number fills a fixed 16 bytes: shorter ones are padded with zeros, longer ones are
  // cut.
  sn.resize(16, '\0');
  p.insert(p.end(), sn.begin(), sn.end());
  p.insert(p.end(), ip.begin(), ip.end());
  return p;
}

TEST(ParseDiscoverResponse, AcceptsOnlyValidSuccessfulAnswers) {
  auto good = frame_of(0x01, answer_payload(0, 2, 7447, "HND-1"));
  auto bad_crc = good;
  bad_crc.back() ^= 0xFF;
  auto truncated = answer_payload(0, 2, 7447, "HND-1");
  // One byte of the IP address is dropped before framing, so the frame is well formed and just the
  // record inside is short.
  truncated.resize(truncated.size() - 1);
  struct Case {
    const char* name;
    Bytes frame;
  };
  // Each row breaks one thing in an otherwise acceptable answer, so a row that gets accepted
  // points at the check that is gone.
  const Case refused[] = {
      {"wrong type", frame_of(0x03, answer_payload(0, 2, 7447, "HND-1"))},
      {"status 3", frame_of(0x01, answer_payload(3, 2, 7447, "HND-1"))},
      {"crc", bad_crc},
      {"short record", frame_of(0x01, truncated)},
      {"two bytes", frame_of(0x01, {0, 0})},
      {"header only", Bytes(good.begin(), good.begin() + 18)},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_discover_response(c.frame)) << c.name;

  auto got = parse_discover_response(good);
  ASSERT_TRUE(got);
  // The zero padding added by answer_payload must not show up in the decoded serial number.
  EXPECT_EQ(got->sn, "HND-1");
  EXPECT_EQ(got->address, "10.0.0.7:7447");
  EXPECT_EQ(got->device_type, 2);

  // Port 0: no address of its own; a code above 3 stays raw here.
  got = parse_discover_response(frame_of(0x01, answer_payload(0, 9, 0, "G")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address, std::nullopt);
  EXPECT_EQ(got->device_type, 9);
}

TEST(SameSubnet, ComparesFirstThreePartsAsText) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The parts are compared as strings and there must be four of them: "10.0.0.1.5" fails although
  // its first three parts match, "010" differs from "10", and letters are accepted.
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.200", true},
      {"192.168.1.10", "192.168.2.10", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0", "10.0.0.1", false},
      {"10.0.0.1.5", "10.0.0.1", false},
      {"010.0.0.1", "10.0.0.1", false},
      {"", "", false},
      {"a.b.c.d", "a.b.c.e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_subnet(c.a, c.b), c.same) << c.a << " " << c.b;
}

// The device kind is fixed to Unknown, so comparisons of whole records turn on address, serial
// number, interface and transport.
DiscoveredDevice dev(std::string address, std::optional<std::string> sn, TransportType t,
                     std::optional<std::string> local_ip = std::nullopt) {
  return DiscoveredDevice{std::move(address), std::move(sn), std::move(local_ip), t,
                          core::frame::DeviceKind::Unknown};
}

TEST(ScanMerge, OneRecordPerSerialNumberDirectRecordsWin) {
  const auto usb = TransportType::Usb;
  const auto udp = TransportType::Udp;
  const auto zen = TransportType::Zenoh;
  struct Case {
    const char* name;
    std::vector<DiscoveredDevice> in;
    std::vector<DiscoveredDevice> out;
  };
  const Case cases[] = {
      {"usb before udp",
       {dev("/dev/ttyACM0", "A", usb), dev("10.0.0.2:5000", "A", udp)},
       {dev("/dev/ttyACM0", "A", usb)}},
      {"udp replaces an earlier network record, in place",
       {dev("zenoh://A_1", "A_1", zen), dev("zenoh://B", "B", zen),
        dev("10.0.0.2:5000", "A.1", udp)},
       {dev("10.0.0.2:5000", "A.1", udp), dev("zenoh://B", "B", zen)}},
      {"network after udp is dropped",
       {dev("10.0.0.2:5000", "A.1", udp), dev("zenoh://A_1", "A_1", zen)},
       {dev("10.0.0.2:5000", "A.1", udp)}},
      {"a second network record is dropped",
       {dev("zenoh://A", "A", zen), dev("zenoh://A", "A", zen)},
       {dev("zenoh://A", "A", zen)}},
      {"a UDP record marked Zenoh by its port still replaces a liveliness one",
       {dev("zenoh://A", "A", zen), dev("10.0.0.2:7447", "A", zen)},
       {dev("10.0.0.2:7447", "A", zen)}},
      {"records without serial number are all kept",
       {dev("/dev/ttyACM0", std::nullopt, usb), dev("/dev/ttyACM0", std::nullopt, usb)},
       {dev("/dev/ttyACM0", std::nullopt, usb), dev("/dev/ttyACM0", std::nullopt, usb)}},
      {"distinct serial numbers keep their order",
       {dev("/dev/a", "B", usb), dev("10.0.0.3:1", "A", udp), dev("zenoh://C", "C", zen)},
       {dev("/dev/a", "B", usb), dev("10.0.0.3:1", "A", udp), dev("zenoh://C", "C", zen)}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_scan_results(c.in), c.out) << c.name;
}

TEST(UdpMerge, SameSubnetInterfacePreferred) {
  const auto udp = TransportType::Udp;
  struct Case {
    const char* name;
    std::vector<DiscoveredDevice> list;
    DiscoveredDevice add;
    std::vector<DiscoveredDevice> out;
    // Set when the merge must swap the stored record, the one outcome here that writes the log
    // line.
    bool logged;
  };
  const auto far = dev("10.0.1.5:5000", "A", udp, "192.168.1.2");
  const auto near = dev("10.0.1.5:5000", "A", udp, "10.0.1.2");
  const Case cases[] = {
      {"new serial number appended",
       {far},
       dev("10.0.1.6:5000", "B", udp, "10.0.1.2"),
       {far, dev("10.0.1.6:5000", "B", udp, "10.0.1.2")},
       false},
      {"near replaces far", {far}, near, {near}, true},
      {"far never replaces near", {near}, far, {near}, false},
      {"an earlier near record stays",
       {near},
       dev("10.0.1.5:5000", "A", udp, "10.0.1.9"),
       {near},
       false},
      {"near replaces one without interface", {dev("10.0.1.5:5000", "A", udp)}, near, {near}, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps log lines of earlier rows out of the count.
    log::ScopedCapture cap("debug");
    // The merge changes the list in place, so it works on a copy of the constant row.
    auto list = c.list;
    merge_udp_record(list, c.add);
    EXPECT_EQ(list, c.out) << c.name;
    EXPECT_EQ(cap.find("(same subnet preferred)", "kivo_client::discovery").size(),
              c.logged ? 1u : 0u)
        << c.name;
  }
}

TEST(Scan, MergesTheScansAndLogsEachDevice) {
  log::ScopedCapture cap("debug");
  ScanSources sources;
  sources.usb = [] {
    return std::vector{dev("/dev/ttyACM0", "GLV.1", TransportType::Usb),
                       dev("/dev/ttyACM1", std::nullopt, TransportType::Usb)};
  };
  sources.udp = [] {
    return std::vector{dev("10.0.0.9:5000", "HND", TransportType::Udp, "10.0.0.1"),
                       dev("10.0.0.8:5000", "X", TransportType::Udp)};
  };
  sources.network = [] {
    return std::vector{dev("zenoh://GLV_1", "GLV_1", TransportType::Zenoh),
                       dev("zenoh://Z", "Z", TransportType::Zenoh)};
  };
  auto out = scan(sources);
  // Six records go in and five come out, because the network record GLV_1 is the USB device GLV.1
  // again. USB comes first, then UDP, then network, which puts Z last.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].address, "/dev/ttyACM0");
  EXPECT_EQ(out[4].address, "zenoh://Z");
  // The "Found" counts are taken before merging, hence 2 Zenoh devices although one is dropped. A
  // missing serial number prints as "unknown", and "via" appears just for the record with a local
  // interface.
  for (const char* line : {"Found 2 USB devices", "Found 2 UDP devices", "Found 2 Zenoh devices",
                           "  - GLV.1 (USB: /dev/ttyACM0)", "  - unknown (USB: /dev/ttyACM1)",
                           "HND (ip: 10.0.0.9:5000, via 10.0.0.1)", "X (ip: 10.0.0.8:5000)",
                           "  - Z (Zenoh: zenoh://Z)", "discovery::scan UDP+USB count: 5"}) {
    EXPECT_EQ(cap.find(line, "kivo_client::discovery").size(), 1u) << line;
  }
}

TEST(Scan, AFailingScanContributesNothing) {
  log::ScopedCapture cap("debug");
  ScanSources sources;
  sources.usb = []() -> std::vector<DiscoveredDevice> { throw std::runtime_error("boom"); };
  sources.udp = [] { return std::vector{dev("10.0.0.8:5000", "X", TransportType::Udp)}; };
  // An empty source is skipped, while the throwing one above is caught; neither writes a count
  // line, and the UDP result still comes through.
  sources.network = nullptr;
  auto out = scan(sources);
  EXPECT_EQ(out, std::vector{dev("10.0.0.8:5000", "X", TransportType::Udp)});
  EXPECT_TRUE(cap.find("USB devices").empty());
  EXPECT_TRUE(cap.find("Zenoh devices").empty());
}

}  // namespace
}  // namespace kivo::client::discovery

namespace kivo::client::manager {
namespace {

TEST(NodeToken, ParsesFourSegmentKeysOnly) {
  struct Case {
    const char* key;
    std::optional<std::uint32_t> node;
  };
  // The node number may carry one leading plus and must fit 32 bits: 4294967295 passes and one
  // more fails. The device segment is not checked, so it may hold dots or be empty. A leading
  // slash fails because it shifts the segments by one.
  const Case cases[] = {
      {"kivo/dev_1/@node/7", 7},
      {"kivo/any.key/@node/+12", 12},
      {"kivo//@node/0", 0},
      {"kivo/d/@node/4294967295", 4294967295u},
      {"kivo/d/@node/4294967296", std::nullopt},
      {"kivo/d/@node/+", std::nullopt},
      {"kivo/d/@node/", std::nullopt},
      {"kivo/d/@node/-1", std::nullopt},
      {"kivo/d/@node/+-1", std::nullopt},
      {"kivo/d/@node/++1", std::nullopt},
      {"kivo/d/@node/ 7", std::nullopt},
      {"kivo/d/@node/7x", std::nullopt},
      {"kivo/d/@node/7/extra", std::nullopt},
      {"kivo/d/@node", std::nullopt},
      {"kiva/d/@node/7", std::nullopt},
      {"kivo/d/@nodes/7", std::nullopt},
      {"/kivo/d/@node/7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_token(c.key), c.node) << c.key;
}

TEST(DeviceKeys, Texts) {
  // Every dot is replaced, which is the same pairing of "GLV.1" with "GLV_1" that the merge relies
  // on.
  EXPECT_EQ(sanitize_name("GLV.1.2_x"), "GLV_1_2_x");
  EXPECT_EQ(status_key("GLV_1"), "kivo/GLV_1/@status");
  EXPECT_EQ(node_token_pattern("GLV_1"), "kivo/GLV_1/@node/*");
}

}  // namespace
}  // namespace kivo::client::manager
