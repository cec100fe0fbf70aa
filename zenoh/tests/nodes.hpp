#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zenoh/session.hpp"

/// Sessions over loopback TCP for tests. Scouting stays off: multicast
/// would leave the host.
namespace kz::test {

inline Config config(std::string_view mode, std::string_view listen, std::string_view connect) {
  Config cfg;
  EXPECT_TRUE(cfg.insert_json5("mode", fmt::format("\"{}\"", mode)));
  if (!listen.empty()) {
    EXPECT_TRUE(cfg.insert_json5("listen/endpoints", listen));
  }
  EXPECT_TRUE(cfg.insert_json5("connect/endpoints", connect));
  EXPECT_TRUE(cfg.insert_json5("scouting/multicast/enabled", "false"));
  return cfg;
}

inline std::shared_ptr<Session> open_node(std::string_view mode, std::string_view listen,
                                          std::string_view connect) {
  auto s = Session::open_blocking(config(mode, listen, connect));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

inline std::string text(const Sample& s) { return std::string(s.payload.as_string_view()); }

/// Client A and peer P attached to router R. Each node answers gets on
/// `settle/<name>`, which `settle` uses as a barrier.
struct Star {
  std::shared_ptr<Session> r;
  std::shared_ptr<Session> a;
  std::shared_ptr<Session> p;
  std::vector<std::thread> answerers;

  Star() {
    r = open_node("router", R"(["tcp/127.0.0.1:0"])", "[]");
    auto at = fmt::format(R"(["{}"])", r->locators().at(0));
    a = open_node("client", "", at);
    p = open_node("peer", "[]", at);
    for (Session* s : all()) {
      auto q = s->declare_queryable(fmt::format("settle/{}", name(s)));
      EXPECT_TRUE(q);
      answerers.emplace_back([q = std::move(*q)]() mutable {
        while (auto query = q.receiver().recv_blocking()) {
          (void)query->reply(q.key(), kivo::base::Bytes{});
        }
      });
    }
  }
  ~Star() {
    for (Session* s : all()) s->close_blocking();
    for (auto& t : answerers) t.join();
  }
  Star(const Star&) = delete;
  Star& operator=(const Star&) = delete;

  std::vector<Session*> all() const { return {a.get(), r.get(), p.get()}; }
  std::string name(const Session* s) const { return s == a.get() ? "a" : s == r.get() ? "r" : "p"; }

  /// Returns once what each node declared before is known wherever it goes:
  /// a get from each node that every node answered travelled behind the
  /// asker's declarations on every link.
  void settle() const {
    for (Session* s : all()) {
      bool all_answered = false;
      for (int attempt = 0; attempt < 200 && !all_answered; ++attempt) {
        auto replies = s->get("settle/*", std::nullopt, std::chrono::seconds(5));
        ASSERT_TRUE(replies);
        std::size_t n = 0;
        while (replies->receiver().recv_blocking(std::chrono::seconds(10))) ++n;
        all_answered = n == 3;
      }
      ASSERT_TRUE(all_answered) << "settle from " << name(s);
    }
  }
};

// Every sample queued now, without waiting.
inline std::vector<Sample> drain(Subscriber& s) {
  std::vector<Sample> out;
  while (auto r = s.receiver().try_recv()) out.push_back(std::move(*r));
  return out;
}

// Every reply of a get until it ends (each waited for at most 10 s).
inline std::vector<Reply> all_replies(Replies& r) {
  std::vector<Reply> out;
  while (auto got = r.receiver().recv_blocking(std::chrono::seconds(10))) {
    out.push_back(std::move(*got));
  }
  return out;
}

}  // namespace kz::test
