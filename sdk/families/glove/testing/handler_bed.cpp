/*
 * Runs one handler between two channels: fed frames go into the upstream channel, a runner passes
 * them to the handler, and its results are read from an output channel. The output receiver exists
 * only after a successful start, and there is just one of it: next_frame, output_closes and
 * quiet_for consume from it, while then and take_output move it away. The upstream receiver is
 * likewise handed over once, so a bed cannot be started a second time.
 */
#include "sdk/families/glove/testing/handler_bed.hpp"

#include <thread>
#include <utility>

#include "sdk/user/paths.hpp"

namespace kivo::sdk::families::glove::testing {

// The user name is copied into the store, not moved, because models_dir needs it later. Member
// order matters too: the log capture and the temporary home are constructed before the store.
HandlerBed::HandlerBed(std::string sn, std::string user)
    : user_(std::move(user)),
      store_(std::make_shared<SdkParamStore>(std::move(sn), std::uint8_t{1}, user_, ParamTable{})),
      runtime_(base::Runtime::multi_thread("glove-bed", 2)) {
  auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
  upstream_.emplace(std::move(tx));
  upstream_rx_.emplace(std::move(rx));
}

HandlerBed::~HandlerBed() {
  // The runner is let go while the runtime it was started on still exists.
  stop();
  runtime_->shutdown();
}

void HandlerBed::set_hand_side(std::string_view side) {
  values["hand_side"] = core::payload::postcard_encode(std::string(side));
}

std::filesystem::path HandlerBed::models_dir() const {
  auto dir = user::hand_models_dir(user_);
  EXPECT_TRUE(dir) << dir.error().message();
  // EXPECT_TRUE records the failure but does not return, so the error has to be kept away from the
  // dereference below.
  if (!dir) return {};
  std::filesystem::create_directories(*dir);
  return *dir;
}

SdkResult<void> HandlerBed::start(hub::HandlerFactory factory, hub::HandlerRun run,
                                  std::vector<hub::HubReceiver> more_inputs) {
  EXPECT_TRUE(upstream_rx_) << "a bed starts one handler";
  // The receiver moves into a local before the factory runs. If the factory fails, returning
  // destroys it, and upstream_receivers() drops to 0.
  auto input = std::move(*upstream_rx_);
  upstream_rx_.reset();
  auto handler = factory(store_, values);
  if (!handler) return std::unexpected(std::move(handler.error()));
  auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
  output_.emplace(std::move(rx));
  runner_ = hub::HandlerRunner::create(std::move(*handler), std::move(tx), run, nullptr);
  // Input 0 is the upstream; extra input i becomes input i + 1. All are attached before the runner
  // starts.
  runner_->attach(0, std::move(input));
  for (std::size_t i = 0; i < more_inputs.size(); ++i) {
    runner_->attach(i + 1, std::move(more_inputs[i]));
  }
  runner_->start(*runtime_);
  return {};
}

void HandlerBed::feed(std::vector<std::uint8_t> payload) {
  feed_frame(hub::HubFrame(std::move(payload)));
}

void HandlerBed::feed_frame(hub::HubFrame frame) {
  // After close_upstream there is no sender, and the frame is dropped silently.
  if (upstream_) (void)upstream_->send(std::move(frame));
}

void HandlerBed::close_upstream() { upstream_.reset(); }

void HandlerBed::stop() {
  if (runner_) runner_->stop();
  runner_.reset();
}

// Moving out of an optional leaves it engaged; the exchange empties it, so later reads see that
// there is no output.
std::optional<hub::HubReceiver> HandlerBed::take_output() { return std::exchange(output_, std::nullopt); }

SdkResult<Chained> chain(hub::HubReceiver input, hub::HandlerFactory factory,
                         std::shared_ptr<SdkParamStore> store, hub::DependencyValues values,
                         base::Runtime& runtime, hub::HandlerRun run) {
  auto handler = factory(std::move(store), std::move(values));
  if (!handler) return std::unexpected(std::move(handler.error()));
  auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
  Chained out(hub::HandlerRunner::create(std::move(*handler), std::move(tx), run, nullptr),
              std::move(rx));
  out.runner->attach(0, std::move(input));
  out.runner->start(runtime);
  return out;
}

SdkResult<Chained> HandlerBed::then(hub::HandlerFactory factory, hub::HandlerRun run) {
  EXPECT_TRUE(output_) << "the output was taken";
  auto input = std::move(*output_);
  output_.reset();
  return chain(std::move(input), factory, store_, values, *runtime_, run);
}

std::size_t HandlerBed::upstream_receivers() const {
  return upstream_ ? upstream_->receiver_count() : 0;
}


std::optional<hub::HubFrame> HandlerBed::next_frame(std::chrono::milliseconds wait) {
  if (!output_) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The time left is computed anew on each pass, so skipped internal frames and lag reports do
    // not extend the deadline. Truncation to whole milliseconds ends the wait when less than 1 ms
    // remains, and a wait of 0 returns without looking at the channel.
    if (left.count() <= 0) return std::nullopt;
    auto item = output_->recv_blocking(left);
    // A subscriber never sees what only the handlers after this one see.
    if (item && item->internal()) continue;
    if (item) return std::move(*item);
    // A test that reads late skips what was lost.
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
  // Only a plain timeout counts as quiet. Lagged means frames did arrive and were lost, and Closed
  // means the stream ended. An internal frame also breaks the quiet, unlike in next_frame.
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
  // Polls because the record may come from another thread, whereas messages() takes a snapshot and
  // needs the work to be finished first.
  return kivo::testing::eventually(
      [&] {
        for (const auto& r : capture_.records()) {
          if (r.level == level && r.target == target && r.message == message) return true;
        }
        return false;
      },
      wait);
}

}  // namespace kivo::sdk::families::glove::testing
