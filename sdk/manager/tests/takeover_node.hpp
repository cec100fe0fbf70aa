#pragma once

#include <string>
#include <vector>

#include "base/testing/support.hpp"
#include "zenoh/tests/child.hpp"

namespace kivo::sdk::testing {

/// An SDK process (`takeover_node`) driven by commands.
class TakeoverNode {
 public:
  explicit TakeoverNode(std::vector<std::string> args = {}) : child_(argv(std::move(args))) {
    auto ready = child_.line();
    ok_ = ready && *ready == "ready";
  }

  bool ok() const { return ok_; }
  /// The answer to one command ("ok ..." or "error ..."); "" once the process ended.
  std::string ask(const std::string& line) { return child_.command(line).value_or(""); }
  /// Whether the command answered "ok".
  bool cmd(const std::string& line) { return ask(line).starts_with("ok"); }
  /// Manager log lines so far holding `text`.
  int log_count(const std::string& text) {
    auto answer = ask("log " + text);
    return answer.starts_with("ok ") ? std::stoi(answer.substr(3)) : -1;
  }
  bool await_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return kivo::testing::eventually([&] { return log_count(text) > 0; }, limit);
  }
  void kill() { child_.kill(); }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), TAKEOVER_NODE_PATH);
    return args;
  }
  kz::test::Child child_;
  bool ok_ = false;
};

}  // namespace kivo::sdk::testing
