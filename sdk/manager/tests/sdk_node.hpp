#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/support.hpp"
#include "zenoh/tests/child.hpp"

namespace kivo::sdk::testing {

/// An SDK process (`sdk_node`) driven by JSON-line commands.
class SdkNode {
 public:
  explicit SdkNode(std::vector<std::string> args = {}) : child_(argv(std::move(args))) {
    auto ready = child_.line(std::chrono::seconds(30));
    ok_ = ready && nlohmann::json::parse(*ready, nullptr, false).value("ready", false);
  }

  bool ok() const { return ok_; }
  /// The answer to one command; not ok once the process ended or kept silent.
  nlohmann::json run(const nlohmann::json& cmd) {
    child_.send(cmd.dump());
    auto line = child_.line(std::chrono::seconds(30));
    if (!line) return {{"ok", false}, {"error", "no answer to " + cmd.dump()}};
    auto answer = nlohmann::json::parse(*line, nullptr, false);
    if (answer.is_discarded()) return {{"ok", false}, {"error", "not JSON: " + *line}};
    return answer;
  }
  /// Whether the command answered ok; its answer when not.
  ::testing::AssertionResult cmd(const nlohmann::json& cmd) {
    auto answer = run(cmd);
    if (answer.value("ok", false)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << cmd.dump() << " answered " << answer.dump();
  }
  /// Its node token's priority for `name`; null without one.
  nlohmann::json priority(const std::string& name) {
    return run({{"op", "priority"}, {"name", name}})["priority"];
  }
  /// A typed read ("u8" or "text") through the SDK's device; null when it failed.
  nlohmann::json read(const std::string& name, const std::string& path, const std::string& type) {
    auto answer = run({{"op", "read"}, {"name", name}, {"path", path}, {"type", type}});
    return answer.value("ok", false) ? answer["value"] : nlohmann::json();
  }
  /// Manager log lines so far holding `text`; -1 without an answer.
  int log_count(const std::string& text) {
    auto answer = run({{"op", "log_count"}, {"text", text}});
    return answer.value("ok", false) ? answer.value("count", -1) : -1;
  }
  /// Whether a manager log line holding `text` came within `limit`; the
  /// process itself waits for it.
  bool await_log(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    child_.send(nlohmann::json{{"op", "await_log"}, {"text", text}, {"timeout_ms", limit.count()}}.dump());
    auto line = child_.line(limit + std::chrono::seconds(30));
    if (!line) return false;
    auto answer = nlohmann::json::parse(*line, nullptr, false);
    return !answer.is_discarded() && answer.value("ok", false) && answer.value("count", 0) > 0;
  }
  /// Every line captured, for a failure message.
  std::string dump() { return run({{"op", "dump"}}).dump(2); }
  void kill() { child_.kill(); }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), SDK_NODE_PATH);
    return args;
  }
  kz::test::Child child_;
  bool ok_ = false;
};

/// Whether an answer's log lines since the previous command hold `text`.
inline bool logged(const nlohmann::json& answer, std::string_view text) {
  for (const auto& l : answer["logs"]) {
    if (l.value("message", "").find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kivo::sdk::testing
