// The tactile intake between the library's streaming thread and the drain.
#include "native/intake.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/bridge.hpp"

// Counts allocations on the calling thread, to show that a push makes none.
namespace {
thread_local std::size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kivo::native::NativeTactileFrame;
using kivo::native::TactileIntake;

std::array<float, 768> pressure_of(float value) {
  std::array<float, 768> p{};
  p.fill(value);
  return p;
}

void push(TactileIntake& intake, std::uint32_t sequence, const std::array<float, 768>& pressure,
          std::uint8_t handedness = 0) {
  kivo_hand_native_push_tactile_frame(reinterpret_cast<std::uintptr_t>(&intake), handedness,
                                      sequence, sequence * 10, pressure.data());
}

std::vector<std::uint32_t> drain(TactileIntake& intake) {
  std::vector<std::uint32_t> out;
  while (auto f = intake.try_recv()) out.push_back(f->sequence);
  return out;
}

TEST(TactileIntakeTest, KeepsTheNewestFourInOrder) {
  TactileIntake intake;
  const auto p = pressure_of(1.0f);
  for (std::uint32_t s = 1; s <= 5; ++s) push(intake, s, p);
  EXPECT_EQ(drain(intake), (std::vector<std::uint32_t>{2, 3, 4, 5}));

  // A consumer that keeps up sees everything.
  std::vector<std::uint32_t> seen;
  for (std::uint32_t s = 0; s < 100; ++s) {
    push(intake, s, p);
    if (s % 3 == 2) {
      for (auto v : drain(intake)) seen.push_back(v);
    }
  }
  for (auto v : drain(intake)) seen.push_back(v);
  ASSERT_EQ(seen.size(), 100u);
  for (std::uint32_t s = 0; s < 100; ++s) EXPECT_EQ(seen[s], s);
}

TEST(TactileIntakeTest, CopiesTheFrameUnchanged) {
  TactileIntake intake;
  std::array<float, 768> p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i);
  p[5] = std::numeric_limits<float>::quiet_NaN();
  p[6] = -std::numeric_limits<float>::infinity();
  push(intake, 65535, p, 1);
  push(intake, 0, p, 1);
  const auto first = intake.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence, 65535u);
  EXPECT_EQ(first->timestamp_ms, 655350u);
  EXPECT_EQ(first->handedness, 1);
  EXPECT_EQ(first->pressure[1][0], 32.0f) << "row r holds values 32r to 32r + 31";
  EXPECT_EQ(std::bit_cast<std::uint32_t>(first->pressure[0][5]), std::bit_cast<std::uint32_t>(p[5]));
  EXPECT_EQ(first->pressure[0][6], p[6]);
  EXPECT_EQ(intake.try_recv()->sequence, 0u) << "the 16-bit counter is not extended";
}

TEST(TactileIntakeTest, NullArgumentsQueueNothing) {
  TactileIntake intake;
  const auto p = pressure_of(2.0f);
  kivo_hand_native_push_tactile_frame(0, 0, 1, 1, p.data());
  kivo_hand_native_push_tactile_frame(reinterpret_cast<std::uintptr_t>(&intake), 0, 1, 1, nullptr);
  EXPECT_EQ(intake.size(), 0u);
}

TEST(TactileIntakeTest, PushAllocatesNothing) {
  TactileIntake intake;
  const auto p = pressure_of(3.0f);
  const auto before = t_allocations;
  for (std::uint32_t s = 0; s < 10; ++s) push(intake, s, p);  // fills, then displaces
  EXPECT_EQ(t_allocations, before);
}

TEST(TactileIntakeTest, TwoProducersAndADrain) {
  TactileIntake intake;
  constexpr std::uint32_t kFrames = 20000;
  std::atomic<int> producing{2};
  const auto produce = [&](std::uint8_t id) {
    for (std::uint32_t s = 0; s < kFrames; ++s) {
      push(intake, s, pressure_of(static_cast<float>(s)), id);
    }
    producing.fetch_sub(1);
  };
  std::thread a(produce, 0);
  std::thread b(produce, 1);
  std::array<std::int64_t, 2> last{-1, -1};
  std::int64_t newest = -1;
  std::size_t received = 0;
  bool torn = false;
  bool reordered = false;
  const auto take = [&] {
    while (auto f = intake.try_recv()) {
      ++received;
      const auto expected = static_cast<float>(f->sequence);
      torn = torn || f->pressure[0][0] != expected || f->pressure[23][31] != expected;
      auto& l = last[f->handedness];
      reordered = reordered || static_cast<std::int64_t>(f->sequence) <= l;
      l = f->sequence;
      newest = f->sequence;
    }
  };
  while (producing.load() > 0) take();
  a.join();
  b.join();
  take();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(reordered) << "each producer's frames arrive in order";
  EXPECT_GT(received, 0u);
  EXPECT_EQ(newest, kFrames - 1) << "the last frame pushed is never lost";
}

}  // namespace
