#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "core/payload/codec.hpp"
#include "sdk/hub/handler.hpp"
#include "sdk/hub/runner.hpp"
#include "sdk/params/param_store.hpp"

/// Test support: one glove handler on a bench of its own, fed and read the
/// way the hub does it.
namespace kivo::sdk::families::glove::testing {

/// A handler wired to an input as the hub wires a resource to the one it
/// depends on, with a receiver of its output; stopped when dropped.
struct Chained {
  std::shared_ptr<hub::HandlerRunner> runner;
  hub::HubReceiver output;
  Chained(std::shared_ptr<hub::HandlerRunner> r, hub::HubReceiver out)
      : runner(std::move(r)), output(std::move(out)) {}
  Chained(Chained&&) noexcept = default;
  Chained& operator=(Chained&&) = delete;
  ~Chained() {
    if (runner) runner->stop();
  }
};

/// Makes a handler with `factory` and feeds it from `input`.
[[nodiscard]] SdkResult<Chained> chain(hub::HubReceiver input, hub::HandlerFactory factory,
                                       std::shared_ptr<SdkParamStore> store,
                                       hub::DependencyValues values, base::Runtime& runtime,
                                       hub::HandlerRun run = hub::HandlerRun::Inline);

/// A handler test bed: a runtime of its own, the upstream channel the hub
/// would feed (capacity 1024, its receiver made at once, so items fed
/// before `start` wait for the handler), a real parameter store of a named
/// user in a temporary HOME, the dependency values, and log capture.
/// `start` makes the handler with a factory and wires it as the hub does
/// (`hub::HandlerRunner`): the upstream is its first input, and a receiver
/// of its output channel is kept. One test thread drives it.
class HandlerBed {
 public:
  static constexpr std::string_view kSn = "GLV1-BED-0001";
  static constexpr std::string_view kUser = "bed-user";

  /// `user` "" binds the default user.
  explicit HandlerBed(std::string sn = std::string(kSn), std::string user = std::string(kUser));
  /// Shuts the runtime down first, ending what still runs.
  ~HandlerBed();
  HandlerBed(const HandlerBed&) = delete;
  HandlerBed& operator=(const HandlerBed&) = delete;

  // --- Inputs -----------------------------------------------------------------

  /// The dependency values the factory receives.
  hub::DependencyValues values;
  /// `hand_side` as the glove returns it (a postcard String).
  void set_hand_side(std::string_view side);

  SdkParamStore& store() { return *store_; }
  const std::shared_ptr<SdkParamStore>& store_ptr() const { return store_; }
  base::Runtime& runtime() { return *runtime_; }
  /// The user's hand models directory (created).
  std::filesystem::path models_dir() const;

  // --- Running ----------------------------------------------------------------

  /// Calls `factory` with the store and a copy of the values, and wires the
  /// handler (run as `run` says) to the upstream and its output channel;
  /// further inputs from `more_inputs`, in order. On success keeps a
  /// receiver of the output.
  [[nodiscard]] SdkResult<void> start(hub::HandlerFactory factory,
                                      hub::HandlerRun run = hub::HandlerRun::Inline,
                                      std::vector<hub::HubReceiver> more_inputs = {});

  /// Sends one item upstream.
  void feed(std::vector<std::uint8_t> payload);
  template <class T>
  void feed_record(const T& record) {
    feed(core::payload::postcard_encode(record));
  }
  /// Sends a value made in the process upstream, as a handler before this
  /// one would.
  template <class V>
  void feed_value(V value) {
    feed_frame(hub::HubFrame::of(std::move(value)));
  }
  void feed_frame(hub::HubFrame frame);
  /// Drops the upstream sender: the handler then sees its input closed.
  void close_upstream();
  /// Lets go of the handler as the hub does when its last subscriber left.
  void stop();
  /// Hands the output receiver over, to feed another handler with it.
  [[nodiscard]] std::optional<hub::HubReceiver> take_output();
  /// Another receiver of the output, from now on (a further handler's input).
  [[nodiscard]] hub::HubReceiver subscribe_output() const { return output_->resubscribe(); }

  /// A handler fed by this bed's output (which it takes), as the hub wires
  /// a resource to the one it depends on.
  [[nodiscard]] SdkResult<Chained> then(hub::HandlerFactory factory,
                                               hub::HandlerRun run = hub::HandlerRun::Inline);
  /// Receivers and handlers on the upstream channel: 0 once the handler (or
  /// a failed factory) let go of its input.
  std::size_t upstream_receivers() const;

  // --- Output -----------------------------------------------------------------

  /// The next output item a subscriber sees; none on timeout or once the
  /// output closed.
  std::optional<hub::HubFrame> next_frame(std::chrono::milliseconds wait = std::chrono::seconds(10));
  /// The next output item decoded as T (a failed decode fails the test).
  template <class T>
  std::optional<T> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto frame = next_frame(wait);
    if (!frame) return std::nullopt;
    auto value = core::payload::postcard_decode<T>(*frame);
    EXPECT_TRUE(value) << value.error().message();
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  /// True once the output reports Closed (items before it are skipped).
  [[nodiscard]] bool output_closes(std::chrono::milliseconds wait = std::chrono::seconds(10));
  /// True when nothing arrives within `wait`.
  [[nodiscard]] bool quiet_for(std::chrono::milliseconds wait);

  /// Log records since the bed was made (or last cleared).
  log::ScopedCapture& log() { return capture_; }
  /// Messages of `level` whose target is `target`, in order.
  std::vector<std::string> messages(log::Level level, std::string_view target) const;
  /// Waits until `target` logged `message` at `level`.
  [[nodiscard]] bool logged(log::Level level, std::string_view target, std::string_view message,
                            std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  log::ScopedCapture capture_;
  kivo::testing::TempHome home_;
  std::string user_;
  std::shared_ptr<SdkParamStore> store_;
  std::optional<hub::HubSender> upstream_;
  std::optional<hub::HubReceiver> upstream_rx_;
  std::optional<hub::HubReceiver> output_;
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<hub::HandlerRunner> runner_;
};

}  // namespace kivo::sdk::families::glove::testing
