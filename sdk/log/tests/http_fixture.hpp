#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/http/http_client.hpp"

extern char** environ;

namespace kivo::testing {

/// The scripted loopback HTTP server (firmware_api_fixture.py beside this
/// file; its docstring describes the script) as a child process; it stops
/// when this object goes.
class HttpFixture {
 public:
  HttpFixture(const std::string& fixture_script, const nlohmann::json& script) {
    static int serial = 0;
    script_ = std::filesystem::temp_directory_path() /
              ("kivo_http_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".json");
    std::ofstream(script_) << script.dump();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = "/usr/bin/python3";
    std::string fixture = fixture_script;
    std::string script_arg = script_.string();
    char* argv[] = {python.data(), fixture.data(), script_arg.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    base_ = "http://127.0.0.1:" + port;
  }
  ~HttpFixture() {
    if (stdin_ >= 0) close(stdin_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove(script_, ec);
  }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  /// "http://127.0.0.1:<port>".
  const std::string& base() const { return base_; }
  /// Requests served so far (control paths not counted).
  int count() const { return std::stoi(control("/__count")); }
  /// Lets held requests answer.
  void release() const { (void)control("/__release"); }
  /// The POSTs received so far (see the fixture's docstring).
  nlohmann::json posts() const { return nlohmann::json::parse(control("/__posts")); }

 private:
  std::string control(const std::string& path) const {
    sdk::http::StringSink sink;
    (void)sdk::http::get(base_ + path, &sink);
    return sink.body;
  }

  std::filesystem::path script_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string base_;
};

}  // namespace kivo::testing
