#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/awaitable.hpp"
#include "base/bytes.hpp"
#include "base/channel/mpsc.hpp"
#include "zenoh/codec.hpp"
#include "zenoh/config.hpp"
#include "zenoh/error.hpp"

/// A session: this node's entities (subscribers, publishers, queryables,
/// liveliness tokens) and the routing between them and the transports its
/// configuration asks for.
namespace kz {

enum class SampleKind : std::uint8_t { Put, Delete };

struct Sample {
  std::string key;
  base::Bytes payload;
  SampleKind kind = SampleKind::Put;
};

/// The payload of a `reply_err`.
struct ReplyError {
  base::Bytes payload;
};

/// One answer to a get: a sample or an error payload, and who sent it.
struct Reply {
  std::variant<Sample, ReplyError> result;
  Zid replier;

  bool is_ok() const { return std::holds_alternative<Sample>(result); }
  const Sample& sample() const { return std::get<Sample>(result); }
  const ReplyError& error() const { return std::get<ReplyError>(result); }
};

struct SessionCore;

/// Receives a callback subscriber's samples.
using SampleHandler = std::function<void(const Sample&)>;
class Query;
/// Receives a callback queryable's queries; a query kept for later is
/// answered (its final sent) when it is destroyed.
using QueryHandler = std::function<void(Query)>;
/// Receives a callback get's replies, then nothing (`std::nullopt`) once
/// it ended: after the last final answer, at the time-out, or cancelled.
using ReplyHandler = std::function<void(std::optional<Reply>)>;

namespace detail {

/// An entity's callback. It runs outside the session lock, on the thread
/// that produced its input, never beside itself; once `close` returned it
/// runs no more (but `close` from inside it returns at once).
class CallbackBase {
 public:
  virtual ~CallbackBase() = default;
  virtual void close() = 0;
};

/// A user callback shared by an entity and the routing: called on the
/// thread that delivers, one call at a time, never after `close` returned;
/// owns the function until the last reference goes.
template <class Arg>
class Callback final : public CallbackBase {
 public:
  explicit Callback(std::function<void(Arg)> fn) : fn_(std::move(fn)) {}
  template <class V>
  void operator()(V&& value) {
    std::lock_guard lock(mutex_);
    if (!closed_) fn_(std::forward<V>(value));
  }
  /// Waits for a call in progress on another thread; the function itself
  /// goes with the last reference, never while it runs.
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::recursive_mutex mutex_;
  bool closed_ = false;
  std::function<void(Arg)> fn_;
};

}  // namespace detail

// The session objects below move member by member: a moved-from weak_ptr is
// empty, so an object moved from ends nothing when it is destroyed.

/// Receives the samples matching its key until it, or its session, ends.
/// Undeclares itself when destroyed.
class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept = default;
  Subscriber& operator=(Subscriber&&) noexcept;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  const std::string& key() const { return key_; }
  base::mpsc::Receiver<Sample>& receiver() { return rx_; }
  /// Samples dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  friend class Session;
  friend class Liveliness;
  Subscriber(std::weak_ptr<SessionCore> core, std::uint32_t id, bool liveliness, std::string key,
             base::mpsc::Receiver<Sample> rx, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
             std::shared_ptr<detail::CallbackBase> callback = nullptr);
  void undeclare();

  std::weak_ptr<SessionCore> core_;
  std::uint32_t id_ = 0;
  bool liveliness_ = false;
  std::string key_;
  base::mpsc::Receiver<Sample> rx_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::shared_ptr<detail::CallbackBase> callback_;
};

/// Reports each change of a publisher's matching status (never the same
/// value twice in a row). Ends with its publisher or session.
class MatchingListener {
 public:
  MatchingListener(MatchingListener&&) noexcept = default;
  MatchingListener& operator=(MatchingListener&&) noexcept = default;
  base::mpsc::Receiver<bool>& receiver() { return rx_; }

 private:
  friend class Publisher;
  explicit MatchingListener(base::mpsc::Receiver<bool> rx) : rx_(std::move(rx)) {}
  base::mpsc::Receiver<bool> rx_;
};

/// Puts and deletes on one key. Express messages skip batching. Clients and
/// peers ask the routers for the matching subscribers while it lives.
class Publisher {
 public:
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher();

  const std::string& key() const { return key_; }
  /// As `Session::put`.
  [[nodiscard]] Result<void> put(base::Bytes payload) const;
  [[nodiscard]] Result<void> del() const;
  /// True while some subscriber, here or on a connected node, matches the key.
  bool matching_status() const;
  /// A listener of later matching changes.
  [[nodiscard]] Result<MatchingListener> matching_listener(std::size_t queue = 16) const;

