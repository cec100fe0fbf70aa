#include "sdk/devices/glove/testing/handler_bed.hpp"

#include <thread>
#include <utility>

#include "sdk/user/paths.hpp"

namespace kivo::sdk::devices::glove::testing {

HandlerBed::HandlerBed(std::string sn, std::string user)
    : user_(std::move(user)),
      store_(std::make_shared<SdkParamStore>(std::move(sn), std::uint8_t{1}, user_, toml::table{})),
      runtime_(base::Runtime::multi_thread("glove-bed", 2)) {
  auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
  upstream_.emplace(std::move(tx));
  upstream_rx_.emplace(std::move(rx));
}

HandlerBed::~HandlerBed() { runtime_->shutdown(); }

void HandlerBed::set_hand_side(std::string_view side) {
  values["hand_side"] = core::payload::postcard_encode(std::string(side));
}

std::filesystem::path HandlerBed::models_dir() const {
  auto dir = user::hand_models_dir(user_);
  EXPECT_TRUE(dir) << dir.error().message();
  if (!dir) return {};
  std::filesystem::create_directories(*dir);
  return *dir;
}

SdkResult<void> HandlerBed::start(hub::HandlerFactory factory) {
  EXPECT_TRUE(upstream_rx_) << "a bed starts one handler";
  auto out = factory(std::move(*upstream_rx_), store_, values, *runtime_);
  upstream_rx_.reset();
  if (!out) return std::unexpected(std::move(out.error()));
  output_.emplace(std::move(*out));
  return {};
}

void HandlerBed::feed(std::vector<std::uint8_t> payload) {
  if (upstream_) (void)upstream_->send(hub::HubFrame(std::move(payload)));
}

void HandlerBed::close_upstream() { upstream_.reset(); }

void HandlerBed::drop_output() { output_.reset(); }

std::optional<hub::HubReceiver> HandlerBed::take_output() { return std::exchange(output_, std::nullopt); }

std::size_t HandlerBed::upstream_receivers() const {
  return upstream_ ? upstream_->receiver_count() : 0;
}

std::optional<hub::HubFrame> HandlerBed::next_frame(std::chrono::milliseconds wait) {
  if (!output_) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto item = output_->recv_blocking(left);
    if (item) return std::move(*item);
    // The output holds 16 items: a test that reads late skips what was lost.
    if (item.error().kind() != base::ChannelErrorKind::Lagged) return std::nullopt;
  }
}

bool HandlerBed::output_closes(std::chrono::milliseconds wait) {
  if (!output_) return false;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto item = output_->recv_blocking(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!item && item.error().kind() == base::ChannelErrorKind::Closed) return true;
  }
  return false;
}

bool HandlerBed::quiet_for(std::chrono::milliseconds wait) {
  if (!output_) return true;
  auto item = output_->recv_blocking(wait);
  return !item && item.error().kind() != base::ChannelErrorKind::Lagged &&
         item.error().kind() != base::ChannelErrorKind::Closed;
}

std::vector<std::string> HandlerBed::messages(log::Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : capture_.records()) {
    if (r.level == level && r.target == target) out.push_back(r.message);
  }
  return out;
}

bool HandlerBed::logged(log::Level level, std::string_view target, std::string_view message,
                        std::chrono::milliseconds wait) const {
  return kivo::testing::eventually(
      [&] {
        for (const auto& r : capture_.records()) {
          if (r.level == level && r.target == target && r.message == message) return true;
        }
        return false;
      },
      wait);
}

}  // namespace kivo::sdk::devices::glove::testing
