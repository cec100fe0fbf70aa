#pragma once

// The realtime controller classes the device library calls back: the filtered
// controller with its low-pass filter, and the two operators its user holds.
// Written in the library's namespace, as its interfaces expect.

#include <kivohandcpp/kivohandcpp.hpp>

#include <atomic>
#include <cstddef>

namespace kivohandcpp::filter {

/// Smoothing factor of a first-order low-pass at `rate_hz` cycles a second.
void setup_filter(LowPass& filter, double rate_hz);
/// The next filter state: (1 - alpha) x state + alpha x target.
inline double apply_filter(const LowPass& filter, double state, double target) {
  return (1.0 - filter.alpha) * state + filter.alpha * target;
}

}  // namespace kivohandcpp::filter

namespace kivohandcpp::device {

template <class Filter, bool Upstream>
class FilteredController;

/// Filters callers' targets on the realtime thread. Targets are single
/// relaxed atomics: a reader never sees a torn value, though it may see two
/// cycles' values across joints. Filter state and alpha are the realtime
/// thread's alone.
template <class Filter>
class FilteredController<Filter, false> : public IRealtimeController {
 public:
  /// Targets and filter states start at `initial`, so nothing moves until a
  /// target is set. Alpha stays 0 (hold) until `setup`.
  FilteredController(Filter filter, const JointArray& initial) : filter_(filter) {
    for (std::size_t k = 0; k < kJoints; ++k) {
      cells_[k].target.store(initial[k / 4][k % 4], std::memory_order_relaxed);
      cells_[k].state = initial[k / 4][k % 4];
    }
  }

  void setup(double rate_hz) override { setup_filter(filter_, rate_hz); }

  JointArray step(const JointArray& /*actual*/) override { return filter_step(); }

  void set_targets(const JointArray& targets) {
    for (std::size_t k = 0; k < kJoints; ++k) {
      cells_[k].target.store(targets[k / 4][k % 4], std::memory_order_relaxed);
    }
  }

 protected:
  static constexpr std::size_t kJoints = 20;

  JointArray filter_step() {
    JointArray out;
    for (std::size_t k = 0; k < kJoints; ++k) {
      auto& cell = cells_[k];
      cell.state = apply_filter(filter_, cell.state, cell.target.load(std::memory_order_relaxed));
      out[k / 4][k % 4] = cell.state;
    }
    return out;
  }

 private:
  struct Cell {
    std::atomic<double> target{0.0};
    double state = 0.0;
  };
  Filter filter_;
  std::array<Cell, kJoints> cells_{};
};

/// Also caches each cycle's actual positions for callers.
template <class Filter>
class FilteredController<Filter, true> : public FilteredController<Filter, false> {
  using Base = FilteredController<Filter, false>;

 public:
  FilteredController(Filter filter, const JointArray& initial) : Base(filter, initial) {
    store_actual(initial);
  }

  JointArray step(const JointArray& actual) override {
    store_actual(actual);
    return Base::filter_step();
  }

  JointArray cached_actual() const {
    JointArray out;
    for (std::size_t k = 0; k < Base::kJoints; ++k) {
      out[k / 4][k % 4] = actual_[k].load(std::memory_order_relaxed);
    }
    return out;
  }

 private:
  void store_actual(const JointArray& actual) {
    for (std::size_t k = 0; k < Base::kJoints; ++k) {
      actual_[k].store(actual[k / 4][k % 4], std::memory_order_relaxed);
    }
  }
  std::array<std::atomic<double>, Base::kJoints> actual_{};
};

/// Passes positions and targets straight through the hand's handler; for hands
/// in compatibility mode, where nothing is attached.
class Hand::CompatibleControllerOperator final : public IController {
 public:
  /// `hand` is borrowed and must outlive the operator.
  explicit CompatibleControllerOperator(Hand& hand) : hand_(hand) {}

  const JointArray& get_joint_actual_position() override;
  const JointArray& get_joint_actual_effort() override;
  void set_joint_target_position(const JointArray& targets) override;
  void detach() override {}

 private:
  Hand& hand_;
  JointArray position_{};
  JointArray effort_{};
};

/// Operates a filtered controller that the hand's handler owns while attached.
/// Destroying it detaches the controller (errors discarded).
template <class Filter, bool Upstream>
class Hand::FilteredControllerOperator final : public IController {
 public:
  /// `hand` is borrowed and must outlive the operator; `controller` is not owned.
  FilteredControllerOperator(Hand& hand, FilteredController<Filter, Upstream>* controller)
      : hand_(hand), controller_(controller) {}
  ~FilteredControllerOperator() override;
  FilteredControllerOperator(const FilteredControllerOperator&) = delete;
  FilteredControllerOperator& operator=(const FilteredControllerOperator&) = delete;

  const JointArray& get_joint_actual_position() override;
  const JointArray& get_joint_actual_effort() override;
  void set_joint_target_position(const JointArray& targets) override;
  /// The detach sequence; does nothing once the controller is detached.
  void detach() override;

 private:
  Hand& hand_;
  FilteredController<Filter, Upstream>* controller_;
  JointArray position_{};
  JointArray effort_{};
};

extern template class Hand::FilteredControllerOperator<filter::LowPass, true>;
extern template class Hand::FilteredControllerOperator<filter::LowPass, false>;

}  // namespace kivohandcpp::device
