#include "zenoh/scout.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <arpa/inet.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "zenoh/endpoint.hpp"
#include "zenoh/router.hpp"
#include "zenoh/scouting_msg.hpp"

namespace kz {

namespace {

using asio::ip::udp;
constexpr const char* kLog = "zenoh::scouting";
// Scouts go out at once, then after these gaps, then every second.
constexpr std::array<std::chrono::milliseconds, 3> kFirstGaps{
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
constexpr std::chrono::milliseconds kScoutPeriod{1000};
// The peers have this long from the first Scout to answer it for an open to
// wait for them.
constexpr std::chrono::milliseconds kScoutSettle{200};
constexpr std::size_t kMaxDatagram = 8192;

std::vector<std::uint8_t> encode(const ScoutingMessage& m) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  encode_scouting(w, m);
  return out;
}

udp::endpoint group() { return {asio::ip::make_address(kScoutGroup), kScoutPort}; }

bool connected_to(const SessionCore& core, const Zid& zid) {
  for (const auto& [id, f] : core.faces) {
    if (f.transport->remote_zid() == zid) return true;
  }
  return false;
}

asio::awaitable<void> attach(std::weak_ptr<SessionCore> weak, Hello hello) {
  bool attached = false;
  for (const std::string& loc : hello.locators) {
    auto r = co_await connect_once(weak, loc);
    if (r) {
      KIVO_DEBUG(kLog, "attached to scouted {} {} at {}", whatami_name(hello.whatami),
                 hello.zid.to_string(), loc);
      attached = true;
      break;
    }
  }
  if (auto core = weak.lock()) {
    std::lock_guard lock(core->mutex);
    core->attaching.erase(hello.zid);
    // An open waits no longer for a peer it cannot reach; its next Hello tries again.
    if (!attached) core->scouted.erase(hello.zid);
    core->changed.notify_all();
  }
}

/// Whether to attach to the sender of `hello`; if so, marks it as being attached to.
bool take_hello(SessionCore& core, const Hello& hello) {
  if (core.closed || hello.zid == core.manager->zid()) return false;
  // Routers never connect on their own to what they scouted.
  if (core.mode == WhatAmI::Router) return false;
  if ((core.config.multicast_autoconnect() & whatami_bit(hello.whatami)) == 0) return false;
  if (core.mode == WhatAmI::Client && (!core.faces.empty() || !core.attaching.empty())) return false;
  if (core.mode == WhatAmI::Peer && hello.whatami == WhatAmI::Peer) {
    core.scouted.insert(hello.zid);
    core.changed.notify_all();
    // Of two peers only the smaller id connects, so they never race.
    if (hello.zid < core.manager->zid()) return false;
  }
  if (connected_to(core, hello.zid) || core.attaching.contains(hello.zid)) return false;
  core.attaching.insert(hello.zid);
  return true;
}

void on_hello(const std::shared_ptr<SessionCore>& core, Hello hello) {
  {
    std::lock_guard lock(core->mutex);
    if (!take_hello(*core, hello)) return;
  }
  // Spawned without the lock: called from the runtime's own thread, the spawn
  // may run the task's first steps at once, and they take the lock.
  auto task = core->runtime->spawn(attach(core->weak_from_this(), std::move(hello)));
  std::lock_guard lock(core->mutex);
  if (core->closed) {
    task.abort();
  } else {
    core->tasks.push_back(std::move(task));
  }
}

// Takes a datagram that came to the scouting socket; false once the session is gone.
bool take_datagram(const std::weak_ptr<SessionCore>& weak, std::span<const std::uint8_t> data) {
  auto reader = Reader::of(data);
  auto msg = decode_scouting(reader);
  if (!msg || !std::holds_alternative<Hello>(*msg)) return true;
  auto core = weak.lock();
  if (!core) return false;
  on_hello(core, std::get<Hello>(std::move(*msg)));
  return true;
}

// Takes every datagram waiting on the (non-blocking) scouting socket; false once
// the session is gone.
bool take_waiting(const std::weak_ptr<SessionCore>& weak, udp::socket& sock,
                  std::vector<std::uint8_t>& buf) {
  udp::endpoint from;
  for (;;) {
    asio::error_code ec;
    const std::size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return true;  // none left; an error the socket had is gone with this read
    if (!take_datagram(weak, std::span<const std::uint8_t>(buf.data(), n))) return false;
  }
}

// Sends Scouts and takes the Hellos answering them. It waits for the socket to
// be readable, not for a read: a read raced by the timer could complete and
// be dropped with its Hello.
asio::awaitable<void> scouter(std::weak_ptr<SessionCore> weak, std::shared_ptr<udp::socket> sock,
                              std::uint8_t what, base::mpsc::Receiver<bool> wake) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> scout;
  {
    auto core = weak.lock();
    if (!core) co_return;
    scout = encode(Scout{kProtocolVersion, what, core->manager->zid()});
  }
  std::vector<std::uint8_t> buf(kMaxDatagram);
  {
    asio::error_code ec;
    sock->non_blocking(true, ec);
    if (ec) KIVO_WARN(kLog, "scouting socket: {}", ec.message());
  }
  std::size_t round = 0;
  bool wakeable = true;
  auto next = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> settle_at;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      asio::error_code ec;
      co_await sock->async_send_to(asio::buffer(scout), group(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) KIVO_DEBUG(kLog, "scout not sent: {}", ec.message());
      if (round == 0) settle_at = std::chrono::steady_clock::now() + kScoutSettle;
      next = now + (round < kFirstGaps.size() ? kFirstGaps[round] : kScoutPeriod);
      ++round;
    }
    if (settle_at && now >= *settle_at) {
      // The answers that came in time count even when this task runs late on a
      // loaded machine: take every one waiting before an open stops waiting.
      if (!take_waiting(weak, *sock, buf)) co_return;
      settle_at.reset();
      auto core = weak.lock();
      if (!core) co_return;
      std::lock_guard lock(core->mutex);
      core->scout_settled = true;
      core->changed.notify_all();
    }
    const auto until = settle_at ? std::min(next, *settle_at) : next;
    const auto readable = [&] {
      return sock->async_wait(udp::socket::wait_read, asio::use_awaitable);
    };
    if (wakeable) {
      auto got = co_await (readable() || wake.recv() || base::sleep_for(until - now));
      if (got.index() == 1) {
        if (std::get<1>(got)) {
          next = std::chrono::steady_clock::now();
        } else {
          wakeable = false;  // nobody answers scouts here, so nobody wakes us
        }
        continue;
      }
      if (got.index() != 0) continue;
    } else {
      auto got = co_await (readable() || base::sleep_for(until - now));
      if (got.index() != 0) continue;
    }
    if (!take_waiting(weak, *sock, buf)) co_return;
  }
}

