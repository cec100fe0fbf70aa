#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "zenoh/unicast.hpp"

/// The unicast handshake: InitSyn/InitAck then OpenSyn/OpenAck, from either
/// side. Both run on the io thread and register the transport with the
/// manager before it is announced.
namespace kz {

// Closes the link when the deadline passes first.
struct Watchdog {
  explicit Watchdog(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
};

/// Starts a watchdog that closes `link` once `timeout` passed.
std::shared_ptr<Watchdog> arm(const asio::any_io_executor& ex, std::shared_ptr<Link> link,
                              std::chrono::milliseconds timeout);

/// The opener's side, on a fresh link.
asio::awaitable<Result<std::shared_ptr<UnicastTransport>>> open_handshake(
    std::shared_ptr<TransportManager::Core> core, std::shared_ptr<Link> link);

/// The acceptor's side, on a link a listener handed over.
asio::awaitable<Result<std::shared_ptr<UnicastTransport>>> accept_handshake(
    std::shared_ptr<TransportManager::Core> core, std::shared_ptr<Link> link);

}  // namespace kz
