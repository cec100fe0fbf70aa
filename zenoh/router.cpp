#include "zenoh/router.hpp"

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/alarm_listener.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "zenoh/keyexpr.hpp"

namespace kz {

namespace {

constexpr const char* kLog = "zenoh::routing";
// The query consolidation we ask for: none, every reply is passed on.
constexpr std::uint8_t kConsolidationNone = 1;
// Replies and declarations waiting in a receiver.
constexpr std::size_t kRepliesQueue = 256;
// Key expressions declared to one face; later keys go by name.
constexpr std::size_t kMaxDeclaredKeys = 1024;
// Cached routes per origin; beyond, the cache starts over.
constexpr std::size_t kMaxRoutes = 4096;

std::uint8_t kind_option(DeclKind k) {
  switch (k) {
    case DeclKind::Subscriber:
      return interest_opt::kSubscribers;
    case DeclKind::Queryable:
      return interest_opt::kQueryables;
    case DeclKind::Token:
      return interest_opt::kTokens;
  }
  return 0;
}

bool interest_covers(std::uint8_t options, const std::optional<std::string>& key, const Decl& d) {
  if ((options & kind_option(d.kind)) == 0) return false;
  return !key || keyexpr_intersects(*key, d.key);
}

bool is_future(InterestMode m) {
  return m == InterestMode::Future || m == InterestMode::CurrentFuture;
}

/// The callback calls queued on this thread; each `CoreLock` runs the ones
/// queued while it held the lock (a call may take the lock again: its own
/// calls queue behind and run first).
thread_local std::vector<CallbackCall> t_calls;

void run_call(CallbackCall& call) {
  std::visit(
      [](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SampleCall>) {
          (*c.to)(c.sample);
        } else if constexpr (std::is_same_v<C, QueryCall>) {
          (*c.to)(std::move(c.query));
        } else {
          (*c.to)(std::move(c.reply));
        }
      },
      call);
}

}  // namespace

CoreLock::CoreLock(SessionCore& core) : lock_(core.mutex), first_(t_calls.size()) {}

CoreLock::~CoreLock() {
  lock_.unlock();
  // By index: a call may queue more (and run them) behind these.
  for (std::size_t i = first_; i < t_calls.size(); ++i) {
    CallbackCall call = std::move(t_calls[i]);
    try {
      run_call(call);
    } catch (const std::exception& e) {
      KIVO_ERROR(kLog, "a callback threw: {}", e.what());
    } catch (...) {
      KIVO_ERROR(kLog, "a callback threw");
    }
  }
  // What was moved out goes (a query sends its final): no lock held here.
  t_calls.resize(first_);
}

void SessionCore::defer(CallbackCall call) { t_calls.push_back(std::move(call)); }

asio::awaitable<void> query_deadlines(std::weak_ptr<SessionCore> weak) {
  std::optional<base::Alarm::Listener> alarm;
  {
    auto core = weak.lock();
    if (!core) co_return;
    alarm.emplace(core->query_alarm, co_await asio::this_coro::executor);
  }
  for (;;) {
    co_await alarm->ring();
    auto core = weak.lock();
    if (!core) co_return;
    core->on_query_alarm();
  }
}

SessionCore::SessionCore(const Config& c) : config(c), mode(c.mode()) {}

// ---- routing rules ---------------------------------------------------------

bool SessionCore::forward_allowed(FaceId from, FaceId to) const {
  if (from == to) return false;
  if (from == kLocalFace || to == kLocalFace) return true;
  auto a = faces.find(from);
  auto b = faces.find(to);
  if (a == faces.end() || b == faces.end()) return false;
  WhatAmI wa = a->second.whatami;
  WhatAmI wb = b->second.whatami;
  switch (mode) {
    case WhatAmI::Router:
      // Peers reach each other directly; passing their traffic on would
      // deliver it twice.
      return !(wa == WhatAmI::Peer && wb == WhatAmI::Peer);
    case WhatAmI::Peer:
      // A peer routes only for the clients attached to it.
      return wa == WhatAmI::Client || wb == WhatAmI::Client;
    case WhatAmI::Client:
      return false;
  }
  return false;
}

bool SessionCore::is_interest_face(const Face& f) const {
  switch (mode) {
    case WhatAmI::Client:
      return true;
    case WhatAmI::Peer:
      return f.whatami == WhatAmI::Router;
    case WhatAmI::Router:
      return false;
  }
  return false;
}

bool SessionCore::may_declare_to(const Decl& d, std::uint32_t, const Face& f) const {
  if (d.origin == f.id || !forward_allowed(d.origin, f.id)) return false;
  // Clients hear of declarations only through their Interests.
  if (f.whatami != WhatAmI::Client) return true;
  for (const auto& [iid, in] : f.interests) {
    if (!in.aggregate && interest_covers(in.options, in.key, d)) return true;
  }
  return false;
}

bool SessionCore::any_for_face(const Face& f, DeclKind kind, const std::string& key) const {
  for (const auto& [id, d] : decls) {
    if (d.kind != kind || d.origin == f.id || !forward_allowed(d.origin, f.id)) continue;
    if (keyexpr_intersects(key, d.key)) return true;
  }
  return false;
}

