/*
 * Holds the declarations of local entities and remote faces, passes them on as the node's mode
 * permits, and routes publications to local subscribers and other faces. Entry points such as
 * publish and declare_subscriber take a CoreLock, and the helpers they call work on the shared
 * tables under it. Declarations enter and leave through insert_decl and remove_decl, which also
 * raise `generation` so that cached routes are rebuilt. User callbacks do not run under the lock:
 * deliver queues them for the thread, and the CoreLock destructor runs them after unlocking.
 */
#include "zenoh/router.hpp"

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/alarm_listener.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "zenoh/keyexpr.hpp"
#include "zenoh/router_detail.hpp"

namespace kz {

namespace {

using routing::interest_covers;
using routing::is_future;
using routing::kind_option;
using routing::kLog;
using routing::kMaxRoutes;

// Key expressions declared to one face; later keys go by name.
constexpr std::size_t kMaxDeclaredKeys = 1024;

/// The callback calls queued on this thread; each `CoreLock` runs the ones
/// queued while it held the lock (a call may take the lock again: its own
/// calls queue behind and run first).
thread_local std::vector<CallbackCall> t_calls;

// Queries and replies are moved into the callback, which then decides how long they live; a sample
// stays owned by the call.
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

// Remembers how many calls were already queued, so a nested lock runs only its own. If an outer
// lock has two calls queued and the first one locks again, the nested lock starts at index 2 and
// trims back to 2 before the second runs.
CoreLock::CoreLock(SessionCore& core) : lock_(core.mutex), first_(t_calls.size()) {}

CoreLock::~CoreLock() {
  // Unlocks before running callbacks, so they can call back into the session without deadlocking
  // on its mutex.
  lock_.unlock();
  // By index: a call may queue more (and run them) behind these.
  for (std::size_t i = first_; i < t_calls.size(); ++i) {
    // Moved out first because a nested call may grow the vector and invalidate a reference into
    // it.
    CallbackCall call = std::move(t_calls[i]);
    // An exception leaving a destructor would end the program, and it would also keep the
    // remaining calls from running.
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

// Needs a CoreLock held by this thread. A later lock starts behind calls already queued and would
// never run this one.
void SessionCore::defer(CallbackCall call) { t_calls.push_back(std::move(call)); }

SessionCore::SessionCore(const Config& c) : config(c), mode(c.mode()) {}

// ---- routing rules ---------------------------------------------------------

bool SessionCore::forward_allowed(FaceId from, FaceId to) const {
  // Nothing goes back to where it came from. Local traffic passes in both directions in every
  // mode, and a face that is no longer known gets nothing.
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
    // A client never passes traffic between two remote faces.
    case WhatAmI::Client:
      return false;
  }
  return false;
}

// Names the faces to which this node sends its own Interests: a client asks every face, a peer
// only routers, and a router none.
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
    // Aggregate interests do not count here: update_aggregates answers them with one combined
    // declaration instead of one for each match.
    if (!in.aggregate && interest_covers(in.options, in.key, d)) return true;
  }
  return false;
}

// Applies the same origin and forwarding rules as single declarations, so an aggregate never
// reports something that the face itself declared.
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
      // An aggregate interest must have a key; it is dereferenced without a test.
      if (!keyexpr_intersects(*in.key, d.key)) continue;
      auto& [present, sent] = in.aggregated[d.kind];
      bool now = any_for_face(f, d.kind, *in.key);
      if (now == present) continue;
      present = now;
      // Only kind and key of this temporary are sent; it is not stored in `decls`.
      Decl agg{d.kind, *in.key, kLocalFace};
      if (now) {
        // Takes an id from the same counter as real declarations, so the face sees no clash
        // between the two.
        sent = next_decl++;
        send_declare(f, sent, agg, std::nullopt);
      } else if (sent != 0) {
        send_undeclare(f, sent, agg);
        sent = 0;
      }
    }
  }
}

// Scans every declaration; fill_route keeps the outcome in the route so that this is not repeated
// for each push.
bool SessionCore::face_has(DeclKind kind, FaceId face, const std::string& key) const {
  for (const auto& [id, d] : decls) {
    if (d.origin == face && d.kind == kind && keyexpr_intersects(d.key, key)) return true;
  }
  return false;
}

// ---- declarations ----------------------------------------------------------

