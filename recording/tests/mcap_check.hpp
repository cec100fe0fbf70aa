#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/testing/support.hpp"

namespace kivo::recording::testing {

/// The independent MCAP reader (tools/mcap-check) as one node process for the
/// whole test program, started by the first check: starting node costs more
/// than reading most files, and a test often reads several.
class McapChecker {
 public:
  static McapChecker& instance() {
    static McapChecker checker;
    return checker;
  }
  McapChecker(const McapChecker&) = delete;
  McapChecker& operator=(const McapChecker&) = delete;
  ~McapChecker() {
    if (fd_ >= 0) ::close(fd_);  // end of input: the reader exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  /// The answer line to one request line; nothing once the reader is gone.
  std::optional<std::string> ask(const std::string& request) {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 && !start()) return std::nullopt;
    const std::string line = request + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    for (std::size_t nl; (nl = buf_.find('\n')) == std::string::npos;) {
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t nl = buf_.find('\n');
    std::string answer = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return answer;
  }

 private:
  McapChecker() = default;

  bool start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
    std::string node = "node", script = KIVO_MCAP_CHECK, serve = "--serve";
    char* argv[] = {node.data(), script.data(), serve.data(), nullptr};
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    fd_ = sv[0];
    return pid_ > 0;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

/// What the independent MCAP reader finds in the file at `path`.
/// `unfinished`: read it as a streaming reader reads a file whose writer
/// died (no footer needed; "complete" tells whether it found one).
inline nlohmann::json check_mcap(const std::filesystem::path& path, bool with_data = false,
                                 bool unfinished = false) {
  const nlohmann::json request{
      {"file", std::filesystem::absolute(path).string()}, {"data", with_data}, {"unfinished", unfinished}};
  const auto answer = McapChecker::instance().ask(request.dump());
  EXPECT_TRUE(answer) << "the MCAP reader (node " << KIVO_MCAP_CHECK << ") gave no answer";
  if (!answer) return nlohmann::json::object();
  auto out = nlohmann::json::parse(*answer);
  EXPECT_FALSE(out.contains("error")) << path << ": " << out["error"].get<std::string>();
  if (out.contains("error")) return nlohmann::json::object();
  return out;
}

/// Whether the file at `p` ends with the MCAP magic: its writer has finished it.
inline bool finished(const std::filesystem::path& p) {
  static constexpr char kMagic[] = "\x89MCAP0\r\n";
  std::ifstream in(p, std::ios::binary);
  in.seekg(0, std::ios::end);
  if (!in || in.tellg() < 16) return false;
  in.seekg(-8, std::ios::end);
  char tail[8] = {};
  in.read(tail, 8);
  return std::equal(tail, tail + 8, kMagic);
}

/// Makes every later write of this process to the open file at `path` fail
/// with "No space left on device", as a disk that just filled up does: the
/// descriptor is pointed at /dev/full in place.
inline void fill_disk_under(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const auto target = fs::weakly_canonical(path);
  int found = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto link = fs::read_symlink(entry.path(), ec);
    if (!ec && link == target) found = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(found, 0) << "no open descriptor of " << target;
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup3(full, found, O_CLOEXEC), found);
  ::close(full);
}

/// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  kivo::testing::TempDir tmp_{"kivo_rec"};
  std::filesystem::path dir_ = tmp_.path();
};

}  // namespace kivo::recording::testing
