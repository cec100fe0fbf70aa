#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/channel/mpsc.hpp"
#include "zenoh/codec.hpp"
#include "zenoh/config.hpp"
#include "zenoh/error.hpp"

/// A session: this node's subscriptions and publications over the
/// transports its configuration asks for.
namespace kz {

enum class SampleKind : std::uint8_t { Put, Delete };

struct Sample {
  std::string key;
  base::Bytes payload;
  SampleKind kind = SampleKind::Put;
};

struct SessionCore;
struct SubscriberEntry;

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
  Subscriber(std::weak_ptr<SessionCore> core, std::uint32_t id, std::string key,
             base::mpsc::Receiver<Sample> rx, std::shared_ptr<SubscriberEntry> entry);
  void undeclare();

  std::weak_ptr<SessionCore> core_;
  std::uint32_t id_ = 0;
  std::string key_;
  base::mpsc::Receiver<Sample> rx_;
  std::shared_ptr<SubscriberEntry> entry_;
};

/// Puts on one key. Express puts skip batching.
class Publisher {
 public:
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::string& key() const { return key_; }
  [[nodiscard]] Result<void> put(base::Bytes payload) const;
  /// True while some subscriber, here or on a connected node, matches the key.
  bool matching_status() const;

 private:
  friend class Session;
  Publisher(std::weak_ptr<SessionCore> core, std::string key, bool express)
      : core_(std::move(core)), key_(std::move(key)), express_(express) {}

  std::weak_ptr<SessionCore> core_;
  std::string key_;
  bool express_ = false;
};

class Session {
 public:
  /// Binds the listen endpoints, connects each connect endpoint once and
  /// waits briefly for the connected nodes' initial declarations.
  [[nodiscard]] static Result<std::shared_ptr<Session>> open_blocking(Config config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Zid& zid() const;
  /// Locators this session listens on.
  std::vector<std::string> locators() const;
  /// Ends every transport and every subscriber queue. Idempotent.
  void close_blocking();

  [[nodiscard]] Result<void> put(std::string_view key, base::Bytes payload);
  [[nodiscard]] Result<Subscriber> declare_subscriber(std::string_view key,
                                                      std::size_t queue = 256);
  [[nodiscard]] Result<Publisher> declare_publisher(std::string_view key, bool express = false);

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SessionCore> core_;
};

}  // namespace kz
