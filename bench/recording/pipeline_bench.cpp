// Recording pipeline: frames per second from a hub channel through the typed
// JSON source, the channel recorder task and the encoder into the file, for
// 1 and 8 channels of a transforms record (about 370 bytes of JSON), beside the
// MCAP encoder alone writing the same JSON; and allocations per frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "bench/alloc_count.hpp"
#include "core/payload/codec.hpp"
#include "recording/mcap_encoder.hpp"
#include "recording/recorder.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"
#include "sdk/recording/start.hpp"

namespace {

namespace hub = kivo::sdk::hub;
namespace rec = kivo::recording;
using kivo::bench::g_allocs;
using kivo::sdk::testing::FakeClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kSn = "BENCH1";
// Per round at most 1000 frames a channel and 4000 in all: each hub channel
// (1024) and the frame channel (4096) hold a whole round, so nothing is
// dropped and every frame fed is written.
const int kFramesPerRound = 4000 * (std::getenv("BIG") ? 25 : 1);
const int kFramesPerChannel = 1000 * (std::getenv("BIG") ? 25 : 1);
constexpr int kRounds = 10;

// Two stamped transforms, as the glove's tf stream carries them.
kivo::core::schema::FrameTransforms sample() {
  kivo::core::schema::FrameTransforms v;
  for (const char* child : {"palm", "index_tip"}) {
    kivo::core::schema::FrameTransform t;
    t.timestamp_us = 1'700'000'000'123'456;
    t.parent_frame_id = "world";
    t.child_frame_id = child;
    t.translation = {0.125f, -0.25f, 0.5f};
    t.rotation = {0.0f, 0.0f, 0.70710677f, 0.70710677f};
    v.transforms.push_back(t);
  }
  return v;
}

struct Figures {
  double frames_per_s = 0;
  double allocs_per_frame = 0;
};

std::filesystem::path temp_file(const char* name) {
  return std::filesystem::temp_directory_path() /
         (std::string("kivo_bench_") + name + "_" + std::to_string(::getpid()) + ".mcap");
}

// The whole road: feed each channel's device stream, end the streams so every
// channel task ends after its last frame, then stop (the encoder writes what
// is queued and finishes the file).
Figures pipeline(int channels) {
  std::vector<kivo::sdk::testing::TableRow> table;
  for (int c = 0; c < channels; ++c) {
    table.push_back({"imu" + std::to_string(c), 0x8004, 0, kivo::sdk::testing::kSub, false});
  }
  auto client = std::make_shared<FakeClient>(kSn, table);
  client->stream_capacity = 4096;
  kivo::sdk::Device device(kSn, client,
                           std::make_shared<kivo::sdk::SdkParamStore>(kSn, 0, "", kivo::sdk::ParamTable{}),
                           nullptr, true);
  hub::SubscriptionHub::global()->register_client(kSn, 0, device.param_store(), client);
  rec::TopicRecorder recorder;
  for (int c = 0; c < channels; ++c) {
    auto path = "imu" + std::to_string(c);
    (void)recorder.add_channel(
        {std::string(kSn) + "/" + path, path, kSn, 0, 0x8004, rec::ChannelScope::Device});
  }
  auto runtime = kivo::base::Runtime::multi_thread("bench-rec", 4);
  const kivo::base::Bytes frame(kivo::core::payload::postcard_encode(sample()));
  const int per_channel = std::min(kFramesPerChannel, kFramesPerRound / channels);
  const auto file = temp_file("pipeline");
  kivo::sdk::recording::DeviceMap devices{{kSn, device}};

  kivo::log::ScopedCapture encoder_log("kivo_recording::encoder=info");
  Clock::duration busy{};
  std::int64_t allocs = 0;
  std::uint64_t written = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto handle = kivo::sdk::recording::start_recording(recorder, file, devices, *runtime);
    if (!handle) {
      std::fprintf(stderr, "start failed: %s\n", handle.error().message().c_str());
      std::exit(1);
    }
    const auto a0 = g_allocs.load();
    const auto t0 = Clock::now();
    for (int i = 0; i < per_channel; ++i) {
      for (int c = 0; c < channels; ++c) client->feed("imu" + std::to_string(c), frame);
    }
    const auto t1 = Clock::now();
    for (int c = 0; c < channels; ++c) client->end_streams("imu" + std::to_string(c));
    // Every channel task has drained its source and ended once the encoder
    // sees its frame channel close.
    while (encoder_log.find("frame channel closed").empty()) std::this_thread::yield();
    const auto t2 = Clock::now();
    encoder_log.clear();
    auto summary = runtime->block_on(std::move(*handle).stop());
    const auto t3 = Clock::now();
    if (std::getenv("TIMES")) std::fprintf(stderr, "feed %.2f ms, end %.2f ms, stop %.2f ms\n",
      std::chrono::duration<double, std::milli>(t1 - t0).count(),
      std::chrono::duration<double, std::milli>(t2 - t1).count(),
      std::chrono::duration<double, std::milli>(t3 - t2).count());
    busy += Clock::now() - t0;
    allocs += g_allocs.load() - a0;
    if (!summary || !*summary) {
      std::fprintf(stderr, "stop failed\n");
      std::exit(1);
    }
    written += (*summary)->total_frames;
  }
  hub::SubscriptionHub::global()->unregister_device(kSn);
  std::filesystem::remove(file);
  if (written != static_cast<std::uint64_t>(kRounds * per_channel * channels)) {
    std::fprintf(stderr, "frames lost: %llu written\n", static_cast<unsigned long long>(written));
  }
  const double s = std::chrono::duration<double>(busy).count();
  return {static_cast<double>(written) / s,
          static_cast<double>(allocs) / static_cast<double>(written)};
}