void SessionCore::update_aggregates(const Decl& d) {
  for (auto& [fid, f] : faces) {
    for (auto& [iid, in] : f.interests) {
      if (!in.aggregate || (in.options & kind_option(d.kind)) == 0) continue;
      if (!keyexpr_intersects(*in.key, d.key)) continue;
      auto& [present, sent] = in.aggregated[d.kind];
      bool now = any_for_face(f, d.kind, *in.key);
      if (now == present) continue;
      present = now;
      Decl agg{d.kind, *in.key, kLocalFace};
      if (now) {
        sent = next_decl++;
        send_declare(f, sent, agg, std::nullopt);
      } else if (sent != 0) {
        send_undeclare(f, sent, agg);
        sent = 0;
      }
    }
  }
}

bool SessionCore::face_has(DeclKind kind, FaceId face, const std::string& key) const {
  for (const auto& [id, d] : decls) {
    if (d.origin == face && d.kind == kind && keyexpr_intersects(d.key, key)) return true;
  }
  return false;
}

// ---- declarations ----------------------------------------------------------

void SessionCore::send_declare(Face& f, std::uint32_t id, const Decl& d,
                               std::optional<std::uint32_t> tag) {
  Declare msg{tag, kQosDefault, DeclareFinal{}};
  WireExpr key{0, d.key, false};
  switch (d.kind) {
    case DeclKind::Subscriber:
      msg.body = DeclareSubscriber{id, key};
      break;
    case DeclKind::Queryable:
      msg.body = DeclareQueryable{id, key, true, 0};
      break;
    case DeclKind::Token:
      msg.body = DeclareToken{id, key};
      break;
  }
  if (auto r = f.transport->send(msg); !r) {
    KIVO_DEBUG(kLog, "declaration {} not sent to {}: {}", id, f.transport->remote_zid().to_string(),
               r.error());
  }
}

void SessionCore::send_undeclare(Face& f, std::uint32_t id, const Decl& d) {
  Declare msg{std::nullopt, kQosDefault, DeclareFinal{}};
  WireExpr key{0, d.key, false};
  switch (d.kind) {
    case DeclKind::Subscriber:
      msg.body = UndeclareSubscriber{id, key};
      break;
    case DeclKind::Queryable:
      msg.body = UndeclareQueryable{id, key};
      break;
    case DeclKind::Token:
      msg.body = UndeclareToken{id, key};
      break;
  }
  if (auto r = f.transport->send(msg); !r) {
    KIVO_DEBUG(kLog, "undeclaration {} not sent to {}: {}", id,
               f.transport->remote_zid().to_string(), r.error());
  }
}

void SessionCore::propagate_declare(std::uint32_t id) {
  const Decl& d = decls.at(id);
  for (auto& [fid, f] : faces) {
    if (f.declared.contains(id) || !may_declare_to(d, id, f)) continue;
    send_declare(f, id, d, std::nullopt);
    f.declared.insert(id);
  }
}

void SessionCore::insert_decl(std::uint32_t id, Decl d) {
  ++generation;
  auto& stored = decls[id] = std::move(d);
  propagate_declare(id);
  update_aggregates(stored);
  if (stored.kind == DeclKind::Token) token_changed(stored.key, true);
  if (stored.kind == DeclKind::Subscriber) update_matching();
}

void SessionCore::remove_decl(std::uint32_t id) {
  auto it = decls.find(id);
  if (it == decls.end()) return;
  Decl d = std::move(it->second);
  decls.erase(it);
  ++generation;
  for (auto& [fid, f] : faces) {
    if (f.declared.erase(id) > 0) send_undeclare(f, id, d);
  }
  update_aggregates(d);
  if (d.kind == DeclKind::Token) token_changed(d.key, false);
  if (d.kind == DeclKind::Subscriber) update_matching();
}

