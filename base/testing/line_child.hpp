#pragma once

// A helper process that a test program starts once and asks many times:
// one request line on its standard input, one answer line on its standard
// output. For helpers (node, python3) whose start-up costs more than the
// work each request asks of them.

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::testing {

/// Test support: a helper program answering one line per request line,
/// started on the first request. Any thread may ask (one at a time); owns
/// the child and its pipes, and waits for it when destroyed.
class LineChild {
 public:
  /// `argv[0]` is looked for on PATH; nothing starts before the first request.
  explicit LineChild(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  ~LineChild() {
    if (fd_ >= 0) ::close(fd_);  // the end of its input ends the helper
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  /// The answer line to one request line (without its newline); nothing
  /// when the helper could not start or ended.
  std::optional<std::string> ask(std::string_view request) {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 && !start()) return std::nullopt;
    std::string line(request);
    line += '\n';
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    std::size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string answer = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return answer;
  }

 private:
  bool start() {
    if (started_) return false;  // it ended: no second one
    started_ = true;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
    // It outlives most of the test's other children: holding a copy of their
    // pipes would keep them from seeing their input end.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    fd_ = sv[0];
    return pid_ > 0;
  }

  std::vector<std::string> argv_;
  std::mutex mutex_;
  bool started_ = false;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace kivo::testing
