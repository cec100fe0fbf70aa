// The router's faces: a transport opened, its messages handled, closed.
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/alarm_listener.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "zenoh/keyexpr.hpp"
#include "zenoh/router.hpp"
#include "zenoh/router_detail.hpp"

namespace kz {

namespace {

using routing::interest_covers;
using routing::is_future;
using routing::kind_option;
using routing::kLog;
using routing::kMaxRoutes;

}  // namespace

// ---- faces -----------------------------------------------------------------

std::optional<std::string> SessionCore::resolve(const Face& f, const WireExpr& e) const {
  // Scope 0 means the suffix is the whole key. Otherwise the number's mapped prefix and the suffix
  // are joined: scope 5 mapped to `demo/a` with suffix `/b` gives `demo/a/b`.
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
  // Checked after joining, since a valid prefix and a suffix can still form an invalid key.
  // Callers get nullopt both for this and for an unknown number.
  if (!check_keyexpr(key)) return std::nullopt;
  return key;
}

// Registers a face for the transport, tells the remote what this node declares, ends that list
// with a Final, then repeats the open Interests. The returned handler feeds later messages to
// `on_message`.
MessageHandler SessionCore::on_open(const std::shared_ptr<Transport>& t) {
  CoreLock lock(*this);
  // A transport that opens after `close_entities` gets a handler that drops everything, so the
  // emptied tables stay empty.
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
  // Interests with a future part outlive the moment they were sent, so a face that joins later
  // must hear them too; purely current ones are not repeated.
  if (is_interest_face(f)) {
    for (const auto& [iid, in] : interests) {
      if (!is_future(in.mode)) continue;
      (void)t->send(Interest{iid, in.mode, in.options, WireExpr{0, in.key, false}, kQosDefault});
    }
  }
  // Holds the core weakly and the face by id, not by reference: a message that arrives after
  // either is gone is dropped.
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
  // Looked up apart from `face_of`, so a waiter is told even when the transport has no face left.
  if (auto g = face_gone.find(t.get()); g != face_gone.end()) {
    (void)g->second.send(true);
    face_gone.erase(g);
  }
  changed.notify_all();
}

void SessionCore::face_closed(FaceId fid) {
  auto it = faces.find(fid);
  if (it == faces.end()) return;
  // Taken out of the table before the cleanup below, so nothing called from here can still find or
  // choose this face, while its `remote` map and transport stay usable until the end.
  Face f = std::move(it->second);
  faces.erase(it);
  ++generation;
  KIVO_DEBUG(kLog, "face {} to {} closed", fid, f.transport->remote_zid().to_string());
  // Its declarations go with it: tokens become Deletes downstream.
  for (const auto& [k, id] : f.remote) remove_decl(id);
  // Ids are gathered first because ending queries may change `pending`, which must not happen
  // while looping over it.
  std::vector<std::uint32_t> touched;
  for (auto& [pid, p] : pending) {
    if (p.origin == fid || p.faces.erase(fid) > 0) touched.push_back(pid);
  }
  for (std::uint32_t pid : touched) {
    // With the asker gone the whole query ends. Otherwise only this face's answer is given up: a
    // query waiting on faces {2, 3} goes on waiting for 3 when 2 closes.
    if (pending.at(pid).origin == fid) {
      finish(pid);
    } else {
      maybe_finish(pid);
    }
  }
}

// Answers the current part of an Interest with tagged declarations and a Final, and records the
// future part in `f.interests` under the remote's id; a reused id replaces the earlier entry.
void SessionCore::handle_interest(Face& f, const Interest& in) {
  if (in.mode == InterestMode::Final) {
    f.interests.erase(in.id);
    return;
  }
  std::optional<std::string> key;
  if (in.key) {
    key = resolve(f, *in.key);
    // An unresolvable key still gets its Final, so the remote does not wait for one, and nothing
    // is recorded for later changes.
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
      // Presence is recorded even when the mode is Future and nothing is sent. With a match,
      // CurrentFuture may store {true, 41} and Future stores {true, 0}; without one both store
      // {false, 0}.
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
      // A face is not told of its own declarations, nor of those the forwarding rules keep from
      // it.
      if (d.origin == f.id || !forward_allowed(d.origin, f.id)) continue;
      if (!interest_covers(in.options, key, d)) continue;
      send_declare(f, id, d, in.id);
      // Only a remote that keeps the Interest open is marked as told; a plain Current is a
      // one-time answer.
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
        // `seen.insert` comes last so that only matching tokens are noted; a second token on the
        // same key then gives no second reply.
        if (kind == DeclKind::Token && p != pending.end() &&
            keyexpr_intersects(p->second.key, *key) && p->second.seen.insert(*key).second) {
          route_reply(p->second, Sample{*key, base::Bytes{}, SampleKind::Put},
                      f.transport->remote_zid());
        }
        return;
      }
    }
    auto k = std::make_pair(kind, rid);
    // The same declaration can arrive twice, for example unasked and again as an answer to an
    // Interest. The first one stands.
    if (f.remote.contains(k)) return;
    // Remote ids are unique only per face and kind, so each declaration gets an id of this node:
    // id 7 from two faces may become 12 and 13.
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
          // The key may itself build on an earlier mapping, so it is stored resolved: with 3 as
          // `demo`, declaring 4 as 3 plus `/x` stores `demo/x`. If it does not resolve, the old
          // entry stays.
          if (auto key = resolve(f, b.key)) f.keyexprs[b.id] = *key;
          // Cached routes are keyed by the number, not the full key, so a changed mapping must
          // make them stale or pushes would follow the old key.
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
          // No interest id, or 0, marks the end of the remote's initial declarations, the same
          // Final that `on_open` sends; threads waiting on `changed` look again.
          if (!d.interest_id || *d.interest_id == 0) {
            f.got_initial = true;
            changed.notify_all();
            return;
          }
          auto in = interests.find(*d.interest_id);
          // Only a liveliness get waits for this Final; for a standing Interest there is nothing
          // to complete.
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
  // The face may have closed while the message waited for the lock.
  if (it == faces.end()) return;
  Face& f = it->second;
  if (auto* d = std::get_if<Declare>(&msg)) {
    handle_declare(f, *d);
  } else if (auto* in = std::get_if<Interest>(&msg)) {
    handle_interest(f, *in);
  } else if (auto* push = std::get_if<Push>(&msg)) {
    // Routed by the key as it came: a known one skips resolving and matching.
    if (f.routes.size() >= kMaxRoutes) f.routes.clear();
    // The suffix is moved out of the push, so from here on the key is read from the cache entry.
    WireKey wk{push->key.scope, push->key.sender_mapping, std::move(push->key.suffix)};
    auto route = f.routes.find(wk);
    if (route == f.routes.end()) route = f.routes.emplace(std::move(wk), Route{}).first;
    // A new entry has generation 0 while the session's counter starts at 1, so it is filled here
    // just like a stale one.
    if (route->second.generation != generation) {
      const WireKey& k = route->first;
      auto key = resolve(f, WireExpr{k.scope, k.suffix, k.sender_mapping});
      if (!key) {
        // An unresolved key leaves no entry behind. `k` refers into the erased entry and must not
        // be used after this.
        f.routes.erase(route);
        return;
      }
      route->second.key = std::move(*key);
      fill_route(route->second, fid);
    }
    // A routed push has no caller to tell: the refusal was logged.
    (void)route_push(fid, route->second, *push);
  } else if (auto* req = std::get_if<Request>(&msg)) {
    // A request whose key cannot be resolved is ended at once, which spares the asker its
    // time-out.
    auto key = resolve(f, req->key);
    if (!key) {
      (void)f.transport->send(ResponseFinal{req->id, kQosDefault});
      return;
    }
    // Askers number their requests independently, so the query runs under an id of this node and
    // `origin_id` keeps theirs for the way back.
    std::uint32_t pid = next_request++;
    PendingQuery& p = pending[pid];
    p.origin = fid;
    p.origin_id = req->id;
    p.key = *key;
    auto timeout = kDefaultQueryTimeout;
    if (req->timeout_ms) {
      // Capped at five times the default: 500 ms stays 500, 60000 becomes 10000. The inner limit
      // of 2^30 keeps a huge unsigned value from turning negative in the cast.
      timeout = std::min(kDefaultQueryTimeout * 5,
                         std::chrono::milliseconds(static_cast<std::int64_t>(
                             std::min<std::uint64_t>(*req->timeout_ms, 1u << 30))));
    }
    route_request(pid, *req, timeout);
  } else if (auto* resp = std::get_if<Response>(&msg)) {
    auto p = pending.find(resp->request_id);
    // Replies count only from a face still awaited, so one that comes after that face's final
    // answer is dropped.
    if (p == pending.end() || !p->second.faces.contains(fid)) return;
    auto key = resolve(f, resp->key);
    const Zid& replier = f.transport->remote_zid();
    if (auto* rep = std::get_if<ReplyBody>(&resp->body)) {
      // A reply must lie on a key that intersects the query's. Error replies below carry no such
      // condition and need no resolvable key.
      if (!key || !keyexpr_intersects(*key, p->second.key)) {
        KIVO_DEBUG(kLog, "reply from {} outside the query's key {} refused", replier.to_string(),
                   p->second.key);
        return;
      }
      KIVO_DEBUG(kLog, "reply on {} from {}", *key, replier.to_string());
      // Starts as an empty Delete; a Put body overwrites both payload and kind.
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

// Background tasks are handed to the caller rather than stopped here, where the lock is held.
std::vector<base::TaskHandle> SessionCore::close_entities() {
  CoreLock lock(*this);
  closed = true;
  std::vector<base::TaskHandle> out = std::move(tasks);
  tasks.clear();
  // Dropping the senders ends each receiver once it has drained its queue;
  // a callback get hears its end.
  for (auto& [id, p] : pending) {
    // An empty reply marks the end. The queued call shares ownership of the callback, so it
    // survives clearing `pending` and runs after the lock is released.
    if (p.callback) defer(ReplyCall{p.callback, std::nullopt});
  }
  pending.clear();
  subs.clear();
  lsubs.clear();
  queryables.clear();
  // Publisher entries stay in the table; only their matching listeners end.
  for (auto& [id, p] : pubs) p.listener.reset();
  faces.clear();
  face_of.clear();
  face_gone.clear();
  decls.clear();
  interests.clear();
  // Wakes threads waiting on `changed`, which would otherwise sleep on although nothing more will
  // arrive.
  changed.notify_all();
  return out;
}

}  // namespace kz
