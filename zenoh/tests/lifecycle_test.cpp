#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "zenoh/tests/nodes.hpp"

namespace kz {
namespace {

using namespace std::chrono_literals;
using kivo::base::Bytes;
using kivo::base::Runtime;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

using kivo::testing::eventually;

// A TCP listener that accepts and then says nothing: a handshake never ends.
struct MuteListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  MuteListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~MuteListener() { ::close(fd); }
  int accept_one() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
};

// True once the peer of `conn` closed it (whatever it sent before).
bool closed_by_peer(int conn) {
  char buf[256];
  for (;;) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

TEST(ZenohLifecycle, AbandonedOpenLeavesNoSocketOrThread) {
  auto rt = Runtime::multi_thread("abandon-test", 1);
  // The background runtime an open uses stays for the process: start it first.
  ASSERT_TRUE(Runtime::background().block_on([]() -> asio::awaitable<void> { co_return; }()));
  const std::size_t before = thread_count();

  MuteListener mute;
  Config cfg = test::config("client", "", fmt::format(R"(["tcp/127.0.0.1:{}"])", mute.port));
  ASSERT_TRUE(cfg.insert_json5("transport/unicast/open_timeout", "60000"));
  auto task = rt->spawn([](Config c) -> asio::awaitable<void> {
    auto s = co_await Session::open(std::move(c));
    ADD_FAILURE() << "the open returned";
  }(std::move(cfg)));
  int conn = mute.accept_one();
  ASSERT_GE(conn, 0);
  // Abandoned once it waits for the answer to its first handshake message.
  pollfd first{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 20000), 1);
  task.abort();
  ASSERT_TRUE(task.join(20s));

  EXPECT_TRUE(closed_by_peer(conn));
  ::close(conn);
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }))
      << thread_count() << " threads, " << before << " before";
}

// A free loopback port: bound, noted, released.
std::uint16_t free_port() {
  MuteListener l;
  return l.port;
}

TEST(ZenohLifecycle, NodesConnectAgainInTheBackground) {
  struct Case {
    const char* name;
    const char* mode;
    bool router_first;
  };
  // A client whose router restarts; a peer whose router starts after it.
  for (const Case& c : {Case{"client, router restarts", "client", true},
                        Case{"peer, router comes late", "peer", false}}) {
    SCOPED_TRACE(c.name);
    const std::string at = fmt::format(R"(["tcp/127.0.0.1:{}"])", free_port());
    std::shared_ptr<Session> router;
    if (c.router_first) router = test::open_node("router", at, "[]");
    auto node = test::open_node(c.mode, c.mode == std::string("peer") ? "[]" : "", at);
    ASSERT_TRUE(node);
    auto sub = node->declare_subscriber("re/**");
    ASSERT_TRUE(sub);
    if (router) router->close_blocking();
    router = test::open_node("router", at, "[]");
    ASSERT_TRUE(router);

    // The node's subscriber is declared again on the new transport.
    auto publisher = router->declare_publisher("re/x");
    ASSERT_TRUE(publisher);
    auto matching = publisher->matching_listener();
    ASSERT_TRUE(matching);
    if (!publisher->matching_status()) {
      ASSERT_EQ(matching->receiver().recv_blocking(20s), true);
    }
    ASSERT_TRUE(publisher->put(Bytes::copy_from("again")));
    auto got = sub->receiver().recv_blocking(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(test::text(*got), "again");
  }
}

}  // namespace
}  // namespace kz
