#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/support.hpp"
#include "client/zenoh/network_session.hpp"
#include "zenoh/config.hpp"
#include "zenoh/session.hpp"
#include "zenoh/tests/child.hpp"

/// The simulated network device (`zdev`) in a process of its own.
namespace kivo::client::testing {

class Zdev {
 public:
  /// Starts `zdev --key key` with `args`; `ok()` once it reported ready.
  explicit Zdev(std::string key, std::vector<std::string> args = {})
      : key_(std::move(key)), log_(dir_.path() / "zdev.log"), child_(argv(args)) {
    auto ready = child_.line();
    if (!ready || !ready->starts_with("ready ")) return;
    std::istringstream in(ready->substr(6));
    in >> zid_ >> locator_;
  }

  bool ok() const { return !zid_.empty(); }
  const std::string& key() const { return key_; }
  const std::string& zid() const { return zid_; }
  /// Its first listen locator ("tcp/127.0.0.1:40123"), "-" without one.
  const std::string& locator() const { return locator_; }

  /// Sends one command; true when it answered "ok".
  bool cmd(const std::string& line) {
    auto answer = child_.command(line);
    return answer && answer->starts_with("ok");
  }
  /// Sends one command; its answer line, none once the device has ended.
  std::optional<std::string> ask(const std::string& line) { return child_.command(line); }
  /// The nodes connected to it now.
  int peers() {
    auto answer = child_.command("peers");
    if (!answer || !answer->starts_with("ok ")) return -1;
    return std::stoi(answer->substr(3));
  }

  /// Ends the process with SIGKILL: no Close reaches its peers.
  void kill() { child_.kill(); }

  /// Its log lines so far.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  /// Lines starting with `prefix`.
  std::vector<std::string> log_lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : log()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  /// Waits until `count` lines start with `prefix`.
  bool await_log(const std::string& prefix, std::size_t count = 1) const {
    return kivo::testing::eventually([&] { return log_lines(prefix).size() >= count; });
  }

 private:
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {ZDEV_PATH, "--key", key_, "--log", log_.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  std::string key_;
  kivo::testing::TempDir dir_{"zdev"};
  std::filesystem::path log_;
  kz::test::Child child_;
  std::string zid_;
  std::string locator_;
};

/// A client session of this process attached to `locator` only (no
/// scouting).
inline SessionHandle client_to(const std::string& locator) {
  kz::Config config;
  (void)config.insert_json5("mode", "\"client\"");
  (void)config.insert_json5("connect/endpoints", "[\"" + locator + "\"]");
  (void)config.insert_json5("scouting/multicast/enabled", "false");
  auto opened = kz::Session::open_blocking(std::move(config));
  return opened ? *opened : nullptr;
}

}  // namespace kivo::client::testing