 private:
  friend class Session;
  Publisher(std::weak_ptr<SessionCore> core, std::uint32_t id, std::string key, bool express)
      : core_(std::move(core)), id_(id), key_(std::move(key)), express_(express) {}
  void undeclare();

  std::weak_ptr<SessionCore> core_;
  std::uint32_t id_ = 0;
  std::string key_;
  bool express_ = false;
};

/// A query delivered to a queryable. Replies go back to the asker; the
/// final answer is sent when the query is destroyed.
class Query {
 public:
  Query(Query&&) noexcept = default;
  Query& operator=(Query&&) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  /// The key expression asked for (the selector before '?').
  const std::string& key() const { return key_; }
  /// The selector after the first '?', verbatim.
  const std::string& parameters() const { return parameters_; }
  /// The payload sent with the get; an empty one is present too.
  const std::optional<base::Bytes>& payload() const { return payload_; }
  /// Replies with a sample; its key must intersect the query's key.
  [[nodiscard]] Result<void> reply(std::string_view key, base::Bytes payload) const;
  [[nodiscard]] Result<void> reply_err(base::Bytes payload) const;

 private:
  friend struct SessionCore;
  Query(std::weak_ptr<SessionCore> core, std::uint32_t pending, std::uint32_t slot, std::string key,
        std::string parameters, std::optional<base::Bytes> payload)
      : core_(std::move(core)),
        pending_(pending),
        slot_(slot),
        key_(std::move(key)),
        parameters_(std::move(parameters)),
        payload_(std::move(payload)) {}
  void finish();

  std::weak_ptr<SessionCore> core_;
  std::uint32_t pending_ = 0;
  std::uint32_t slot_ = 0;
  std::string key_;
  std::string parameters_;
  std::optional<base::Bytes> payload_;
};

/// Receives the queries whose key intersects its own. Undeclares itself
/// when destroyed.
class Queryable {
 public:
  Queryable(Queryable&&) noexcept = default;
  Queryable& operator=(Queryable&&) noexcept;
  Queryable(const Queryable&) = delete;
  Queryable& operator=(const Queryable&) = delete;
  ~Queryable();

  const std::string& key() const { return key_; }
  base::mpsc::Receiver<Query>& receiver() { return rx_; }

 private:
  friend class Session;
  Queryable(std::weak_ptr<SessionCore> core, std::uint32_t id, std::string key,
            base::mpsc::Receiver<Query> rx, std::shared_ptr<detail::CallbackBase> callback = nullptr)
      : core_(std::move(core)),
        id_(id),
        key_(std::move(key)),
        rx_(std::move(rx)),
        callback_(std::move(callback)) {}
  void undeclare();

  std::weak_ptr<SessionCore> core_;
  std::uint32_t id_ = 0;
  std::string key_;
  base::mpsc::Receiver<Query> rx_;
  std::shared_ptr<detail::CallbackBase> callback_;
};

/// The replies of one get. The receiver ends after the last target's final
/// answer or at the time-out (which adds no reply of its own).
class Replies {
 public:
  Replies(Replies&&) noexcept = default;
  Replies& operator=(Replies&&) noexcept;
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;
  ~Replies();

  base::mpsc::Receiver<Reply>& receiver() { return rx_; }

 private:
  friend struct SessionCore;
  Replies(std::weak_ptr<SessionCore> core, std::uint32_t id, base::mpsc::Receiver<Reply> rx,
          std::shared_ptr<detail::CallbackBase> callback = nullptr)
      : core_(std::move(core)), id_(id), rx_(std::move(rx)), callback_(std::move(callback)) {}
  void cancel();

  std::weak_ptr<SessionCore> core_;
  std::uint32_t id_ = 0;
  base::mpsc::Receiver<Reply> rx_;
  std::shared_ptr<detail::CallbackBase> callback_;
};

/// A liveliness token: its key is alive while the token lives.
class LivelinessToken {
 public:
  LivelinessToken(LivelinessToken&&) noexcept = default;
  LivelinessToken& operator=(LivelinessToken&&) noexcept;
  LivelinessToken(const LivelinessToken&) = delete;
  LivelinessToken& operator=(const LivelinessToken&) = delete;
  ~LivelinessToken();

  const std::string& key() const { return key_; }

