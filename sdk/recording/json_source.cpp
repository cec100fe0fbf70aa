#include "sdk/recording/json_source.hpp"

#include "base/async.hpp"
#include "base/log.hpp"

namespace kivo::sdk::recording {

namespace {

using kivo::recording::NextFrame;
using kivo::recording::RecordingError;

std::string failed(std::uint16_t schema_id, const SdkError& error) {
  auto text = error.message();
  KIVO_WARN("kivo_recording::schema_dispatch", "Subscription recv error schema_id={} error={}",
            schema_id, text);
  return text;
}

/// Each frame of the subscription as JSON into the sink's buffer.
class JsonTap final : public hub::HubTap {
 public:
  JsonTap(std::shared_ptr<kivo::recording::FrameSink> sink, std::uint8_t format,
          std::uint16_t schema_id, FrameJsonWriter write)
      : sink_(std::move(sink)), format_(format), schema_id_(schema_id), write_(write) {}

  void on_item(const hub::HubFrame& frame) override {
    auto written = write_(frame, format_, sink_->json_buffer());
    if (!written) {
      sink_->on_error(RecordingError::encode(failed(schema_id_, written.error())));
      return;
    }
    sink_->on_frame();
  }
  void on_closed() noexcept override { sink_->on_end(); }

 private:
  std::shared_ptr<kivo::recording::FrameSink> sink_;
  std::uint8_t format_;
  std::uint16_t schema_id_;
  FrameJsonWriter write_;
};

}  // namespace

bool JsonSource::push_to(std::shared_ptr<kivo::recording::FrameSink> sink) {
  if (subscription_.closed()) {
    sink->on_end();
    return true;
  }
  subscription_.deliver_to(std::make_shared<JsonTap>(
      std::move(sink), subscription_.payload_format(), schema_id_, write_));
  return true;
}

asio::awaitable<NextFrame> JsonSource::next_frame() {
  // The only suspension is inside the receive; once it has an item,
  // decoding and writing complete in the same step.
  co_return to_frame(co_await subscription_.recv());
}

std::optional<NextFrame> JsonSource::try_next_frame() {
  auto frame = subscription_.try_recv();
  if (!frame && frame.error().kind() == SdkError::Kind::NoData) return std::nullopt;
  return to_frame(std::move(frame));
}

NextFrame JsonSource::to_frame(SdkResult<hub::HubFrame> frame) const {
  auto ended_or_failed = [this](const SdkError& error) -> NextFrame {
    const auto kind = error.kind();
    if (kind == SdkError::Kind::Disconnected || kind == SdkError::Kind::StreamClosed) {
      return kivo::recording::SourceEnded{};
    }
    return RecordingError::encode(failed(schema_id_, error));
  };
  if (!frame) return ended_or_failed(frame.error());
  std::string json;
  json.reserve(kFrameJsonReserve);
  auto written = write_(*frame, subscription_.payload_format(), json);
  if (!written) return ended_or_failed(written.error());
  return json;
}

}  // namespace kivo::sdk::recording
