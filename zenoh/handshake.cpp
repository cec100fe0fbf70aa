#include "zenoh/handshake.hpp"

#include <algorithm>
#include <random>

#include <fmt/core.h>

#include "base/async.hpp"

namespace kz {

namespace {

using Core = TransportManager::Core;

std::uint32_t random_u32() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

base::Bytes random_cookie() {
  std::random_device rd;
  std::vector<std::uint8_t> c(16);
  for (auto& b : c) b = static_cast<std::uint8_t>(rd());
  return base::Bytes(std::move(c));
}

asio::awaitable<Result<TransportMessage>> read_one(Link& link) {
  auto batch = co_await link.read();
  if (!batch) co_return std::unexpected(batch.error());
  auto msgs = decode_batch(*batch);
  if (!msgs) co_return std::unexpected(msgs.error());
  if (msgs->size() != 1) co_return fail(ErrorKind::Handshake, "expected one message");
  co_return std::move(msgs->front());
}

asio::awaitable<void> send_close(Link& link, std::uint8_t reason) {
  auto r = co_await link.write(encode_one(Close{reason, false}));
  (void)r;
}

Error refused_by(const Close& c) {
  return Error(ErrorKind::Handshake, fmt::format("refused by the peer with reason {}", c.reason));
}

}  // namespace

std::shared_ptr<Watchdog> arm(const asio::any_io_executor& ex, std::shared_ptr<Link> link,
                              std::chrono::milliseconds timeout) {
  auto wd = std::make_shared<Watchdog>(ex);
  wd->timer.expires_after(timeout);
  wd->timer.async_wait([wd, link](const asio::error_code& ec) {
    if (!ec) {
      wd->fired = true;
      link->close();
    }
  });
  return wd;
}

asio::awaitable<Result<std::shared_ptr<UnicastTransport>>> open_handshake(std::shared_ptr<Core> core,
                                                                         std::shared_ptr<Link> link) {
  const auto& o = core->opts;
  Init syn;
  syn.whatami = o.whatami;
  syn.zid = *o.zid;
  syn.batch_size = static_cast<std::uint16_t>(std::min<std::size_t>(o.batch_size, link->max_batch()));
  syn.lowlatency = o.lowlatency;
  syn.patch = kPatchCurrent;
  if (auto w = co_await link->write(encode_one(syn)); !w) co_return std::unexpected(w.error());

  auto reply = co_await read_one(*link);
  if (!reply) co_return std::unexpected(reply.error());
  if (const auto* c = std::get_if<Close>(&*reply)) co_return std::unexpected(refused_by(*c));
  const auto* ack = std::get_if<Init>(&*reply);
  if (ack == nullptr || !ack->ack) co_return fail(ErrorKind::Handshake, "expected InitAck");
  if (ack->version != kProtocolVersion || ack->resolution != kDefaultResolution) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, fmt::format("unsupported version 0x{:02x}", ack->version));
  }
  if (ack->zid == o.zid) {
    co_await send_close(*link, close_reason::kConnectionToSelf);
    co_return fail(ErrorKind::Handshake, "connection to self");
  }

  if (std::min(syn.batch_size, ack->batch_size) < kMinBatch) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, fmt::format("batch size {} too small", ack->batch_size));
  }

  TransportParams p;
  p.link = link;
  p.zid = ack->zid;
  p.whatami = ack->whatami;
  p.batch = std::min(syn.batch_size, ack->batch_size);
  p.mode = syn.lowlatency && ack->lowlatency ? TransportMode::LowLatency : TransportMode::Universal;
  p.patch = std::min(kPatchCurrent, ack->patch);
  p.our_lease_ms = o.lease_ms;
  p.tx_sn = random_u32();

  Open open_syn{false, o.lease_ms, p.tx_sn, ack->cookie};
  if (auto w = co_await link->write(encode_one(open_syn)); !w) co_return std::unexpected(w.error());
  auto reply2 = co_await read_one(*link);
  if (!reply2) co_return std::unexpected(reply2.error());
  if (const auto* c = std::get_if<Close>(&*reply2)) co_return std::unexpected(refused_by(*c));
  const auto* open_ack = std::get_if<Open>(&*reply2);
  if (open_ack == nullptr || !open_ack->ack) co_return fail(ErrorKind::Handshake, "expected OpenAck");
  if (open_ack->lease_ms == 0) co_return fail(ErrorKind::Handshake, "zero lease");
  p.remote_lease_ms = open_ack->lease_ms;
  p.rx_sn = static_cast<std::uint32_t>(open_ack->initial_sn);

  Error err(ErrorKind::Handshake);
  auto t = core->register_transport(std::move(p), err);
  if (!t) {
    co_await send_close(*link, close_reason::kMaxLinks);
    co_return std::unexpected(err);
  }
  co_return t;
}

