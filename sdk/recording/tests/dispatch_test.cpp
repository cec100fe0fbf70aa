#include "base/async.hpp"
#include "sdk/recording/dispatch.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/schema_registry.hpp"
#include "core/schema/type_ids.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/hub/tests/relay.hpp"
#include "sdk/recording/json_source.hpp"
#include "sdk/recording/tests/hub_device.hpp"

namespace kivo::sdk::recording {
namespace {

namespace schema = core::schema;
using ::kivo::log::ScopedCapture;
using kivo::recording::NextFrame;
using kivo::recording::SourceEnded;
using sdk::testing::kSub;
using testing::HubDevice;
using namespace std::chrono_literals;

constexpr std::string_view kDispatchTarget = "kivo_recording::schema_dispatch";

/// The recordable ids as the dispatch's contract lists them, as runs.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 13> kAcceptedRuns{{
    {0x0001, 0x000C},
    {0x0011, 0x0015},
    {0x0100, 0x0106},
    {0x010A, 0x010B},
    {0x0110, 0x0110},
    {0x0114, 0x0118},
    {0x011A, 0x011C},
    {0x011F, 0x0151},
    {0x0211, 0x0212},
    {0x0215, 0x0215},
    {0x0220, 0x0222},
    {0x8001, 0x8007},
    {0x8101, 0x8102},
}};

bool accepted(std::uint32_t id) {
  for (auto [lo, hi] : kAcceptedRuns) {
    if (id >= lo && id <= hi) return true;
  }
  return false;
}

base::Bytes bytes(std::vector<std::uint8_t> v) { return base::Bytes(std::move(v)); }
base::Bytes varint(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  do {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return bytes(std::move(out));
}

std::string frame_text(const NextFrame& n) {
  if (auto* s = std::get_if<std::string>(&n)) return *s;
  if (std::holds_alternative<SourceEnded>(n)) return "<end>";
  return "<error> " + std::get<kivo::recording::RecordingError>(n).message();
}

class DispatchTest : public ::testing::Test {
 protected:
  NextFrame next(RecordingSource& s) {
    auto r = rt_->block_on(s.next_frame());
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : NextFrame(SourceEnded{});
  }
  std::unique_ptr<base::Runtime> rt_ = base::Runtime::multi_thread("disp-test", 2);
};

TEST_F(DispatchTest, BothDispatchersAcceptExactlyTheRecordableIds) {
  HubDevice d("RD1", 0, {{"p", 0x0000, 0, kSub, false}});
  std::size_t accepted_count = 0;
  {
    ScopedCapture cap(std::string(kDispatchTarget) + "=error");
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
      const auto sid = static_cast<std::uint16_t>(id);
      auto device_source = recording_subscription_dispatch(d.device, sid, "p");
      auto global_source = global_recording_subscription_dispatch(sid, "gnone");
      if (accepted(id)) {
        ++accepted_count;
        ASSERT_TRUE(device_source) << std::hex << id << ": " << device_source.error().message();
        ASSERT_FALSE(global_source);
        ASSERT_EQ(global_source.error().message(), "encode error: Path not found: gnone");
      } else {
        const auto text = fmt::format("unsupported schema: 0x{:04X}", sid);
        ASSERT_FALSE(device_source) << std::hex << id;
        ASSERT_EQ(device_source.error().message(), text);
        ASSERT_EQ(global_source.error().message(), text);
      }
    }
    EXPECT_EQ(accepted_count, 101u);
    const auto device_records = cap.find("Unsupported schema ID for recording subscription");
    const auto global_records = cap.find("Unsupported schema ID for global recording subscription");
    ASSERT_EQ(device_records.size(), 65536u - 101u);
    ASSERT_EQ(global_records.size(), 65536u - 101u);
    EXPECT_EQ(device_records.front().message,
              "Unsupported schema ID for recording subscription schema_id=0");
    EXPECT_EQ(global_records.back().message,
              "Unsupported schema ID for global recording subscription schema_id=65535");
    EXPECT_EQ(cap.records().size(), 2 * (65536u - 101u)) << "no other record of the dispatch";
  }
  // Only accepted ids subscribed; every source released its reference.
  EXPECT_EQ(d.client->subscribe_calls("p"), 101u);
  EXPECT_FALSE(d.refs("p"));
  // With nothing listening to the log the refusal is the same.
  EXPECT_EQ(recording_subscription_dispatch(d.device, 0x000D, "p").error().message(),
            "unsupported schema: 0x000D");
  EXPECT_EQ(global_recording_subscription_dispatch(0x9001, "p").error().message(),
            "unsupported schema: 0x9001");
  EXPECT_EQ(d.client->subscribe_calls("p"), 101u);
}

// --- Subscribe failures ---------------------------------------------------------

