#include "sdk/hub/runner.hpp"

#include <exception>
#include <utility>

#include <asio/post.hpp>

#include "base/async.hpp"
#include "base/log.hpp"

namespace kivo::sdk::hub {
namespace {
constexpr std::string_view kTarget = "kivo_sdk::subscription_hub";
}  // namespace

/// One input of a runner: hands what its channel publishes to the runner.
/// Holds the runner weakly: a runner that is gone takes nothing.
class HandlerRunner::InputTap final : public HubTap {
 public:
  InputTap(std::weak_ptr<HandlerRunner> runner, std::size_t input)
      : runner_(std::move(runner)), input_(input) {}
  void on_item(const HubFrame& item) override {
    if (auto r = runner_.lock()) r->accept(input_, item);
  }
  void on_closed() noexcept override {
    if (auto r = runner_.lock()) r->input_closed(input_);
  }
  void on_lagged(std::uint64_t n) override {
    if (auto r = runner_.lock()) r->input_lagged(input_, n);
  }

 private:
  std::weak_ptr<HandlerRunner> runner_;
  std::size_t input_;
};

std::shared_ptr<HandlerRunner> HandlerRunner::create(std::unique_ptr<Handler> handler,
                                                     HubSender output, HandlerRun run,
                                                     std::function<void()> on_end) {
  return std::shared_ptr<HandlerRunner>(
      new HandlerRunner(std::move(handler), std::move(output), run, std::move(on_end)));
}

HandlerRunner::HandlerRunner(std::unique_ptr<Handler> handler, HubSender output, HandlerRun run,
                             std::function<void()> on_end)
    : handler_(std::move(handler)), output_(std::move(output)), run_(run), on_end_(std::move(on_end)) {
  if (run_ == HandlerRun::OwnTask) {
    auto [tx, rx] = base::broadcast::channel<Item>(kHubChannelCapacity);
    queue_tx_.emplace(std::move(tx));
    queue_rx_.emplace(std::move(rx));
  }
}

HandlerRunner::~HandlerRunner() { task_.abort(); }

void HandlerRunner::attach(std::size_t input, HubReceiver rx) {
  auto tap = std::make_shared<InputTap>(weak_from_this(), input);
  // Values queued in `rx` reach the handler before this returns (inline).
  rx.into_tap(std::move(tap));
  std::lock_guard lock(mutex_);
  inputs_.push_back(std::move(rx));
}

void HandlerRunner::start(base::Runtime& runtime) {
  if (queue_rx_) {
    task_ = runtime.spawn(own_task(shared_from_this(), std::move(*queue_rx_)));
    queue_rx_.reset();
  }
  bool ended_now = false;
  bool release_now = false;
  {
    std::lock_guard lock(mutex_);
    runtime_ = &runtime;
    // Ended while its inputs were attached: nothing of a tap is held here.
    release_now = std::exchange(release_pending_, false);
    if (!release_now && !stopped_ && !ended_) {
      handler_->start(shared_from_this(), runtime);
      if (end_requested_) ended_now = end_locked();
    }
  }
  if (release_now) release();
  if (ended_now) ended();
}

void HandlerRunner::stop() {
  std::vector<HubReceiver> inputs;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    inputs.swap(inputs_);
    if (!ended_) {
      ended_ = true;
      (void)handler_->on_closed(0);
    }
    handler_->stop();
  }
  task_.abort();
  // Dropped without the lock: removing a tap waits for nothing of ours.
  inputs.clear();
}

void HandlerRunner::publish(HubFrame value) {
  std::lock_guard lock(output_mutex_);
  if (output_) (void)output_->send(std::move(value));
}

void HandlerRunner::ended() {
  // Mostly called from inside a delivery of an input (its end, or the value
  // the handler gave up on), whose tap's lock is held: letting go of a
  // receiver there would take a channel's lock after a tap's, the reverse of
  // the order a tap is attached in. So the runtime lets go, in order: the
  // inputs, then the output (which ends the resource), then `on_end`. Before
  // `start` there is no runtime yet; `start` lets go then.
  base::Runtime* runtime = nullptr;
  {
    std::lock_guard lock(mutex_);
    runtime = runtime_;
    if (runtime == nullptr) release_pending_ = true;
  }
  if (runtime != nullptr) {
    asio::post(runtime->executor(), [self = shared_from_this()] { self->release(); });
  }
}

