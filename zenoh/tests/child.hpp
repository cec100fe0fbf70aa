/*
 * Starts a program with its stdin and stdout on pipes, so that a test can drive it with commands
 * and read its answers. command() writes one line and then takes the next one from a buffer that
 * outlives the call. If the spawn fails, pid_ stays -1 and reads end with nothing. The destructor
 * kills and reaps the child before it closes the pipes.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

/// A child process spoken to by lines on its stdin and stdout.
namespace kz::test {

class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    // These pointers reach into argv, which is a by-value parameter and so lives until the spawn
    // is done.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    // After this the parent drops its copies of the child's ends. While it held out[1] open,
    // read() could not report end of file when the child dies.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    kill();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True from a successful spawn until kill(), even if the child exits by itself in between.
  bool running() const { return pid_ > 0; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }

  /// The next line, or nothing once the child ended or `timeout` passed.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Sends a command and returns its answer line.
  std::optional<std::string> command(const std::string& line) {
    send(line);
    return this->line();
  }

  /// SIGSTOP: the process freezes with its sockets open, as a hung host.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }

  /// SIGKILL: no Close reaches anyone.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second kill() a no-op, so the destructor cannot signal a reaped pid.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

}  // namespace kz::test