void SessionCore::send_declare(Face& f, std::uint32_t id, const Decl& d,
                               std::optional<std::uint32_t> tag) {
  // The final is a placeholder body that the switch replaces. `tag` becomes the interest id of the
  // Declare; nullopt marks a declaration sent unasked.
  Declare msg{tag, kQosDefault, DeclareFinal{}};
  // Scope 0 with the full key as suffix names the key outright, so the receiver needs no earlier
  // key declaration.
  WireExpr key{0, d.key, false};
  switch (d.kind) {
    case DeclKind::Subscriber:
      msg.body = DeclareSubscriber{id, key};
      break;
    case DeclKind::Queryable:
      // Queryables are announced as complete at distance 0, whatever the original declaration
      // said.
      msg.body = DeclareQueryable{id, key, true, 0};
      break;
    case DeclKind::Token:
      msg.body = DeclareToken{id, key};
      break;
  }
  // A failed send is logged and not reported to the caller.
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

// The id must already be in `decls`, as at() throws otherwise. `declared` keeps a face from
// hearing the same id twice and tells remove_decl whom to notify.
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
  // Stored before anything is sent, because the steps below look the declaration up in the table.
  auto& stored = decls[id] = std::move(d);
  propagate_declare(id);
  update_aggregates(stored);
  if (stored.kind == DeclKind::Token) token_changed(stored.key, true);
  if (stored.kind == DeclKind::Subscriber) update_matching();
}

void SessionCore::remove_decl(std::uint32_t id) {
  auto it = decls.find(id);
  // An unknown id is ignored, so removing twice does no harm.
  if (it == decls.end()) return;
  // Kept aside and erased first: the undeclarations still need its key, while the aggregates and
  // matching states must be worked out without it.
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

// Several declarations can hold the same token key, so each liveliness subscriber counts them by
// key. With two holders it gets one Put at the first and one Delete after the second has gone.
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
    // Never waits under the lock: a full queue loses the change and raises the drop counter.
    if (kind && !ls.tx->try_send(Sample{key, base::Bytes{}, *kind})) {
      ls.dropped->fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Recomputes each publisher from the subscriber declarations, local ones included, and tells its
// listener only when the answer flips.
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
    // Only faces that accepted the message are recorded as pending. A nonzero `pending` must
    // already have its entry, since at() throws if it is missing.
    if (auto r = f.transport->send(msg); r && in.pending != 0) {
      pending.at(in.pending).faces.insert(fid);
    }
  }
}

