#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/channel/mpsc.hpp"
#include "recording/source.hpp"

namespace kivo::recording::testing {

/// One scripted outcome of `next_frame`.
struct Step {
  enum class Kind { Frame, Error, End, Throw } kind = Kind::Frame;
  std::string text;  ///< the frame's JSON, the error's or the exception's text

  static Step frame(std::string json = "{}") { return {Kind::Frame, std::move(json)}; }
  static Step error(std::string text = "Deserialization error: bad") {
    return {Kind::Error, std::move(text)};
  }
  static Step end() { return {Kind::End, {}}; }
  static Step raise(std::string what) { return {Kind::Throw, std::move(what)}; }
};

/// What a test sees of its source once the source is owned by a task.
struct SourceProbe {
  std::atomic<int> taken{0};  ///< steps taken so far
  std::atomic<bool> destroyed{false};
};

/// How a scripted source hands its steps over.
enum class Hand {
  Awaited,  ///< each step awaited by `next_frame`
  Ready,    ///< steps already queued also handed out by `try_next_frame`
  Pushed,   ///< pushed to the recorder's sink from a thread of the source's own
};

/// A source that plays the steps the test sends, waiting (cancellably, as a
/// subscription does) while none is queued; the end once the test's sender
/// is gone.
class ScriptedSource final : public RecordingSource {
 public:
  ScriptedSource(base::mpsc::Receiver<Step> steps, std::shared_ptr<SourceProbe> probe, Hand hand)
      : steps_(std::move(steps)), probe_(std::move(probe)), hand_(hand) {}
  ~ScriptedSource() override {
    // A pushing source stops pushing before it is gone, as a tap that is
    // removed does.
    stopping_ = true;
    if (pusher_.joinable()) pusher_.join();
    probe_->destroyed = true;
  }

  bool push_to(std::shared_ptr<FrameSink> sink) override {
    if (hand_ != Hand::Pushed) return false;
    pusher_ = std::thread([this, sink = std::move(sink)] {
      while (!stopping_) {
        auto step = steps_.recv_blocking(std::chrono::milliseconds(5));
        if (!step) {
          if (step.error().kind() == base::ChannelErrorKind::Timeout) continue;
          sink->on_end();
          return;
        }
        ++probe_->taken;
        switch (step->kind) {
          case Step::Kind::Frame:
            sink->json_buffer() = step->text;
            sink->on_frame();
            break;
          case Step::Kind::Error:
            sink->on_error(RecordingError::encode(step->text));
            break;
          case Step::Kind::End:
          case Step::Kind::Throw:  // a pushing source cannot throw at the task
            sink->on_end();
            return;
        }
      }
    });
    return true;
  }

  asio::awaitable<NextFrame> next_frame() override {
    auto step = co_await steps_.recv();
    if (!step) co_return SourceEnded{};
    co_return play(std::move(*step));
  }

  std::optional<NextFrame> try_next_frame() override {
    if (hand_ != Hand::Ready) return std::nullopt;
    auto step = steps_.try_recv();
    if (!step) {
      if (step.error().is_closed()) return SourceEnded{};
      return std::nullopt;
    }
    return play(std::move(*step));
  }

 private:
  NextFrame play(Step step) {
    ++probe_->taken;
    switch (step.kind) {
      case Step::Kind::Frame:
        return std::move(step.text);
      case Step::Kind::Error:
        return RecordingError::encode(std::move(step.text));
      case Step::Kind::End:
        return SourceEnded{};
      case Step::Kind::Throw:
        throw std::runtime_error(step.text);
    }
    return SourceEnded{};
  }

  base::mpsc::Receiver<Step> steps_;
  std::shared_ptr<SourceProbe> probe_;
  Hand hand_;
  std::atomic<bool> stopping_{false};
  std::thread pusher_;
};

/// A scripted source, the sender of its steps and its probe.
struct Scripted {
  std::unique_ptr<RecordingSource> source;
  std::optional<base::mpsc::Sender<Step>> steps;
  std::shared_ptr<SourceProbe> probe = std::make_shared<SourceProbe>();

  explicit Scripted(std::vector<Step> script = {}, Hand hand = Hand::Ready) {
    auto [tx, rx] = base::mpsc::channel<Step>(8192);
    for (auto& s : script) (void)tx.try_send(std::move(s));
    source = std::make_unique<ScriptedSource>(std::move(rx), probe, hand);
    steps.emplace(std::move(tx));
  }
};

}  // namespace kivo::recording::testing