void SessionCore::token_changed(const std::string& key, bool alive) {
  for (auto& [id, ls] : lsubs) {
    if (!ls.tx || !keyexpr_intersects(ls.key, key)) continue;
    std::optional<SampleKind> kind;
    if (alive) {
      if (ls.alive[key]++ == 0) kind = SampleKind::Put;
    } else if (auto a = ls.alive.find(key); a != ls.alive.end()) {
      if (--a->second <= 0) {
        ls.alive.erase(a);
        kind = SampleKind::Delete;
      }
    }
    if (kind && !ls.tx->try_send(Sample{key, base::Bytes{}, *kind})) {
      ls.dropped->fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void SessionCore::update_matching() {
  for (auto& [id, p] : pubs) {
    bool m = false;
    for (const auto& [did, d] : decls) {
      if (d.kind == DeclKind::Subscriber && keyexpr_intersects(d.key, p.key)) {
        m = true;
        break;
      }
    }
    if (m == p.matching) continue;
    p.matching = m;
    if (p.listener && !p.listener->try_send(m)) {
      KIVO_DEBUG(kLog, "matching change of {} dropped: listener queue full", p.key);
    }
  }
}

void SessionCore::send_interest(std::uint32_t id, const OwnInterest& in) {
  Interest msg{id, in.mode, in.options, WireExpr{0, in.key, false}, kQosDefault};
  for (auto& [fid, f] : faces) {
    if (!is_interest_face(f)) continue;
    if (auto r = f.transport->send(msg); r && in.pending != 0) {
      pending.at(in.pending).faces.insert(fid);
    }
  }
}

void SessionCore::end_interest(std::uint32_t id) {
  auto it = interests.find(id);
  if (it == interests.end()) return;
  interests.erase(it);
  Interest msg{id, InterestMode::Final, 0, std::nullopt, kQosDefault};
  for (auto& [fid, f] : faces) {
    if (is_interest_face(f)) (void)f.transport->send(msg);
  }
  prune_unwatched();
}

void SessionCore::prune_unwatched() {
  // A client hears of remote declarations only while an Interest covers
  // them; once none does, what it knows would go stale.
  if (mode != WhatAmI::Client) return;
  std::vector<std::pair<FaceId, std::uint32_t>> drop;
  for (const auto& [id, d] : decls) {
    if (d.origin == kLocalFace) continue;
    bool watched = false;
    for (const auto& [iid, in] : interests) {
      if (is_future(in.mode) && interest_covers(in.options, in.key, d)) watched = true;
    }
    if (!watched) drop.emplace_back(d.origin, id);
  }
  for (auto [fid, id] : drop) {
    if (auto f = faces.find(fid); f != faces.end()) {
      std::erase_if(f->second.remote, [id](const auto& e) { return e.second == id; });
    }
    remove_decl(id);
  }
}

// ---- data ------------------------------------------------------------------

void SessionCore::deliver(const Route& r, const base::Bytes& payload, SampleKind kind) {
  for (std::uint32_t id : r.subscribers) {
    auto sub = subs.find(id);
    if (sub == subs.end()) continue;
    if (sub->second.callback) {
      defer(SampleCall{sub->second.callback, Sample{r.key, payload, kind}});
      continue;
    }
    if (!sub->second.tx) continue;
    // Never block a transport on a slow reader: a full queue loses the sample.
    if (!sub->second.tx->try_send(Sample{r.key, payload, kind})) {
      sub->second.dropped->fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void SessionCore::fill_route(Route& r, FaceId from) {
  r.generation = generation;
  r.subscribers.clear();
  r.faces.clear();
  for (const auto& [id, sub] : subs) {
    auto d = decls.find(id);
    if (d != decls.end() && keyexpr_intersects(d->second.key, r.key)) r.subscribers.push_back(id);
  }
  for (const auto& [fid, f] : faces) {
    if (!forward_allowed(from, fid)) continue;
    if (mode == WhatAmI::Client || f.whatami == WhatAmI::Router ||
        face_has(DeclKind::Subscriber, fid, r.key)) {
      r.faces.push_back(fid);
    }
  }
}

Result<void> SessionCore::send_push(Face& f, const std::string& key, const Push& push,
                                    bool express) {
  // The body is shared, not copied: payloads are reference-counted.
  NetworkMessage out = Push{WireExpr{}, push.qos, push.body};
  bool declare = false;
  if (auto it = f.out_keys.find(key); it != f.out_keys.end()) {
    std::get<Push>(out).key = WireExpr{it->second, {}, true};
  } else {
    std::get<Push>(out).key = WireExpr{0, key, false};
    declare = f.out_keys.size() < kMaxDeclaredKeys;
  }
  auto sent = f.transport->send(out, express);
  if (!sent) {
    // A congested transport loses data pushes only.
    KIVO_DEBUG(kLog, "push on {} not sent to {}: {}", key, f.transport->remote_zid().to_string(),
               sent.error());
  }
  if (declare) {
    auto id = static_cast<std::uint16_t>(f.out_keys.size() + 1);
    f.out_keys.emplace(key, id);
    f.out_ids.emplace(id, key);
    (void)f.transport->send(
        Declare{std::nullopt, kQosDefault, DeclareKeyExpr{id, WireExpr{0, key, false}}});
  }
  return sent;
}

Result<void> SessionCore::route_push(FaceId from, const Route& r, const Push& push) {
  if (const auto* put = std::get_if<Put>(&push.body)) {
    deliver(r, put->payload, SampleKind::Put);
  } else {
    deliver(r, base::Bytes{}, SampleKind::Delete);
  }
  bool express = (push.qos & kQosExpress) != 0;
  Result<void> refused;
  for (FaceId fid : r.faces) {
    if (fid == from) continue;
    auto f = faces.find(fid);
    if (f == faces.end()) continue;
    auto sent = send_push(f->second, r.key, push, express);
    // A value no face of this mode can ever carry is the publisher's to
    // know; a full queue is passing and stays silent.
    if (!sent && sent.error().kind == ErrorKind::TooLarge && refused) refused = std::move(sent);
  }
  return refused;
}

Result<void> SessionCore::publish(std::string key, base::Bytes payload, SampleKind kind,
                                  bool express) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  if (local_routes.size() >= kMaxRoutes) local_routes.clear();
  auto it = local_routes.find(key);
  if (it == local_routes.end()) it = local_routes.emplace(key, Route{0, key, {}, {}}).first;
  if (it->second.generation != generation) fill_route(it->second, kLocalFace);
  Push push{WireExpr{}, kQosDefault, Put{}};
  if (kind == SampleKind::Put) {
    push.body = Put{std::move(payload), std::nullopt};
  } else {
    push.body = Del{};
  }
  if (express) push.qos |= kQosExpress;
  return route_push(kLocalFace, it->second, push);
}

// ---- local entities --------------------------------------------------------

Result<std::uint32_t> SessionCore::declare_subscriber(std::string key, LocalSubscriber sub) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  std::uint32_t id = next_decl++;
  subs[id] = std::move(sub);
  insert_decl(id, Decl{DeclKind::Subscriber, std::move(key), kLocalFace});
  return id;
}

Result<std::uint32_t> SessionCore::declare_queryable(std::string key, LocalQueryable q) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  std::uint32_t id = next_decl++;
  queryables[id] = std::move(q);
  insert_decl(id, Decl{DeclKind::Queryable, std::move(key), kLocalFace});
  return id;
}

Result<std::uint32_t> SessionCore::declare_token(std::string key) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  std::uint32_t id = next_decl++;
  insert_decl(id, Decl{DeclKind::Token, std::move(key), kLocalFace});
  return id;
}

void SessionCore::undeclare(std::uint32_t id) {
  CoreLock lock(*this);
  subs.erase(id);
  queryables.erase(id);
  if (!closed) remove_decl(id);
}

Result<std::uint32_t> SessionCore::declare_publisher(std::string key) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  std::uint32_t id = next_entity++;
  LocalPublisher p{key, 0, std::nullopt, false};
  if (mode != WhatAmI::Router) {
    p.interest = next_interest++;
    auto& in = interests[p.interest] = OwnInterest{
        InterestMode::CurrentFuture, interest_opt::kKeyExprs | interest_opt::kSubscribers, key, 0};
    send_interest(p.interest, in);
  }
  pubs[id] = std::move(p);
  update_matching();
  return id;
}

void SessionCore::undeclare_publisher(std::uint32_t id) {
  CoreLock lock(*this);
  auto it = pubs.find(id);
  if (it == pubs.end()) return;
  std::uint32_t iid = it->second.interest;
  pubs.erase(it);
  if (iid != 0 && !closed) end_interest(iid);
}

bool SessionCore::matching_status(std::uint32_t publisher) {
  CoreLock lock(*this);
  auto it = pubs.find(publisher);
  return !closed && it != pubs.end() && it->second.matching;
}

Result<base::mpsc::Receiver<bool>> SessionCore::matching_listener(std::uint32_t publisher,
                                                                  std::size_t queue) {
  CoreLock lock(*this);
  auto it = pubs.find(publisher);
  if (closed || it == pubs.end()) return fail(ErrorKind::Closed, "session closed");
  auto [tx, rx] = base::mpsc::channel<bool>(queue);
  it->second.listener.emplace(std::move(tx));
  return std::move(rx);
}

Result<std::uint32_t> SessionCore::declare_liveliness_subscriber(
    std::string key, bool history, base::mpsc::Sender<Sample> tx,
    std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  std::uint32_t id = next_entity++;
  LivelinessSubscriber ls{key, std::move(tx), std::move(dropped), {}, 0};
  for (const auto& [did, d] : decls) {
    if (d.kind != DeclKind::Token || !keyexpr_intersects(key, d.key)) continue;
    if (ls.alive[d.key]++ == 0 && history) {
      if (!ls.tx->try_send(Sample{d.key, base::Bytes{}, SampleKind::Put})) {
        ls.dropped->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (mode != WhatAmI::Router) {
    ls.interest = next_interest++;
    auto& in = interests[ls.interest] =
        OwnInterest{history ? InterestMode::CurrentFuture : InterestMode::Future,
                    interest_opt::kKeyExprs | interest_opt::kTokens, key, 0};
    send_interest(ls.interest, in);
  }
  lsubs[id] = std::move(ls);
  return id;
}

void SessionCore::undeclare_liveliness_subscriber(std::uint32_t id) {
  CoreLock lock(*this);
  auto it = lsubs.find(id);
  if (it == lsubs.end()) return;
  std::uint32_t iid = it->second.interest;
  lsubs.erase(it);
  if (iid != 0 && !closed) end_interest(iid);
}

// ---- queries ---------------------------------------------------------------

void SessionCore::start_timer(std::uint32_t pid, std::chrono::milliseconds timeout) {
  // No task per query: the alarm is set in passing, one task listens.
  auto& deadline = pending.at(pid).deadline;
  deadline = std::chrono::steady_clock::now() + timeout;
  query_alarm.set_by(deadline);
}

void SessionCore::route_request(std::uint32_t pid, const Request& req,
                                std::chrono::milliseconds timeout) {
  PendingQuery& p = pending.at(pid);
  for (auto& [qid, queryable] : queryables) {
    auto d = decls.find(qid);
    if (d == decls.end() || !keyexpr_intersects(d->second.key, p.key)) continue;
    auto& tx = queryable.tx;
    if (!tx && !queryable.callback) continue;
    std::uint32_t slot = next_slot++;
    p.slots.insert(slot);
    Query q(weak_from_this(), pid, slot, p.key, req.query.parameters, req.query.body);
    if (queryable.callback) {
      defer(QueryCall{queryable.callback, std::move(q)});
      continue;
    }
    if (auto r = tx->try_send(std::move(q)); !r) {
      // The query comes back here; its final must not re-enter the core.
      r.error().value.core_.reset();
      p.slots.erase(slot);
      KIVO_DEBUG(kLog, "query on {} not delivered: queryable queue full or gone", p.key);
    }
  }
  Request out = req;
  out.id = pid;
  out.key = WireExpr{0, p.key, false};
  out.timeout_ms = static_cast<std::uint64_t>(timeout.count());
  NetworkMessage msg = out;
  for (auto& [fid, f] : faces) {
    if (!forward_allowed(p.origin, fid)) continue;
    bool want = mode == WhatAmI::Client || f.whatami == WhatAmI::Router ||
                face_has(DeclKind::Queryable, fid, p.key);
    if (!want) continue;
    if (auto r = f.transport->send(msg); r) {
      p.faces.insert(fid);
    } else {
      KIVO_DEBUG(kLog, "query on {} not sent to {}: {}", p.key,
                 f.transport->remote_zid().to_string(), r.error());
    }
  }
  if (p.faces.empty() && p.slots.empty()) {
    finish(pid);
  } else {
    start_timer(pid, timeout);
  }
}

Result<Replies> SessionCore::get(std::string key, std::string parameters,
                                 std::optional<base::Bytes> payload,
                                 std::chrono::milliseconds timeout,
                                 std::shared_ptr<ReplyCallback> callback) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  // With a callback the queue stays closed: its sender goes at once.
  auto [tx, rx] = base::mpsc::channel<Reply>(callback ? 1 : kRepliesQueue, driver);
  std::uint32_t pid = next_request++;
  PendingQuery& p = pending[pid];
  if (callback) {
    p.callback = callback;
  } else {
    p.tx.emplace(std::move(tx));
  }
  p.key = key;
  Request req;
  req.key = WireExpr{0, std::move(key), false};
  req.query =
      QueryBody{kConsolidationNone, std::move(parameters), std::move(payload), std::nullopt};
  route_request(pid, req, timeout);
  return Replies(weak_from_this(), pid, std::move(rx), std::move(callback));
}

Result<Replies> SessionCore::liveliness_get(std::string key, std::chrono::milliseconds timeout) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  auto [tx, rx] = base::mpsc::channel<Reply>(kRepliesQueue, driver);
  std::uint32_t pid = next_request++;
  PendingQuery& p = pending[pid];
  p.tx.emplace(std::move(tx));
  p.key = key;
  p.liveliness = true;
  // What this node knows first; a face that must be asked is asked below.
  for (const auto& [id, d] : decls) {
    if (d.kind != DeclKind::Token || !keyexpr_intersects(key, d.key)) continue;
    Zid replier = manager->zid();
    if (d.origin != kLocalFace) {
      const Face& f = faces.at(d.origin);
      if (is_interest_face(f)) continue;
      replier = f.transport->remote_zid();
    }
    if (p.seen.insert(d.key).second) {
      route_reply(p, Sample{d.key, base::Bytes{}, SampleKind::Put}, replier);
    }
  }
  p.interest = next_interest++;
  auto& in = interests[p.interest] =
      OwnInterest{InterestMode::Current, interest_opt::kKeyExprs | interest_opt::kTokens, key, pid};
  send_interest(p.interest, in);
  if (p.faces.empty()) {
    finish(pid);
  } else {
    start_timer(pid, timeout);
  }
  return Replies(weak_from_this(), pid, std::move(rx));
}

void SessionCore::route_reply(PendingQuery& p, std::variant<Sample, ReplyError> result,
                              const Zid& replier) {
  if (p.origin == kLocalFace) {
    if (p.callback) {
      defer(ReplyCall{p.callback, Reply{std::move(result), replier}});
      return;
    }
    if (p.tx && !p.tx->try_send(Reply{std::move(result), replier})) {
      KIVO_DEBUG(kLog, "reply on {} dropped: replies queue full", p.key);
    }
    return;
  }
  auto f = faces.find(p.origin);
  if (f == faces.end()) return;
  Response resp;
  resp.request_id = p.origin_id;
  if (auto* s = std::get_if<Sample>(&result)) {
    resp.key = WireExpr{0, s->key, false};
    if (s->kind == SampleKind::Put) {
      resp.body = ReplyBody{std::nullopt, Put{s->payload, std::nullopt}};
    } else {
      resp.body = ReplyBody{std::nullopt, Del{}};
    }
  } else {
    resp.key = WireExpr{0, p.key, false};
    resp.body = Err{std::get<ReplyError>(result).payload};
  }
  if (auto r = f->second.transport->send(resp); !r) {
    KIVO_DEBUG(kLog, "reply on {} not sent: {}", p.key, r.error());
  }
}

Result<void> SessionCore::query_reply(std::uint32_t pid, std::variant<Sample, ReplyError> result) {
  CoreLock lock(*this);
  auto it = pending.find(pid);
  if (closed || it == pending.end()) return fail(ErrorKind::Closed, "the query has ended");
  route_reply(it->second, std::move(result), manager->zid());
  return {};
}

void SessionCore::query_done(std::uint32_t pid, std::uint32_t slot) {
  CoreLock lock(*this);
  auto it = pending.find(pid);
  if (it == pending.end()) return;
  it->second.slots.erase(slot);
  maybe_finish(pid);
}

void SessionCore::maybe_finish(std::uint32_t pid) {
  auto it = pending.find(pid);
  if (it != pending.end() && it->second.faces.empty() && it->second.slots.empty()) finish(pid);
}

void SessionCore::finish(std::uint32_t pid) {
  auto it = pending.find(pid);
  if (it == pending.end()) return;
  PendingQuery& p = it->second;
  if (p.interest != 0) interests.erase(p.interest);
  if (p.callback) defer(ReplyCall{p.callback, std::nullopt});
  if (p.origin != kLocalFace) {
    if (auto f = faces.find(p.origin); f != faces.end()) {
      (void)f->second.transport->send(ResponseFinal{p.origin_id, kQosDefault});
    }
  }
  // Dropping the sender ends the replies once they are drained.
  pending.erase(it);
}

void SessionCore::cancel_get(std::uint32_t pid) {
  CoreLock lock(*this);
  finish(pid);
}

void SessionCore::on_query_alarm() {
  CoreLock lock(*this);
  query_alarm.rung();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> due;
  auto next = std::chrono::steady_clock::time_point::max();
  for (const auto& [pid, p] : pending) {
    if (p.deadline <= now) {
      due.push_back(pid);
    } else {
      next = std::min(next, p.deadline);
    }
  }
  for (std::uint32_t pid : due) {
    KIVO_DEBUG(kLog, "query on {} timed out", pending.at(pid).key);
    finish(pid);
  }
  if (next != std::chrono::steady_clock::time_point::max()) query_alarm.set_by(next);
}

// ---- faces -----------------------------------------------------------------

std::optional<std::string> SessionCore::resolve(const Face& f, const WireExpr& e) const {
  std::string key;
  if (e.scope == 0) {
    key = e.suffix;
  } else {
    // M: the sender's mapping; else ours, as we declared it to this face.
    const auto& mapping = e.sender_mapping ? f.keyexprs : f.out_ids;
    auto it = mapping.find(e.scope);
    if (it == mapping.end()) return std::nullopt;
    key = it->second + e.suffix;
  }
  if (!check_keyexpr(key)) return std::nullopt;
  return key;
}

MessageHandler SessionCore::on_open(const std::shared_ptr<Transport>& t) {
  CoreLock lock(*this);
  if (closed) return [](NetworkMessage&&) {};
  FaceId fid = next_face++;
  ++generation;
  Face& f = faces[fid];
  f.id = fid;
  f.transport = t;
  f.whatami = t->remote_whatami();
  f.opened = std::chrono::steady_clock::now();
  face_of[t.get()] = fid;
  KIVO_DEBUG(kLog, "face {} opened to {} {}", fid, whatami_name(f.whatami),
             t->remote_zid().to_string());
  for (const auto& [id, d] : decls) {
    if (!may_declare_to(d, id, f)) continue;
    send_declare(f, id, d, std::nullopt);
    f.declared.insert(id);
  }
  (void)t->send(Declare{0u, kQosDefault, DeclareFinal{}});
  if (is_interest_face(f)) {
    for (const auto& [iid, in] : interests) {
      if (!is_future(in.mode)) continue;
      (void)t->send(Interest{iid, in.mode, in.options, WireExpr{0, in.key, false}, kQosDefault});
    }
  }
  return [weak = weak_from_this(), fid](NetworkMessage&& m) {
    if (auto core = weak.lock()) core->on_message(fid, std::move(m));
  };
}

void SessionCore::on_close(const std::shared_ptr<Transport>& t) {
  CoreLock lock(*this);
  if (auto it = face_of.find(t.get()); it != face_of.end()) {
    FaceId fid = it->second;
    face_of.erase(it);
    face_closed(fid);
  }
  if (auto g = face_gone.find(t.get()); g != face_gone.end()) {
    (void)g->second.send(true);
    face_gone.erase(g);
  }
  changed.notify_all();
}

void SessionCore::face_closed(FaceId fid) {
  auto it = faces.find(fid);
  if (it == faces.end()) return;
  Face f = std::move(it->second);
  faces.erase(it);
  ++generation;
  KIVO_DEBUG(kLog, "face {} to {} closed", fid, f.transport->remote_zid().to_string());
  // Its declarations go with it: tokens become Deletes downstream.
  for (const auto& [k, id] : f.remote) remove_decl(id);
  std::vector<std::uint32_t> touched;
  for (auto& [pid, p] : pending) {
    if (p.origin == fid || p.faces.erase(fid) > 0) touched.push_back(pid);
  }
  for (std::uint32_t pid : touched) {
    if (pending.at(pid).origin == fid) {
      finish(pid);
    } else {
      maybe_finish(pid);
    }
  }
}

void SessionCore::handle_interest(Face& f, const Interest& in) {
  if (in.mode == InterestMode::Final) {
    f.interests.erase(in.id);
    return;
  }
  std::optional<std::string> key;
  if (in.key) {
    key = resolve(f, *in.key);
    if (!key) {
      KIVO_DEBUG(kLog, "interest {} with an unknown key scope answered empty", in.id);
      (void)f.transport->send(Declare{in.id, kQosDefault, DeclareFinal{}});
      return;
    }
  }
  if ((in.options & interest_opt::kAggregate) != 0 && key) {
    // One declaration per kind on the interest's own key, kept current by
    // `update_aggregates` for the future part.
    RemoteInterest ri{in.options, key, true, {}};
    for (DeclKind kind : {DeclKind::Subscriber, DeclKind::Queryable, DeclKind::Token}) {
      if ((in.options & kind_option(kind)) == 0) continue;
      bool present = any_for_face(f, kind, *key);
      std::uint32_t sent = 0;
      if (present && in.mode != InterestMode::Future) {
        sent = next_decl++;
        send_declare(f, sent, Decl{kind, *key, kLocalFace}, in.id);
      }
      ri.aggregated[kind] = {present, sent};
    }
    if (in.mode != InterestMode::Future) {
      (void)f.transport->send(Declare{in.id, kQosDefault, DeclareFinal{}});
    }
    if (is_future(in.mode)) f.interests[in.id] = std::move(ri);
    return;
  }
  if (in.mode == InterestMode::Current || in.mode == InterestMode::CurrentFuture) {
    for (const auto& [id, d] : decls) {
      if (d.origin == f.id || !forward_allowed(d.origin, f.id)) continue;
      if (!interest_covers(in.options, key, d)) continue;
      send_declare(f, id, d, in.id);
      if (in.mode == InterestMode::CurrentFuture) f.declared.insert(id);
    }
    (void)f.transport->send(Declare{in.id, kQosDefault, DeclareFinal{}});
  }
  if (is_future(in.mode)) f.interests[in.id] = RemoteInterest{in.options, key, false, {}};
}

void SessionCore::handle_declare(Face& f, const Declare& d) {
  auto add = [&](DeclKind kind, std::uint32_t rid, const WireExpr& e) {
    auto key = resolve(f, e);
    if (!key) {
      KIVO_DEBUG(kLog, "declaration {} with an unknown key ignored", rid);
      return;
    }
    // A tagged declaration answers one of our Interests: a liveliness get's
    // feeds that get and stays out of the table; one for an Interest that
    // already ended is stale.
    if (d.interest_id && *d.interest_id != 0) {
      auto in = interests.find(*d.interest_id);
      if (in == interests.end()) return;
      if (in->second.pending != 0) {
        auto p = pending.find(in->second.pending);
        if (kind == DeclKind::Token && p != pending.end() &&
            keyexpr_intersects(p->second.key, *key) && p->second.seen.insert(*key).second) {
          route_reply(p->second, Sample{*key, base::Bytes{}, SampleKind::Put},
                      f.transport->remote_zid());
        }
        return;
      }
    }
    auto k = std::make_pair(kind, rid);
    if (f.remote.contains(k)) return;
    std::uint32_t id = next_decl++;
    f.remote[k] = id;
    insert_decl(id, Decl{kind, std::move(*key), f.id});
  };
  auto remove = [&](DeclKind kind, std::uint32_t rid) {
    auto it = f.remote.find(std::make_pair(kind, rid));
    if (it == f.remote.end()) return;
    std::uint32_t id = it->second;
    f.remote.erase(it);
    remove_decl(id);
  };
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DeclareKeyExpr>) {
          if (auto key = resolve(f, b.key)) f.keyexprs[b.id] = *key;
          ++generation;
        } else if constexpr (std::is_same_v<B, UndeclareKeyExpr>) {
          f.keyexprs.erase(b.id);
          ++generation;
        } else if constexpr (std::is_same_v<B, DeclareSubscriber>) {
          add(DeclKind::Subscriber, b.id, b.key);
        } else if constexpr (std::is_same_v<B, UndeclareSubscriber>) {
          remove(DeclKind::Subscriber, b.id);
        } else if constexpr (std::is_same_v<B, DeclareQueryable>) {
          add(DeclKind::Queryable, b.id, b.key);
        } else if constexpr (std::is_same_v<B, UndeclareQueryable>) {
          remove(DeclKind::Queryable, b.id);
        } else if constexpr (std::is_same_v<B, DeclareToken>) {
          add(DeclKind::Token, b.id, b.key);
        } else if constexpr (std::is_same_v<B, UndeclareToken>) {
          remove(DeclKind::Token, b.id);
        } else if constexpr (std::is_same_v<B, DeclareFinal>) {
          if (!d.interest_id || *d.interest_id == 0) {
            f.got_initial = true;
            changed.notify_all();
            return;
          }
          auto in = interests.find(*d.interest_id);
          if (in == interests.end() || in->second.pending == 0) return;
          std::uint32_t pid = in->second.pending;
          if (auto p = pending.find(pid); p != pending.end()) {
            p->second.faces.erase(f.id);
            maybe_finish(pid);
          }
        }
      },
      d.body);
}