// Answers Scouts on the multicast group.
asio::awaitable<void> responder(std::weak_ptr<SessionCore> weak, std::shared_ptr<udp::socket> sock,
                                std::optional<base::mpsc::Sender<bool>> wake) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  for (;;) {
    udp::endpoint from;
    std::size_t n = co_await sock->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    auto reader = Reader::of(std::span<const std::uint8_t>(buf.data(), n));
    auto msg = decode_scouting(reader);
    if (!msg || !std::holds_alternative<Scout>(*msg)) continue;
    const Scout& scout = std::get<Scout>(*msg);
    std::vector<std::uint8_t> hello;
    {
      auto core = weak.lock();
      if (!core) co_return;
      const Zid& me = core->manager->zid();
      if (scout.zid == me || (scout.what & whatami_bit(core->mode)) == 0) continue;
      hello = encode(
          Hello{kProtocolVersion, core->mode, me, concrete_locators(core->manager->locators())});
      std::lock_guard lock(core->mutex);
      // A larger peer waits for us to connect: scout now to learn its locators.
      if (wake && scout.zid && me < *scout.zid && !connected_to(*core, *scout.zid)) {
        (void)wake->try_send(true);
      }
    }
    asio::error_code ec;
    co_await sock->async_send_to(asio::buffer(hello), from,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) KIVO_DEBUG(kLog, "hello to {} not sent: {}", from.address().to_string(), ec.message());
  }
}

}  // namespace

