#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/runtime.hpp"

/// The simulated network device's firmware upgrade: the device side of the
/// upgrade protocol, as the link simulator (sim/kivo_sim/upgrade.py) has it.
namespace zdev {

/// Runs `fn` on `rt` after `delay`. On a single-thread runtime the
/// callbacks run one at a time, in the order they fall due.
void after(kivo::base::Runtime& rt, std::chrono::milliseconds delay, std::function<void()> fn);

/// What the upgrade does to the device around it. All but `reboot` are
/// called with the upgrade's own lock held.
struct UpgradeHooks {
  /// Puts a value on `upgrade_status`.
  std::function<void(kivo::base::Bytes)> publish_status;
  /// The device drops off the network and comes back after `down`.
  std::function<void(std::chrono::milliseconds down)> reboot;
  /// One line in the device's log.
  std::function<void(std::string)> note;
};

/// The device's upgrade state machine. Prepare (a SET of `upgrade_control`,
/// action 1 and the size) erases; `upgrade_data` chunks must follow at the
/// next offset (the previous chunk again is accepted, any other offset fails
/// with code 4); after the last chunk the device processes the image
/// (Receiving 100, Upgrading 0 and 50) and ends as `end` says, by default
/// Rebooting and a reboot after which it reports Idle. Every state change is
/// put on `upgrade_status`, which a GET answers too. Thread-safe.
class Upgrade {
 public:
  /// Knobs, by name as `configure` takes them.
  struct Knobs {
    int erase_ms = 200;             ///< erase duration
    int erase_steps = 2;            ///< Erasing values during the erase
    int process_ms = 300;           ///< last chunk to the end of processing
    int reboot_delay_ms = 50;       ///< Rebooting to the drop off the network
    int down_ms = 300;              ///< time off the network
    std::string end = "reboot";     ///< reboot, complete, fail or idle
    int fail_code = 12;             ///< error code of end "fail"
    std::optional<int> fail_erase;  ///< the erase ends Failed with this code
  };

  /// Its delays run on `timers`, a single-thread runtime that outlives it.
  Upgrade(kivo::base::Runtime& timers, UpgradeHooks hooks)
      : timers_(timers), hooks_(std::move(hooks)) {}

  static bool handles(std::string_view path) {
    return path == "upgrade_control" || path == "upgrade_data";
  }
  /// A SET of `upgrade_control` or `upgrade_data`: empty when accepted, else
  /// the text of the error reply.
  std::string set(std::string_view path, const kivo::base::Bytes& value);
  /// The `upgrade_status` value now.
  kivo::base::Bytes status() const;
  /// Puts the status now, for a subscriber that has just appeared.
  void announce();
  /// Sets knobs from "name=value" words; an error text for a bad one.
  std::string configure(const std::vector<std::string>& words);
  /// "state=S progress=P code=C|- prepares=N chunks=N reboots=N image_size=N
  /// image_sha256=HEX".
  std::string report() const;

 private:
  enum State : std::uint8_t {
    Idle,
    Receiving,
    Upgrading,
    Rebooting,
    Failed,
    Erasing,
    Ready,
    Completed
  };

  void set_status(State state, std::uint8_t progress, std::optional<int> code = std::nullopt);
  std::string control(const kivo::base::Bytes& value);
  std::string data(const kivo::base::Bytes& value);
  void process();
  /// Runs `fn` under the lock after `ms`, unless `cancel_timers` ran meanwhile.
  void later(int ms, std::function<void()> fn);
  void cancel_timers();
  void finish();
  void reboot();

  kivo::base::Runtime& timers_;
  UpgradeHooks hooks_;
  mutable std::mutex mutex_;
  Knobs knobs_;
  State state_ = Idle;
  std::uint8_t progress_ = 0;
  std::optional<int> code_;
  std::uint32_t total_ = 0;
  std::vector<std::uint8_t> image_;
  std::uint32_t next_offset_ = 0;
  std::optional<std::uint32_t> last_offset_;
  bool processing_ = false;
  std::uint64_t generation_ = 0;  ///< bumped by `cancel_timers`
  int prepares_ = 0;
  int chunks_ = 0;
  int reboots_ = 0;
};

}  // namespace zdev