asio::awaitable<Result<std::shared_ptr<UnicastTransport>>> accept_handshake(
    std::shared_ptr<Core> core, std::shared_ptr<Link> link) {
  const auto& o = core->opts;
  auto first = co_await read_one(*link);
  if (!first) co_return std::unexpected(first.error());
  const auto* syn = std::get_if<Init>(&*first);
  if (syn == nullptr || syn->ack) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, "expected InitSyn");
  }
  if (syn->version != kProtocolVersion || syn->resolution != kDefaultResolution) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, fmt::format("unsupported version 0x{:02x}", syn->version));
  }
  if (syn->zid == o.zid) {
    co_await send_close(*link, close_reason::kConnectionToSelf);
    co_return fail(ErrorKind::Handshake, "connection to self");
  }
  Init ack;
  ack.ack = true;
  ack.whatami = o.whatami;
  ack.zid = *o.zid;
  std::uint16_t own = static_cast<std::uint16_t>(std::min<std::size_t>(o.batch_size, link->max_batch()));
  ack.batch_size = std::min(own, syn->batch_size);
  if (ack.batch_size < kMinBatch) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, fmt::format("batch size {} too small", syn->batch_size));
  }
  ack.lowlatency = o.lowlatency && syn->lowlatency;
  ack.patch = std::min(kPatchCurrent, syn->patch);
  ack.cookie = random_cookie();
  if (auto w = co_await link->write(encode_one(ack)); !w) co_return std::unexpected(w.error());

  auto second = co_await read_one(*link);
  if (!second) co_return std::unexpected(second.error());
  const auto* open_syn = std::get_if<Open>(&*second);
  if (open_syn == nullptr || open_syn->ack || open_syn->cookie != ack.cookie ||
      open_syn->lease_ms == 0) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, "expected OpenSyn with our cookie");
  }

  TransportParams p;
  p.link = link;
  p.zid = syn->zid;
  p.whatami = syn->whatami;
  p.batch = ack.batch_size;
  p.mode = ack.lowlatency ? TransportMode::LowLatency : TransportMode::Universal;
  p.patch = ack.patch;
  p.our_lease_ms = o.lease_ms;
  p.remote_lease_ms = open_syn->lease_ms;
  p.tx_sn = random_u32();
  p.rx_sn = static_cast<std::uint32_t>(open_syn->initial_sn);
  std::uint32_t tx_sn = p.tx_sn;

  Error err(ErrorKind::Handshake);
  auto t = core->register_transport(std::move(p), err);
  if (!t) {
    co_await send_close(*link, close_reason::kMaxLinks);
    co_return std::unexpected(err);
  }
  if (auto w = co_await link->write(encode_one(Open{true, o.lease_ms, tx_sn, {}})); !w) {
    t->end({false, close_reason::kGeneric, "link lost in the handshake"}, false, false);
    co_return std::unexpected(w.error());
  }
  co_return t;
}

}  // namespace kz