 private:
  friend class Liveliness;
  LivelinessToken(std::weak_ptr<SessionCore> core, std::uint32_t id, std::string key)
      : core_(std::move(core)), id_(id), key_(std::move(key)) {}
  void undeclare();

  std::weak_ptr<SessionCore> core_;
  std::uint32_t id_ = 0;
  std::string key_;
};

/// Liveliness tokens of a session and of the nodes it reaches.
class Liveliness {
 public:
  [[nodiscard]] Result<LivelinessToken> declare_token(std::string_view key);
  /// One Put reply per alive key matching `key`; ends once the routers
  /// answered or at the time-out (2 s by default).
  [[nodiscard]] Result<Replies> get(std::string_view key,
                                    std::optional<std::chrono::milliseconds> timeout = {});
  /// A Put when a matching key comes alive, a Delete when its last token
  /// goes; with `history`, first a Put for each key alive now.
  [[nodiscard]] Result<Subscriber> declare_subscriber(std::string_view key, bool history = false,
                                                      std::size_t queue = 256);

 private:
  friend class Session;
  explicit Liveliness(std::weak_ptr<SessionCore> core) : core_(std::move(core)) {}
  std::weak_ptr<SessionCore> core_;
};

/// This node's session, shared by pointer; any thread may call it. It owns
/// its runtime, its transports and its entities' state (`SessionCore`);
/// entities that outlive it end with it.
class Session {
 public:
  /// Binds the listen endpoints, connects each connect endpoint once (a
  /// client: the first that answers), scouts when asked to, and waits
  /// briefly for the connected nodes' initial declarations. Abandoning the
  /// returned coroutine stops the open and releases what it took.
  [[nodiscard]] static base::Awaitable<Result<std::shared_ptr<Session>>> open(Config config);
  [[nodiscard]] static Result<std::shared_ptr<Session>> open_blocking(Config config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Zid& zid() const;
  WhatAmI mode() const;
  /// Locators this session listens on.
  std::vector<std::string> locators() const;
  /// ZenohIds of the nodes connected now.
  std::vector<Zid> connected() const;
  /// Ends every transport and every receiver. Idempotent.
  base::Awaitable<void> close();
  void close_blocking();

  /// Fails with `TooLarge` when a lowlatency link refused the value for its
  /// size; local subscribers and the other links still got it.
  [[nodiscard]] Result<void> put(std::string_view key, base::Bytes payload);
  [[nodiscard]] Result<void> del(std::string_view key);
  /// A subscriber whose samples wait in a queue of `queue`. A thread
  /// blocked on this queue (or on a get's or a queryable's) reads the
  /// session's links itself meanwhile, so what it waits for wakes it
  /// straight from the socket; what else it reads it hands on as the io
  /// thread would.
  [[nodiscard]] Result<Subscriber> declare_subscriber(std::string_view key,
                                                      std::size_t queue = 256);
  /// A subscriber whose samples go to `handler` on the thread that read
  /// them (a link's io thread, or a thread blocked on one of the session's
  /// queues; the putting thread for this session's own puts) instead of a
  /// queue, so nothing is handed between threads. The handler must return
  /// quickly and never wait for what a link brings; it may put, reply and
  /// declare. Its `receiver()` is closed.
  [[nodiscard]] Result<Subscriber> declare_subscriber(std::string_view key, SampleHandler handler);
  [[nodiscard]] Result<Publisher> declare_publisher(std::string_view key, bool express = false);
  [[nodiscard]] Result<Queryable> declare_queryable(std::string_view key, std::size_t queue = 256);
  /// A queryable whose queries go to `handler` as a callback subscriber's
  /// samples do.
  [[nodiscard]] Result<Queryable> declare_queryable(std::string_view key, QueryHandler handler);
  /// Sends a query for `selector` (`key` or `key?parameters`) to every
  /// matching queryable; the replies end after the last final answer or
  /// the time-out (2 s by default).
  [[nodiscard]] Result<Replies> get(std::string_view selector,
                                    std::optional<base::Bytes> payload = std::nullopt,
                                    std::optional<std::chrono::milliseconds> timeout = {});
  /// A get whose replies go to `handler` as a callback subscriber's samples
  /// do, then its end; the handle's `receiver()` is closed, and dropping it
  /// cancels the get: the handler hears nothing more, not even the end.
  [[nodiscard]] Result<Replies> get(std::string_view selector, std::optional<base::Bytes> payload,
                                    std::optional<std::chrono::milliseconds> timeout,
                                    ReplyHandler handler);
  Liveliness liveliness();

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SessionCore> core_;
};

}  // namespace kz