constexpr std::uint8_t kGlobalKind = 223;
hub::HandlerSlot g_relay_slot{&hub::testing::relay_factory};
constexpr std::array<hub::ResourceMethod, 1> kStream{hub::ResourceMethod::Sub};
constexpr std::array<std::string_view, 1> kRaw{"raw"};
const std::array<hub::VirtualResourceDescriptor, 1> kGlobalRows{
    hub::VirtualResourceDescriptor{"gtf", kRaw, kStream, &g_relay_slot, 0x8004, false, true,
                                   hub::HandlerRun::Inline},
};

class GlobalRows : public DispatchTest {
 protected:
  void SetUp() override { hub::testing::replace_table(kGlobalKind, kGlobalRows); }
  void TearDown() override {
    provider_.reset();
    hub::testing::restore_table(kGlobalKind);
  }
  void add_provider() {
    provider_.emplace("GP1", kGlobalKind,
                      std::vector<sdk::testing::TableRow>{{"raw", 0, 0, kSub, false}});
  }
  std::optional<std::size_t> global_refs() const {
    return hub::SubscriptionHub::global()->ref_count(hub::EntryKind::Global, "", "gtf");
  }
  std::optional<HubDevice> provider_;
};

TEST_F(GlobalRows, RefusedSubscribesCarryTheSdkText) {
  HubDevice d("RD2", 0, {{"typed", 0x0003, 0, kSub, false}});
  const auto mismatch = d.device.subscribe<std::int8_t>("typed").error().message();
  struct Case {
    std::string name;
    std::function<RecordingResult<std::unique_ptr<RecordingSource>>()> dispatch;
    std::string text;
    std::string hub_record;
  };
  const std::vector<Case> cases{
      {"absent topic", [&] { return recording_subscription_dispatch(d.device, 0x0003, "nope"); },
       "encode error: Path not found: nope", ""},
      {"another type", [&] { return recording_subscription_dispatch(d.device, 0x0005, "typed"); },
       "encode error: " + mismatch, ""},
      {"global without providers",
       [] { return global_recording_subscription_dispatch(0x8004, "tf"); },
       "encode error: Path not found: tf",
       "subscribe_virtual_global_typed: no connected device provides resource 'tf'"},
      {"global of another type",
       [this] {
         add_provider();
         return global_recording_subscription_dispatch(0x8007, "gtf");
       },
       "encode error: Internal error: Type mismatch for global 'gtf': expected FrameTransforms, "
       "got kivo_core::schemas::generated::point_cloud::PointCloud",
       ""},
  };
  EXPECT_EQ(mismatch, "Schema mismatch at 'typed': expected 0x0005, got 0x0003");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap("kivo_sdk::subscription_hub=error,kivo_recording=trace");
    auto r = c.dispatch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(cap.find("", "kivo_recording").empty()) << "the dispatch logs nothing of its own";
    if (!c.hub_record.empty()) {
      EXPECT_EQ(cap.find(c.hub_record).size(), 1u);
    }
  }
  EXPECT_EQ(d.client->subscribe_calls("typed"), 0u);
  EXPECT_FALSE(global_refs());
}

TEST_F(GlobalRows, TwoGlobalSourcesShareOneHubEntry) {
  add_provider();
  auto a = global_recording_subscription_dispatch(0x8004, "gtf");
  auto b = global_recording_subscription_dispatch(0x8004, "gtf");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(global_refs(), 2u);
  a->reset();
  EXPECT_EQ(global_refs(), 1u);
  // A frame of the merged stream reaches the remaining source as JSON.
  schema::FrameTransforms tf;
  tf.transforms.resize(1);
  provider_->client->feed("raw", bytes(core::payload::postcard_encode(tf)));
  EXPECT_EQ(frame_text(next(**b)), core::payload::json_encode(tf));
  b->reset();
  EXPECT_FALSE(global_refs());
}

// --- Sources --------------------------------------------------------------------

TEST_F(DispatchTest, EveryRecordableTypeWritesJsonValidAgainstItsSchema) {
  std::vector<sdk::testing::TableRow> table;
  std::vector<std::uint16_t> ids;
  for (auto id : schema::ALL_SCHEMA_TYPE_IDS) {
    if (!accepted(id)) continue;
    ids.push_back(id);
    table.push_back({fmt::format("r{:04x}", id), id, 0, kSub, false});
  }
  HubDevice d("RD3", 0, table);
  ::kivo::testing::TempDir dir("kivo-rec-json");
  std::ofstream json_lines(dir.path() / "json.txt", std::ios::binary);
  std::ofstream schema_lines(dir.path() / "schemas.txt", std::ios::binary);
  for (const auto& [id, text] : *core::schema_registry::SCHEMA_TEXTS) {
    schema_lines << fmt::format("{:04x} ", id) << text << '\n';
  }
  schema_lines.close();
  ASSERT_EQ(ids.size(), 101u);
  for (auto id : ids) {
    const auto path = fmt::format("r{:04x}", id);
    auto source = recording_subscription_dispatch(d.device, id, path);
    ASSERT_TRUE(source) << path << ": " << source.error().message();
    (void)schema::visit_type_id(id, [&]<class T>(std::type_identity<T>) {
      d.client->feed(path, bytes(core::payload::postcard_encode(T{})));
    });
    auto text = frame_text(next(**source));
    ASSERT_FALSE(text.starts_with("<")) << path << ": " << text;
    json_lines << fmt::format("{:04x} ", id) << text << '\n';
    const std::map<std::uint16_t, std::string> telling{
        {schema::type_id::kU32, "0"},
        {schema::type_id::kString, R"("")"},
        {schema::type_id::kFrameTransforms, R"({"transforms":[]})"}};
    if (auto it = telling.find(id); it != telling.end()) {
      EXPECT_EQ(text, it->second);
    }
  }
  json_lines.close();
  const std::string cmd = "KIVO_SCHEMA_TEXTS='" + (dir.path() / "schemas.txt").string() +
                          "' KIVO_PAYLOAD_JSON='" + (dir.path() / "json.txt").string() +
                          "' PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + KIVO_PAYLOAD_SCHEMA_CHECK +
                          " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
}

