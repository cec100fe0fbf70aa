// Drives the SDK logger in a process of its own (it installs once per
// process). Arguments run in order:
//   init | set:WORD | log|LEVEL|TARGET|MESSAGE | threads:N:LINES
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sdk/log/sdk_logger.hpp"

int main(int argc, char** argv) {
  using namespace kivo;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "init") {
      sdk::log::init_sdk_logging();
    } else if (arg.starts_with("set:")) {
      if (auto err = sdk::log::set_log_level(arg.substr(4))) std::printf("%s\n", err->c_str());
    } else if (arg.starts_with("log|")) {
      // In log|info|kivo_sdk::x|hello the separators are found at 8 and 20, giving info,
      // kivo_sdk::x and hello. Any later bar stays part of the message.
      auto a = arg.find('|', 4);
      auto b = arg.find('|', a + 1);
      // An unknown level word falls back to Info instead of ending the run.
      auto level = log::parse_level(arg.substr(4, a - 4)).value_or(log::Level::Info);
      auto target = arg.substr(a + 1, b - a - 1);
      auto message = arg.substr(b + 1);
      // The message is passed as an argument, not as the format, so braces in it are printed as
      // they are.
      KIVO_LOG(level, target, "{}", message);
    } else if (arg.starts_with("threads:")) {
      auto a = arg.find(':', 8);
      int n = std::stoi(arg.substr(8, a - 8));
      int lines = std::stoi(arg.substr(a + 1));
      std::vector<std::thread> ts;
      for (int t = 0; t < n; ++t) {
        ts.emplace_back([t, lines] {
          for (int k = 0; k < lines; ++k) {
            KIVO_INFO("kivo_sdk::test", "thread {} line {} {}", t, k, std::string(200, 'x'));
          }
        });
      }
      // Joining here finishes all the threads' logging before the next argument runs or main
      // returns.
      for (auto& th : ts) th.join();
    }
  }
  return 0;
}
