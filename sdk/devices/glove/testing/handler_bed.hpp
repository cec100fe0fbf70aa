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
#include "sdk/params/param_store.hpp"

/// Test support: one glove handler on a bench of its own, fed and read the
/// way the hub does it.
namespace kivo::sdk::devices::glove::testing {

/// A handler test bed: a runtime of its own, the upstream broadcast the hub
/// would feed (capacity 1024, its receiver made at once, so items fed
/// before `start` wait for the handler), a real parameter store of a named
/// user in a temporary HOME, the dependency values, and log capture.
/// `start` calls a factory as the hub does and keeps its output receiver.
/// One test thread drives it.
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

  /// Calls `factory` with the upstream receiver, the store, a copy of the
  /// values and the runtime; on success keeps the output receiver.
  [[nodiscard]] SdkResult<void> start(hub::HandlerFactory factory);

  /// Sends one item upstream.
  void feed(std::vector<std::uint8_t> payload);
  template <class T>
  void feed_record(const T& record) {
    feed(core::payload::postcard_encode(record));
  }
  /// Drops the upstream sender: the handler then sees its input closed.
  void close_upstream();
  /// Drops the output receiver, as a hub whose subscribers all left.
  void drop_output();
  /// Hands the output receiver over, to feed another handler with it.
  [[nodiscard]] std::optional<hub::HubReceiver> take_output();
  /// Receivers on the upstream channel: 0 once the handler (or a failed
  /// factory) let go of its input.
  std::size_t upstream_receivers() const;

  // --- Output -----------------------------------------------------------------

  /// The next output item; none on timeout or once the output closed.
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
};

}  // namespace kivo::sdk::devices::glove::testing