class SourceTest : public DispatchTest {
 protected:
  HubDevice d_{"RD4",
               0,
               {{"u", 0x0003, 0, kSub, false},
                {"f", 0x0009, 0, kSub, false},
                {"le", 0x0003, 2, kSub, false}}};
  std::unique_ptr<RecordingSource> open(std::uint16_t id, const std::string& path) {
    auto s = recording_subscription_dispatch(d_.device, id, path);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(SourceTest, EndsWhenTheSubscriptionIsClosedOrItsStreamGoes) {
  auto sub = d_.device.subscribe<std::uint32_t>("u");
  ASSERT_TRUE(sub);
  sub->close();
  auto closed = make_json_source(std::move(*sub));
  EXPECT_EQ(frame_text(next(*closed)), "<end>");
  EXPECT_EQ(frame_text(next(*closed)), "<end>");

  auto live = open(0x0003, "u");
  std::string out;
  auto pending = rt_->spawn([](RecordingSource& s, std::string& text) -> asio::awaitable<void> {
    text = frame_text(co_await s.next_frame());
  }(*live, out));
  d_.client->end_streams("u");
  ASSERT_TRUE(pending.join(10s));
  EXPECT_EQ(out, "<end>");
}

TEST_F(SourceTest, ALaggingSourceWarnsOnceAndGoesOnFromTheOldestKept) {
  d_.client->stream_capacity = 2048;
  auto source = open(0x0003, "u");
  // A second subscriber tells when the hub channel has taken every frame.
  auto watcher = d_.device.subscribe<std::uint32_t>("u");
  ASSERT_TRUE(watcher);
  for (std::uint32_t i = 0; i < 1030; ++i) d_.client->feed("u", varint(i));
  SdkResult<std::uint32_t> last = 0u;
  while (last && *last != 1029) last = watcher->recv_blocking(10s);
  ASSERT_TRUE(last);
  ScopedCapture cap("kivo_sdk::subscription=warn");
  EXPECT_EQ(frame_text(next(*source)), "6");
  EXPECT_EQ(frame_text(next(*source)), "7");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "Subscription for 'u' lagged 6 messages");
}

TEST_F(SourceTest, UndecodableItemsAreThisFramesErrorAndNaNIsNull) {
  auto u = open(0x0003, "u");
  auto f = open(0x0009, "f");
  auto le = open(0x0003, "le");
  ScopedCapture cap(std::string(kDispatchTarget) + "=warn");
  d_.client->feed("u", bytes({0xFF}));
  d_.client->feed("u", varint(300));
  const auto bad = frame_text(next(*u));
  EXPECT_TRUE(bad.starts_with("<error> encode error: Deserialization error: ")) << bad;
  EXPECT_EQ(frame_text(next(*u)), "300");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, ::kivo::log::Level::Warn);
  EXPECT_EQ(cap.records()[0].message, "Subscription recv error schema_id=3 error=" +
                                          bad.substr(std::string("<error> encode error: ").size()));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto nan_bits = std::bit_cast<std::uint32_t>(nan);
  d_.client->feed(
      "f", bytes({static_cast<std::uint8_t>(nan_bits), static_cast<std::uint8_t>(nan_bits >> 8),
                  static_cast<std::uint8_t>(nan_bits >> 16),
                  static_cast<std::uint8_t>(nan_bits >> 24)}));
  EXPECT_EQ(frame_text(next(*f)), "null");

  // Little-endian bytes are a form of the byte sequence only.
  for (int i = 0; i < 2; ++i) {
    d_.client->feed("le", bytes({1, 0, 0, 0}));
    const auto t = frame_text(next(*le));
    EXPECT_TRUE(t.starts_with("<error> encode error: Deserialization error: ")) << t;
  }
}

}  // namespace
}  // namespace kivo::sdk::recording
