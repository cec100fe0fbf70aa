#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::client::testing {

/// The simulated device as a child process on loopback: started with
/// `--udp 127.0.0.1:0`, ended by closing its stdin.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", KIVO_SIM_SCRIPT, "--udp", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    ready_ = read_line();
  }
  ~SimProcess() {
    if (to_) std::fclose(to_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_) std::fclose(from_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return port() != 0; }
  int port() const {
    auto v = field(R"("udp_port":\s*(\d+))");
    return v ? std::stoi(*v) : 0;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string pty() const { return field(R"x("pty":\s*"([^"]+)")x").value_or(""); }

  /// Runs one control command (a JSON object) and returns its answer line.
  std::string command(const std::string& json) {
    std::fputs((json + "\n").c_str(), to_);
    std::fflush(to_);
    return read_line();
  }

  /// Requests of message code `type` the device has handled, each counted
  /// once: resends of a request answered late are left out. The state
  /// answer comes after every frame that arrived before it.
  int requests(int type) { return count("requests", type); }
  /// Frames of message code `type` the device has handled, resends included.
  int frames(int type) { return count("counts", type); }

 private:
  int count(const char* table, int type) {
    char key[80];
    std::snprintf(key, sizeof key, R"("%s":\s*\{[^}]*"rx_0x%02x":\s*(\d+))", table, type);
    std::smatch m;
    const auto state = command(R"({"cmd":"state"})");
    return std::regex_search(state, m, std::regex(key)) ? std::stoi(m[1].str()) : 0;
  }
  std::string read_line() {
    if (!from_) return {};
    std::string line;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }
  std::optional<std::string> field(const char* pattern) const {
    std::smatch m;
    if (std::regex_search(ready_, m, std::regex(pattern))) return m[1].str();
    return std::nullopt;
  }

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  std::string ready_;
};

}  // namespace kivo::client::testing