void SessionCore::end_interest(std::uint32_t id) {
  auto it = interests.find(id);
  if (it == interests.end()) return;
  // Erased before pruning so that this interest no longer counts as covering anything.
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
  // Collected first, because remove_decl erases from `decls` and would disturb the loop over it.
  std::vector<std::pair<FaceId, std::uint32_t>> drop;
  for (const auto& [id, d] : decls) {
    if (d.origin == kLocalFace) continue;
    bool watched = false;
    for (const auto& [iid, in] : interests) {
      // Only interests that include future changes count; one for the current state alone brings
      // no later undeclaration.
      if (is_future(in.mode) && interest_covers(in.options, in.key, d)) watched = true;
    }
    if (!watched) drop.emplace_back(d.origin, id);
  }
  for (auto [fid, id] : drop) {
    if (auto f = faces.find(fid); f != faces.end()) {
      // Drops the face's entry for our id as well, so that its table does not point at a removed
      // declaration.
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
    // A callback takes precedence over a queue and is deferred, since it must not run while the
    // core is locked.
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

// Finds the receivers of r.key and stamps the route with the current generation. In a peer, a
// local publication goes to every router face, but to a client face only if that client declared
// an intersecting subscriber.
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

// The first push on a key goes out by full name and the key is declared right after it; later
// pushes carry just the id, with the sender's mapping set.
Result<void> SessionCore::send_push(Face& f, const std::string& key, const Push& push,
                                    bool express) {
  // The body is shared, not copied: payloads are reference-counted.
  NetworkMessage out = Push{WireExpr{}, push.qos, push.body};
  bool declare = false;
  if (auto it = f.out_keys.find(key); it != f.out_keys.end()) {
    std::get<Push>(out).key = WireExpr{it->second, {}, true};
  } else {
    std::get<Push>(out).key = WireExpr{0, key, false};
    // Tested before sending. Once 1024 keys are declared, further keys keep going by name, so the
    // ids stay within 1 to 1024 and fit 16 bits.
    declare = f.out_keys.size() < kMaxDeclaredKeys;
  }
  auto sent = f.transport->send(out, express);
  if (!sent) {
    // A congested transport loses data pushes only.
    KIVO_DEBUG(kLog, "push on {} not sent to {}: {}", key, f.transport->remote_zid().to_string(),
               sent.error());
  }
  if (declare) {
    // Ids start at 1 because scope 0 is used for keys sent by name.
    auto id = static_cast<std::uint16_t>(f.out_keys.size() + 1);
    f.out_keys.emplace(key, id);
    f.out_ids.emplace(id, key);
    (void)f.transport->send(
        Declare{std::nullopt, kQosDefault, DeclareKeyExpr{id, WireExpr{0, key, false}}});
  }
  // Reports the outcome of the push alone; that of the key declaration is ignored.
  return sent;
}

Result<void> SessionCore::route_push(FaceId from, const Route& r, const Push& push) {
  if (const auto* put = std::get_if<Put>(&push.body)) {
    deliver(r, put->payload, SampleKind::Put);
  } else {
    deliver(r, base::Bytes{}, SampleKind::Delete);
  }
  bool express = (push.qos & kQosExpress) != 0;
  // Starts as success and keeps the first TooLarge error, while the loop still serves the
  // remaining faces.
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
  // The whole cache is dropped at the limit; routes are derived data and are filled again on
  // demand.
  if (local_routes.size() >= kMaxRoutes) local_routes.clear();
  auto it = local_routes.find(key);
  if (it == local_routes.end()) it = local_routes.emplace(key, Route{0, key, {}, {}}).first;
  // Reuses the receivers until a declaration change moves the generation on.
  if (it->second.generation != generation) fill_route(it->second, kLocalFace);
  Push push{WireExpr{}, kQosDefault, Put{}};
  if (kind == SampleKind::Put) {
    push.body = Put{std::move(payload), std::nullopt};
  } else {
    push.body = Del{};
  }
  // Turns the default 0x05 into 0x15, which differs from the default and so makes the encoder send
  // the QoS extension.
  if (express) push.qos |= kQosExpress;
  return route_push(kLocalFace, it->second, push);
}

// ---- local entities --------------------------------------------------------

Result<std::uint32_t> SessionCore::declare_subscriber(std::string key, LocalSubscriber sub) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  std::uint32_t id = next_decl++;
  // The subscriber and its declaration share one id; fill_route joins the two tables by it.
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

// Serves subscribers, queryables and tokens alike, as their ids come from one counter and erasing
// a missing id does nothing. Once closed, it sends no undeclarations.
void SessionCore::undeclare(std::uint32_t id) {
  CoreLock lock(*this);
  subs.erase(id);
  queryables.erase(id);
  if (!closed) remove_decl(id);
}

Result<std::uint32_t> SessionCore::declare_publisher(std::string key) {
  CoreLock lock(*this);
  if (closed) return fail(ErrorKind::Closed, "session closed");
  // Publishers are not declared to other faces, so their ids come from a separate counter and
  // never appear in `decls`.
  std::uint32_t id = next_entity++;
  LocalPublisher p{key, 0, std::nullopt, false};
  // A router sends no Interests, so its publishers keep interest 0, which undeclare_publisher
  // reads as nothing to end.
  if (mode != WhatAmI::Router) {
    p.interest = next_interest++;
    auto& in = interests[p.interest] = OwnInterest{
        InterestMode::CurrentFuture, interest_opt::kKeyExprs | interest_opt::kSubscribers, key, 0};
    send_interest(p.interest, in);
  }
  pubs[id] = std::move(p);
  // Runs once the publisher is stored, so that matching_status reflects the subscribers already
  // known.
  update_matching();
  return id;
}

void SessionCore::undeclare_publisher(std::uint32_t id) {
  CoreLock lock(*this);
  auto it = pubs.find(id);
  if (it == pubs.end()) return;
  // Copied out because the erase on the next line destroys the entry.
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
  // Replaces an earlier listener. The queue gets only later changes; the present state has to be
  // read with matching_status.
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
  // Counts the tokens already known even without history, so that their later loss still gives a
  // Delete. The increment comes before the history test for that reason.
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
  // Stored last, which is fine under the lock: no token change can come in between the count above
  // and this line.
  lsubs[id] = std::move(ls);
  return id;
}

void SessionCore::undeclare_liveliness_subscriber(std::uint32_t id) {
  CoreLock lock(*this);
  auto it = lsubs.find(id);
  if (it == lsubs.end()) return;
  std::uint32_t iid = it->second.interest;
  lsubs.erase(it);
  // In a client this also forgets remote tokens that no remaining interest covers.
  if (iid != 0 && !closed) end_interest(iid);
}

}  // namespace kz