// The baseline: the same JSON text written by the MCAP encoder alone.
Figures writer_alone(int channels) {
  const auto json = kivo::core::payload::json_encode(sample());
  const std::string schema = R"({"type":"object"})";
  const auto file = temp_file("writer");
  Clock::duration busy{};
  std::int64_t allocs = 0;
  std::uint64_t written = 0;
  const int per_channel = std::min(kFramesPerChannel, kFramesPerRound / channels);
  for (int round = 0; round < kRounds; ++round) {
    auto enc = rec::McapEncoder::create(file, rec::Compression::Lz4, 4 * 1024 * 1024);
    std::vector<std::uint16_t> ids;
    for (int c = 0; c < channels; ++c) {
      ids.push_back(*enc->ensure_channel(
          "imu" + std::to_string(c),
          {reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size()}));
    }
    const auto a0 = g_allocs.load();
    const auto t0 = Clock::now();
    for (int i = 0; i < per_channel; ++i) {
      for (auto id : ids) {
        const auto t = static_cast<std::uint64_t>(i);
        (void)enc->write_frame(id, t, t,
                               {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
        ++written;
      }
    }
    (void)enc->finish();
    busy += Clock::now() - t0;
    allocs += g_allocs.load() - a0;
  }
  std::filesystem::remove(file);
  const double s = std::chrono::duration<double>(busy).count();
  return {static_cast<double>(written) / s,
          static_cast<double>(allocs) / static_cast<double>(written)};
}

}  // namespace

int main() {
  std::printf("JSON per frame: %zu bytes\n", kivo::core::payload::json_encode(sample()).size());
  std::printf("%-9s %16s %16s %7s %18s %18s\n", "channels", "pipeline fr/s", "writer fr/s", "ratio",
              "pipeline alloc/fr", "writer alloc/fr");
  for (int channels : {1, 8}) {
    const auto base = writer_alone(channels);
    const auto full = pipeline(channels);
    std::printf("%-9d %16.0f %16.0f %7.3f %18.2f %18.2f\n", channels, full.frames_per_s,
                base.frames_per_s, full.frames_per_s / base.frames_per_s, full.allocs_per_frame,
                base.allocs_per_frame);
  }
  return 0;
}