std::vector<std::string> concrete_locators(const std::vector<std::string>& locators) {
  std::vector<std::string> out;
  std::vector<std::pair<bool, std::string>> addrs;  // (is v6, text)
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      std::array<char, INET6_ADDRSTRLEN> text{};
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &a->sin_addr, text.data(), text.size()) != nullptr) {
          addrs.emplace_back(false, text.data());
        }
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        // Link-local addresses need a scope a locator cannot carry.
        if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
        if (inet_ntop(AF_INET6, &a->sin6_addr, text.data(), text.size()) != nullptr) {
          addrs.emplace_back(true, text.data());
        }
      }
    }
    freeifaddrs(list);
  }
  for (const std::string& loc : locators) {
    auto ep = parse_endpoint(loc);
    if (!ep) continue;
    bool any4 = ep->host == "0.0.0.0";
    bool any6 = ep->host == "::";
    if (!any4 && !any6) {
      out.push_back(loc);
      continue;
    }
    for (const auto& [v6, host] : addrs) {
      if (v6 && !any6) continue;
      Endpoint e = *ep;
      e.host = host;
      out.push_back(e.to_string());
    }
  }
  return out;
}

Result<void> start_scouting(SessionCore& core, bool scout) {
  auto ex = core.runtime->executor();
  std::optional<base::mpsc::Sender<bool>> wake_tx;
  std::optional<base::mpsc::Receiver<bool>> wake_rx;
  {
    auto [tx, rx] = base::mpsc::channel<bool>(1);
    wake_tx.emplace(std::move(tx));
    wake_rx.emplace(std::move(rx));
  }
  std::vector<base::TaskHandle> tasks;
  asio::error_code ec;
  if (scout) {
    auto sock = std::make_shared<udp::socket>(ex);
    sock->open(udp::v4(), ec);
    if (!ec) sock->set_option(asio::ip::multicast::hops(1), ec);
    if (!ec) sock->set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) sock->bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("scouting socket: {}", ec.message()));
    std::uint8_t what = core.config.multicast_autoconnect();
    if (what == 0) what = whatami_bit(WhatAmI::Router) | whatami_bit(WhatAmI::Peer);
    tasks.push_back(core.runtime->spawn(
        scouter(core.weak_from_this(), std::move(sock), what, std::move(*wake_rx))));
  }
  if (core.mode != WhatAmI::Client) {
    auto sock = std::make_shared<udp::socket>(ex);
    sock->open(udp::v4(), ec);
    if (!ec) sock->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) sock->set_option(asio::ip::multicast::hops(1), ec);
    if (!ec) sock->set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) sock->bind(udp::endpoint(udp::v4(), kScoutPort), ec);
    if (!ec)
      sock->set_option(asio::ip::multicast::join_group(asio::ip::make_address(kScoutGroup)), ec);
    if (ec) {
      // Others can still find us through our listeners; only answering is lost.
      KIVO_WARN(kLog, "not answering scouts on {}:{}: {}", kScoutGroup, kScoutPort, ec.message());
    } else {
      if (!scout) wake_tx.reset();
      tasks.push_back(core.runtime->spawn(
          responder(core.weak_from_this(), std::move(sock), std::move(wake_tx))));
    }
  }
  std::lock_guard lock(core.mutex);
  for (auto& t : tasks) core.tasks.push_back(std::move(t));
  return {};
}

}  // namespace kz
