/*
 * Turns a list of configured channels into a running recording. add_channel validates and stores
 * entries; start then works in two phases. The first does everything that can fail: create the
 * file, register channels, open sources, write metadata. The second spawns one task per channel
 * and one encoder task, joined by a shared frame channel, and returns a handle holding the
 * control, status, metrics, alert and cancel ends. Keep new fallible steps in the first phase, so
 * that an error never leaves tasks running.
 */
#include "recording/recorder.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/watch.hpp"
#include "base/log.hpp"
#include "core/schema/schema_registry.hpp"
#include "recording/channel_task.hpp"
#include "recording/encoder.hpp"
#include "recording/mcap_encoder.hpp"

namespace kivo::recording {

namespace {

constexpr std::string_view kTarget = "kivo_recording::recorder";
// Schema of a channel whose type has no entry in the schema text table.
constexpr std::string_view kObjectSchema = R"({"type":"object"})";

RecordingError missing_sn(const ChannelConfig& c) {
  return RecordingError::invalid_config(
      fmt::format("channel '{}' has Device scope but no device_sn", c.topic));
}

// The span only views the text, so the text must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view schema_text_for(std::uint16_t id) {
  const auto& texts = *core::schema_registry::SCHEMA_TEXTS;
  auto it = texts.find(id);
  return it == texts.end() ? kObjectSchema : std::string_view(it->second);
}

struct OpenedChannel {
  std::uint16_t channel_id;
  std::unique_ptr<RecordingSource> source;
};

}  // namespace

RecordingResult<void> TopicRecorder::add_channel(ChannelConfig config) {
  // Both checks come before the push, so a rejected config leaves the list unchanged.
  if (config.scope == ChannelScope::Device && !config.device_sn) {
    return std::unexpected(missing_sn(config));
  }
  if (std::ranges::any_of(channels_, [&](const auto& c) { return c.topic == config.topic; })) {
    return std::unexpected(RecordingError::duplicate_channel(config.topic));
  }
  channels_.push_back(std::move(config));
  return {};
}

RecordingResult<RecordingHandle> TopicRecorder::start(const std::string& output_path,
                                                      SourceOpener& opener, base::Runtime& runtime,
                                                      const StartOptions& options) const {
  if (channels_.empty()) {
    return std::unexpected(RecordingError::invalid_config("no channels configured"));
  }
  const Clock* clock = options.clock;
  // Declared first so that it goes last on an early return: the sources are
  // released before the file is finished.
  auto encoder = KIVO_TRY(McapEncoder::create(output_path, compression_, chunk_size_, *clock));
  auto [frame_tx, frame_rx] = frame_channel(kFrameChannelCapacity);
  base::CancellationToken cancel;
  auto paused = std::make_shared<std::atomic<bool>>(false);

  std::vector<EncoderState::Channel> encoder_channels;
  std::vector<OpenedChannel> opened;
  for (const auto& ch : channels_) {
    // The id assigned here ties together three things: the encoder's channel entry, the opened
    // source and the frames its task will queue.
    const auto channel_id =
        KIVO_TRY(encoder.ensure_channel(ch.topic, bytes_of(schema_text_for(ch.schema_id))));
    encoder_channels.push_back({channel_id, ch.topic, ch.expected_rate_hz});

    RecordingResult<std::unique_ptr<RecordingSource>> source;
    if (ch.scope == ChannelScope::Global) {
      source = opener.open_global(ch.schema_id, ch.subscribed_path());
    } else if (!ch.device_sn) {
      // Repeats the check of add_channel because the serial number is dereferenced in the branches
      // below.
      KIVO_ERROR(kTarget, "Device-scope channel missing device_sn channel={}", ch.topic);
      return std::unexpected(missing_sn(ch));
    } else if (!opener.has_device(*ch.device_sn)) {
      // Asked before open_device, whose contract covers only serial numbers that has_device
      // accepted.
      KIVO_ERROR(kTarget, "Device not found for channel subscription channel={} device_sn={}",
                 ch.topic, *ch.device_sn);
      return std::unexpected(
          RecordingError::invalid_config(fmt::format("device '{}' not found", *ch.device_sn)));
    } else {
      source = opener.open_device(*ch.device_sn, ch.schema_id, ch.subscribed_path());
    }
    // Returning here destroys `opened`, which releases the sources of the earlier channels; no
    // task has been spawned yet.
    if (!source) return std::unexpected(std::move(source.error()));
    opened.push_back({channel_id, std::move(*source)});
  }

  auto serials = opener.device_serials();
  // Makes the "devices" entry independent of the opener's order: B2 and A1 are written as "A1,B2".
  std::ranges::sort(serials);
  // The start time is cut to whole seconds: 5'900'000'000 ns is written as "5".
  const std::vector<std::pair<std::string, std::string>> info{
      {"channel_count", fmt::format("{}", channels_.size())},
      {"compression", std::string(compression_text(compression_))},
      {"devices", fmt::format("{}", fmt::join(serials, ","))},
      {"start_time", fmt::format("{}", clock->wall_ns() / 1'000'000'000)},
  };
  KIVO_TRY(encoder.write_metadata("recording_info", info));

  // From here on nothing fails.
  std::vector<RecordingHandle::ChannelTask> channel_tasks;
  channel_tasks.reserve(opened.size());
  // Each task owns its source and a copy of the frame sender. They share one pause flag, and each
  // gets a child token, so cancelling the parent in the handle stops them all.
  for (auto& ch : opened) {
    channel_tasks.push_back(RecordingHandle::ChannelTask::spawn(
        runtime, channel_recorder_task(std::move(ch.source), frame_tx, paused, cancel.child(),
                                       ch.channel_id, clock)));
  }

  auto [control_tx, control_rx] = base::mpsc::channel<EncoderCommand>(kControlChannelCapacity);
  // The bell must be taken before frame_rx moves into the encoder's arguments below.
  ControlSender control(std::move(control_tx), frame_rx.bell());
  auto [status_tx, status_rx] = base::watch::channel<RecordingStatus>(RecordingStatus{});
  auto [metrics_tx, metrics_rx] = base::watch::channel<QualityMetrics>(QualityMetrics{});
  auto [alert_tx, alert_rx] = base::broadcast::channel<RecordingAlert>(kAlertChannelCapacity);
  // alert_tx and paused are copied, not moved: the handle also needs the alert sender, and the
  // channel tasks hold the same pause flag. The other channel ends pass to the encoder for good.
  EncoderTaskArgs args{std::move(encoder),
                       std::move(frame_rx),
                       std::move(control_rx),
                       std::move(status_tx),
                       std::move(metrics_tx),
                       alert_tx,
                       std::move(encoder_channels),
                       paused,
                       clock,
                       nullptr,
                       clock->monotonic()};
  auto encoder_task_handle =
      RecordingHandle::EncoderTask::spawn(runtime, encoder_task(std::move(args)));
  {
    // The frame channel closes for the encoder once every channel task ended.
    auto released = std::move(frame_tx);
  }
  KIVO_INFO(kTarget, "Recording started path={} channels={}", output_path, channels_.size());
  {
    // Alert receivers exist only while somebody subscribes.
    auto released = std::move(alert_rx);
  }
  // The handle takes over the parent token, the task handles and the receiving ends of status and
  // metrics; the recorder keeps nothing of the recording and can start another.
  return RecordingHandle(RecordingHandle::Parts{
      std::move(channel_tasks), std::move(control), std::move(status_rx), std::move(metrics_rx),
      std::move(alert_tx), std::move(cancel), std::move(encoder_task_handle)});
}

}  // namespace kivo::recording