void HandlerRunner::release() {
  std::vector<HubReceiver> inputs;
  std::optional<HubSender> output;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    inputs.swap(inputs_);
    tell = !stopped_;
  }
  inputs.clear();
  {
    std::lock_guard lock(output_mutex_);
    output.swap(output_);
  }
  output.reset();
  if (tell && on_end_) on_end_();
}

void HandlerRunner::end() { end_requested_ = true; }

void HandlerRunner::accept(std::size_t input, const HubFrame& frame) {
  if (queue_tx_) {
    (void)queue_tx_->send(Item{static_cast<std::uint32_t>(input), Item::Kind::Value, 0, frame});
    return;
  }
  run_value(input, frame);
  run_idle();
}

void HandlerRunner::input_lagged(std::size_t input, std::uint64_t n) {
  if (queue_tx_) {
    (void)queue_tx_->send(Item{static_cast<std::uint32_t>(input), Item::Kind::Lagged, n, {}});
    return;
  }
  run_lagged(input, n);
}

void HandlerRunner::input_closed(std::size_t input) {
  if (queue_tx_) {
    (void)queue_tx_->send(Item{static_cast<std::uint32_t>(input), Item::Kind::Closed, 0, {}});
    return;
  }
  run_closed(input);
}

bool HandlerRunner::end_locked() {
  if (ended_) return false;
  ended_ = true;
  return true;
}

void HandlerRunner::run_value(std::size_t input, const HubFrame& frame) {
  bool ended_now = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    try {
      handler_->on_value(input, frame, *this);
    } catch (const std::exception& e) {
      KIVO_ERROR(kTarget, "virtual resource handler failed: {}", e.what());
      end_requested_ = true;
    }
    if (end_requested_) ended_now = end_locked();
  }
  if (ended_now) ended();
}

void HandlerRunner::run_idle() {
  bool ended_now = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    try {
      handler_->on_idle(*this);
    } catch (const std::exception& e) {
      KIVO_ERROR(kTarget, "virtual resource handler failed: {}", e.what());
      end_requested_ = true;
    }
    if (end_requested_) ended_now = end_locked();
  }
  if (ended_now) ended();
}

void HandlerRunner::run_lagged(std::size_t input, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (!ended_) handler_->on_lagged(input, n);
}

void HandlerRunner::run_closed(std::size_t input) {
  bool ended_now = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (handler_->on_closed(input) || end_requested_) ended_now = end_locked();
  }
  if (ended_now) ended();
}

bool HandlerRunner::run_item(std::expected<Item, base::ChannelError> item) {
  if (!item) {
    if (item.error().kind() != base::ChannelErrorKind::Lagged) return false;
    // A lag counts against the first input: the queue mixes them all.
    run_lagged(0, item.error().lagged());
  } else {
    switch (item->kind) {
      case Item::Kind::Value:
        run_value(item->input, item->frame);
        break;
      case Item::Kind::Lagged:
        run_lagged(item->input, item->lagged);
        break;
      case Item::Kind::Closed:
        run_closed(item->input);
        break;
    }
  }
  std::lock_guard lock(mutex_);
  return !ended_;
}

asio::awaitable<void> HandlerRunner::own_task(std::shared_ptr<HandlerRunner> self,
                                              base::broadcast::Receiver<Item> queue) {
  for (;;) {
    // What is queued after the first item came together with it.
    if (!self->run_item(co_await queue.recv())) co_return;
    for (;;) {
      auto more = queue.try_recv();
      if (!more && more.error().kind() == base::ChannelErrorKind::Empty) break;
      if (!self->run_item(std::move(more))) co_return;
    }
    self->run_idle();
  }
}

}  // namespace kivo::sdk::hub
