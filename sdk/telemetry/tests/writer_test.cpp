#include "base/async.hpp"
#include "sdk/telemetry/writer.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "sdk/telemetry/tests/telemetry_test_support.hpp"

namespace kivo::sdk::telemetry::queue {
namespace {

using namespace std::chrono;
using namespace kivo::sdk::telemetry::testing;
using kivo::testing::eventually;
using kivo::testing::TempDir;

/// A writer on its own thread, fed by `send`.
class Writer {
 public:
  Writer(fs::path dir, milliseconds interval) : rt_(base::Runtime::single_thread("writer-test")) {
    auto [tx, rx] = base::mpsc::unbounded_channel<CaptureEvent>();
    tx_.emplace(std::move(tx));
    task_ = rt_->spawn(writer_loop(std::move(rx), std::move(dir), interval,
                                   [] { return system_clock::now(); }));
  }
  void send(const std::vector<CaptureEvent>& events) {
    for (const auto& e : events) ASSERT_TRUE(tx_->try_send(e));
  }
  /// Drops the sender: the writer flushes once more and ends.
  void close() {
    tx_.reset();
    ASSERT_TRUE(task_.join(seconds(10)));
  }

 private:
  std::unique_ptr<base::Runtime> rt_;
  std::optional<base::mpsc::Sender<CaptureEvent>> tx_;
  base::TaskHandle task_;
};

std::size_t file_count(const fs::path& dir) {
  auto files = store::list_queue_files(dir);
  return files ? files->size() : 0;
}

TEST(QueueWriter, FiftyEventsWriteAtOnceTheRestAtTheTickOrTheEnd) {
  TempDir dir;
  // No tick within the test: only the threshold and the end write.
  Writer slow(dir.path() / "slow", hours(1));
  slow.send(numbered_events(50));
  ASSERT_TRUE(eventually([&] { return file_count(dir.path() / "slow") == 1; }));
  EXPECT_EQ(queued_events(dir.path() / "slow"), numbered_events(50));
  slow.send(numbered_events(3, 50));
  slow.close();
  EXPECT_EQ(file_count(dir.path() / "slow"), 2u);
  EXPECT_EQ(queued_events(dir.path() / "slow"), numbered_events(53));

  // A single event waits for the next tick.
  Writer ticking(dir.path() / "tick", milliseconds(20));
  ticking.send(numbered_events(1));
  ASSERT_TRUE(eventually([&] { return file_count(dir.path() / "tick") == 1; }));
  EXPECT_EQ(queued_events(dir.path() / "tick"), numbered_events(1));
  ticking.close();
  EXPECT_EQ(file_count(dir.path() / "tick"), 1u);
}

TEST(QueueWriter, FailedWritesKeepTheNewestThenWriteThem) {
  TempDir dir;
  // The queue directory cannot be made while its parent is a regular file
  // (modes would not stop root).
  auto parent = dir.path() / "telemetry";
  write_bytes(parent, "in the way");
  kivo::log::ScopedCapture cap("debug");
  Writer writer(parent / "queue", hours(1));
  writer.send(numbered_events(251));
  // One attempt at each size from 50 to 251; after the last, above 250,
  // only the newest 50 remain.
  ASSERT_TRUE(eventually([&] {
    return cap.find("Telemetry: failed to write events to disk: ", "kivo_sdk::telemetry::queue")
               .size() == 202;
  }));
  fs::remove(parent);
  writer.send(numbered_events(1, 251));
  ASSERT_TRUE(eventually([&] { return file_count(parent / "queue") == 1; }));
  EXPECT_EQ(queued_events(parent / "queue"), numbered_events(51, 201));
  writer.close();
  // Nothing half-written anywhere.
  EXPECT_EQ(names_in(parent / "queue").size(), 1u);
}

}  // namespace
}  // namespace kivo::sdk::telemetry::queue
