// A Zenoh node in a process of its own, for tests that kill a node.
//
//   kz_node <mode> <listen JSON> <connect JSON> <lease ms>
//
// Prints "ready <zid>" once open, then takes one command per line on stdin
// and answers each with "ok" (or "error <text>"):
//   token <key>      declares a liveliness token
//   sub <key>        declares a subscriber
//   pub <key>        declares a publisher
//   put <key> <text> puts
//   close            closes the session and exits
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zenoh/session.hpp"

namespace {

int fail(const std::string& what) {
  std::cout << "error " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: kz_node <mode> <listen> <connect> <lease ms>");
  kz::Config cfg;
  for (auto [key, value] :
       {std::pair<const char*, std::string>{"mode", std::string("\"") + argv[1] + "\""},
        {"listen/endpoints", argv[2]},
        {"connect/endpoints", argv[3]},
        {"transport/link/tx/lease", argv[4]},
        {"scouting/multicast/enabled", "false"}}) {
    if (auto r = cfg.insert_json5(key, value); !r) return fail(r.error().message());
  }
  auto opened = kz::Session::open_blocking(std::move(cfg));
  if (!opened) return fail(opened.error().message());
  auto session = *opened;
  std::cout << "ready " << session->zid().to_string() << std::endl;

  std::vector<kz::LivelinessToken> tokens;
  std::vector<kz::Subscriber> subs;
  std::vector<kz::Publisher> pubs;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    std::string key;
    in >> cmd >> key;
    kz::Result<void> r;
    if (cmd == "token") {
      auto t = session->liveliness().declare_token(key);
      if (t) tokens.push_back(std::move(*t));
      r = t ? kz::Result<void>{} : std::unexpected(t.error());
    } else if (cmd == "sub") {
      auto s = session->declare_subscriber(key);
      if (s) subs.push_back(std::move(*s));
      r = s ? kz::Result<void>{} : std::unexpected(s.error());
    } else if (cmd == "pub") {
      auto p = session->declare_publisher(key);
      if (p) pubs.push_back(std::move(*p));
      r = p ? kz::Result<void>{} : std::unexpected(p.error());
    } else if (cmd == "put") {
      std::string text;
      in >> text;
      r = session->put(key, kivo::base::Bytes::copy_from(text));
    } else if (cmd == "close") {
      session->close_blocking();
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      r = kz::fail(kz::ErrorKind::BadConfig, "unknown command " + cmd);
    }
    if (r) {
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error " << r.error().message() << std::endl;
    }
  }
  return 0;
}