void SessionCore::on_message(FaceId fid, NetworkMessage&& msg) {
  CoreLock lock(*this);
  auto it = faces.find(fid);
  if (it == faces.end()) return;
  Face& f = it->second;
  if (auto* d = std::get_if<Declare>(&msg)) {
    handle_declare(f, *d);
  } else if (auto* in = std::get_if<Interest>(&msg)) {
    handle_interest(f, *in);
  } else if (auto* push = std::get_if<Push>(&msg)) {
    // Routed by the key as it came: a known one skips resolving and matching.
    if (f.routes.size() >= kMaxRoutes) f.routes.clear();
    WireKey wk{push->key.scope, push->key.sender_mapping, std::move(push->key.suffix)};
    auto route = f.routes.find(wk);
    if (route == f.routes.end()) route = f.routes.emplace(std::move(wk), Route{}).first;
    if (route->second.generation != generation) {
      const WireKey& k = route->first;
      auto key = resolve(f, WireExpr{k.scope, k.suffix, k.sender_mapping});
      if (!key) {
        f.routes.erase(route);
        return;
      }
      route->second.key = std::move(*key);
      fill_route(route->second, fid);
    }
    // A routed push has no caller to tell: the refusal was logged.
    (void)route_push(fid, route->second, *push);
  } else if (auto* req = std::get_if<Request>(&msg)) {
    auto key = resolve(f, req->key);
    if (!key) {
      (void)f.transport->send(ResponseFinal{req->id, kQosDefault});
      return;
    }
    std::uint32_t pid = next_request++;
    PendingQuery& p = pending[pid];
    p.origin = fid;
    p.origin_id = req->id;
    p.key = *key;
    auto timeout = kDefaultQueryTimeout;
    if (req->timeout_ms) {
      timeout = std::min(kDefaultQueryTimeout * 5,
                         std::chrono::milliseconds(static_cast<std::int64_t>(
                             std::min<std::uint64_t>(*req->timeout_ms, 1u << 30))));
    }
    route_request(pid, *req, timeout);
  } else if (auto* resp = std::get_if<Response>(&msg)) {
    auto p = pending.find(resp->request_id);
    if (p == pending.end() || !p->second.faces.contains(fid)) return;
    auto key = resolve(f, resp->key);
    const Zid& replier = f.transport->remote_zid();
    if (auto* rep = std::get_if<ReplyBody>(&resp->body)) {
      if (!key || !keyexpr_intersects(*key, p->second.key)) {
        KIVO_DEBUG(kLog, "reply from {} outside the query's key {} refused", replier.to_string(),
                   p->second.key);
        return;
      }
      KIVO_DEBUG(kLog, "reply on {} from {}", *key, replier.to_string());
      Sample s{*key, base::Bytes{}, SampleKind::Delete};
      if (auto* put = std::get_if<Put>(&rep->body)) {
        s.payload = put->payload;
        s.kind = SampleKind::Put;
      }
      route_reply(p->second, std::move(s), replier);
    } else {
      KIVO_DEBUG(kLog, "error reply on {} from {}", p->second.key, replier.to_string());
      route_reply(p->second, ReplyError{std::get<Err>(resp->body).payload}, replier);
    }
  } else if (auto* fin = std::get_if<ResponseFinal>(&msg)) {
    auto p = pending.find(fin->request_id);
    if (p == pending.end()) return;
    p->second.faces.erase(fid);
    maybe_finish(fin->request_id);
  }
}

std::vector<base::TaskHandle> SessionCore::close_entities() {
  CoreLock lock(*this);
  closed = true;
  std::vector<base::TaskHandle> out = std::move(tasks);
  tasks.clear();
  // Dropping the senders ends each receiver once it has drained its queue;
  // a callback get hears its end.
  for (auto& [id, p] : pending) {
    if (p.callback) defer(ReplyCall{p.callback, std::nullopt});
  }
  pending.clear();
  subs.clear();
  lsubs.clear();
  queryables.clear();
  for (auto& [id, p] : pubs) p.listener.reset();
  faces.clear();
  face_of.clear();
  face_gone.clear();
  decls.clear();
  interests.clear();
  changed.notify_all();
  return out;
}

}  // namespace kz
