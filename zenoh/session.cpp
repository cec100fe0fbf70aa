#include "zenoh/session.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "zenoh/keyexpr.hpp"
#include "zenoh/transport.hpp"

namespace kz {

namespace {
constexpr const char* kLog = "zenoh::session";
// How long open waits for the connected nodes' initial declarations.
constexpr std::chrono::milliseconds kInitialDeclarationsWait{500};
}  // namespace

struct SubscriberEntry {
  std::string key;
  std::optional<base::mpsc::Sender<Sample>> tx;
  std::atomic<std::uint64_t> dropped{0};
};

struct Face {
  std::shared_ptr<Transport> transport;
  std::map<std::uint32_t, std::string> remote_subs;
  bool got_initial = false;

  bool wants(const std::string& key) const {
    for (auto& [id, sub] : remote_subs) {
      if (keyexpr_intersects(sub, key)) return true;
    }
    return false;
  }
};

struct SessionCore {
  std::mutex mutex;
  std::condition_variable initial_cv;
  std::unique_ptr<TransportManager> manager;
  std::map<std::uint32_t, std::shared_ptr<SubscriberEntry>> subs;
  std::uint32_t next_id = 1;
  std::map<const Transport*, Face> faces;
  bool closed = false;

  // Caller holds the mutex.
  void deliver(const std::string& key, const base::Bytes& payload, SampleKind kind) {
    for (auto& [id, entry] : subs) {
      if (!entry->tx || !keyexpr_intersects(entry->key, key)) continue;
      // Never block a transport on a slow reader: a full queue loses the sample.
      if (!entry->tx->try_send(Sample{key, payload, kind})) {
        entry->dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // Caller holds the mutex.
  void send_to_all(const NetworkMessage& msg) {
    for (auto& [ptr, face] : faces) {
      if (auto r = face.transport->send(msg); !r) {
        KIVO_DEBUG(kLog, "declaration to {} not sent: {}", face.transport->remote_zid().to_string(),
                   r.error());
      }
    }
  }

  Result<void> put(const std::string& key, base::Bytes payload, bool express) {
    std::lock_guard lock(mutex);
    if (closed) return fail(ErrorKind::Closed, "session closed");
    deliver(key, payload, SampleKind::Put);
    Push push{WireExpr{0, key}, kQosDefault, Put{std::move(payload), std::nullopt}};
    if (express) push.qos |= kQosExpress;
    NetworkMessage msg = std::move(push);
    for (auto& [ptr, face] : faces) {
      if (!face.wants(key)) continue;
      if (auto r = face.transport->send(msg, express); !r) {
        // A congested transport loses data pushes only.
        KIVO_DEBUG(kLog, "put on {} not sent to {}: {}", key,
                   face.transport->remote_zid().to_string(), r.error());
      }
    }
    return {};
  }

  void on_message(const Transport* t, NetworkMessage&& msg) {
    std::lock_guard lock(mutex);
    auto it = faces.find(t);
    if (it == faces.end()) return;
    Face& face = it->second;
    if (auto* d = std::get_if<Declare>(&msg)) {
      if (auto* s = std::get_if<DeclareSubscriber>(&d->body)) {
        if (s->key.scope != 0) {
          KIVO_DEBUG(kLog, "subscriber {} with a numeric key scope ignored", s->id);
          return;
        }
        face.remote_subs[s->id] = s->key.suffix;
      } else if (auto* u = std::get_if<UndeclareSubscriber>(&d->body)) {
        face.remote_subs.erase(u->id);
      } else if (std::holds_alternative<DeclareFinal>(d->body) && d->interest_id == 0u) {
        face.got_initial = true;
        initial_cv.notify_all();
      }
      return;
    }
    if (auto* p = std::get_if<Push>(&msg)) {
      if (p->key.scope != 0) return;
      if (auto* put = std::get_if<Put>(&p->body)) {
        deliver(p->key.suffix, put->payload, SampleKind::Put);
      } else {
        deliver(p->key.suffix, base::Bytes{}, SampleKind::Delete);
      }
    }
  }

  MessageHandler on_open(std::weak_ptr<SessionCore> self, const std::shared_ptr<Transport>& t) {
    std::lock_guard lock(mutex);
    if (closed) return [](NetworkMessage&&) {};
    faces[t.get()] = Face{t, {}, false};
    for (auto& [id, entry] : subs) {
      (void)t->send(Declare{std::nullopt, kQosDefault, DeclareSubscriber{id, WireExpr{0, entry->key}}});
    }
    (void)t->send(Declare{0u, kQosDefault, DeclareFinal{}});
    const Transport* raw = t.get();
    return [self = std::move(self), raw](NetworkMessage&& m) {
      if (auto core = self.lock()) core->on_message(raw, std::move(m));
    };
  }

  void on_close(const std::shared_ptr<Transport>& t) {
    std::lock_guard lock(mutex);
    faces.erase(t.get());
    initial_cv.notify_all();
  }
};

Subscriber::Subscriber(std::weak_ptr<SessionCore> core, std::uint32_t id, std::string key,
                       base::mpsc::Receiver<Sample> rx, std::shared_ptr<SubscriberEntry> entry)
    : core_(std::move(core)), id_(id), key_(std::move(key)), rx_(std::move(rx)),
      entry_(std::move(entry)) {}

Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    undeclare();
    core_ = std::move(other.core_);
    id_ = other.id_;
    key_ = std::move(other.key_);
    rx_ = std::move(other.rx_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Subscriber::~Subscriber() { undeclare(); }

std::uint64_t Subscriber::dropped() const {
  return entry_ ? entry_->dropped.load(std::memory_order_relaxed) : 0;
}

void Subscriber::undeclare() {
  if (!entry_) return;
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->mutex);
    if (core->subs.erase(id_) > 0 && !core->closed) {
      core->send_to_all(Declare{std::nullopt, kQosDefault,
                                UndeclareSubscriber{id_, WireExpr{0, key_}}});
    }
  }
  entry_.reset();
  core_.reset();
}

Result<std::shared_ptr<Session>> Session::open_blocking(Config config) {
  auto core = std::make_shared<SessionCore>();
  std::weak_ptr<SessionCore> weak = core;
  TransportManagerOptions opts;
  opts.whatami = config.mode();
  opts.lowlatency = config.lowlatency();
  opts.lease_ms = config.lease_ms();
  opts.open_timeout = config.open_timeout();
  opts.accept_timeout = config.accept_timeout();
  TransportCallbacks cbs;
  cbs.on_open = [weak](const std::shared_ptr<Transport>& t) -> MessageHandler {
    if (auto c = weak.lock()) return c->on_open(weak, t);
    return [](NetworkMessage&&) {};
  };
  cbs.on_close = [weak](const std::shared_ptr<Transport>& t, const TransportEnd&) {
    if (auto c = weak.lock()) c->on_close(t);
  };
  core->manager = std::make_unique<TransportManager>(opts, std::move(cbs));
  std::shared_ptr<Session> session(new Session(core));

  for (const std::string& ep : config.listen_endpoints()) {
    auto bound = core->manager->listen(ep);
    if (!bound) return std::unexpected(bound.error());
    KIVO_DEBUG(kLog, "listening on {}", *bound);
  }
  if (config.mode() == WhatAmI::Client && config.connect_endpoints().empty()) {
    return fail(ErrorKind::BadConfig, "a client needs a connect endpoint");
  }
  std::size_t connected = 0;
  for (const std::string& ep : config.connect_endpoints()) {
    auto t = core->manager->connect(ep);
    if (t) {
      ++connected;
      if (config.mode() == WhatAmI::Client) break;
      continue;
    }
    KIVO_DEBUG(kLog, "connect to {} failed: {}", ep, t.error());
    if (config.mode() == WhatAmI::Client && &ep == &config.connect_endpoints().back()) {
      return std::unexpected(t.error());
    }
  }
  if (connected > 0) {
    std::unique_lock lock(core->mutex);
    core->initial_cv.wait_for(lock, kInitialDeclarationsWait, [&] {
      for (auto& [ptr, face] : core->faces) {
        if (!face.got_initial) return false;
      }
      return true;
    });
  }
  return session;
}

Session::~Session() { close_blocking(); }

const Zid& Session::zid() const { return core_->manager->zid(); }

std::vector<std::string> Session::locators() const { return core_->manager->locators(); }

void Session::close_blocking() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    core_->closed = true;
    // Dropping the senders ends each receiver once it has drained its queue.
    for (auto& [id, entry] : core_->subs) entry->tx.reset();
    core_->subs.clear();
    core_->faces.clear();
  }
  core_->manager->shutdown();
}

Result<void> Session::put(std::string_view key, base::Bytes payload) {
  KIVO_TRY(check_keyexpr(key));
  return core_->put(std::string(key), std::move(payload), false);
}

Result<Publisher> Session::declare_publisher(std::string_view key, bool express) {
  KIVO_TRY(check_keyexpr(key));
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return fail(ErrorKind::Closed, "session closed");
  return Publisher(core_, std::string(key), express);
}

Result<void> Publisher::put(base::Bytes payload) const {
  auto core = core_.lock();
  if (!core) return fail(ErrorKind::Closed, "session closed");
  return core->put(key_, std::move(payload), express_);
}

bool Publisher::matching_status() const {
  auto core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  if (core->closed) return false;
  for (auto& [id, entry] : core->subs) {
    if (keyexpr_intersects(entry->key, key_)) return true;
  }
  for (auto& [ptr, face] : core->faces) {
    if (face.wants(key_)) return true;
  }
  return false;
}

Result<Subscriber> Session::declare_subscriber(std::string_view key, std::size_t queue) {
  KIVO_TRY(check_keyexpr(key));
  auto [tx, rx] = base::mpsc::channel<Sample>(queue);
  auto entry = std::make_shared<SubscriberEntry>();
  entry->key = std::string(key);
  entry->tx.emplace(std::move(tx));
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return fail(ErrorKind::Closed, "session closed");
  std::uint32_t id = core_->next_id++;
  core_->subs[id] = entry;
  core_->send_to_all(
      Declare{std::nullopt, kQosDefault, DeclareSubscriber{id, WireExpr{0, entry->key}}});
  return Subscriber(core_, id, entry->key, std::move(rx), entry);
}

}  // namespace kz
