// The router's queries: requests routed to queryables, replies back, deadlines.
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

using routing::kLog;
using routing::kRepliesQueue;

// The query consolidation we ask for: none, every reply is passed on.
constexpr std::uint8_t kConsolidationNone = 1;

}  // namespace

// The strong reference lives only inside the first block and for the length of each ring, so this
// task does not keep the session alive while it waits. Once the core is gone, the next ring finds
// the weak pointer empty and the task ends.
asio::awaitable<void> query_deadlines(std::weak_ptr<SessionCore> weak) {
  std::optional<base::Alarm::Listener> alarm;
  {
    auto core = weak.lock();
    if (!core) co_return;
    auto opened = base::Alarm::Listener::open(core->query_alarm, co_await asio::this_coro::executor);
    if (!opened) {
      KIVO_WARN(kLog, "query time-outs not watched: {}", opened.error().message());
      co_return;
    }
    alarm.emplace(std::move(*opened));
  }
  for (;;) {
    co_await alarm->ring();
    auto core = weak.lock();
    if (!core) co_return;
    core->on_query_alarm();
  }
}
// ---- queries ---------------------------------------------------------------

void SessionCore::start_timer(std::uint32_t pid, std::chrono::milliseconds timeout) {
  // No task per query: the alarm is set in passing, one task listens.
  auto& deadline = pending.at(pid).deadline;
  // The deadline is stored as well as set on the alarm, because on_query_alarm decides from the
  // stored values which queries are due.
  deadline = std::chrono::steady_clock::now() + timeout;
  query_alarm.set_by(deadline);
}

// Needs an entry for pid in pending with its key already set, since pending.at throws otherwise.
// Everyone asked is recorded in p.slots (local queryables) or p.faces (remote nodes), and the
// query lives until both are empty, its deadline passes or it is cancelled.
void SessionCore::route_request(std::uint32_t pid, const Request& req,
                                std::chrono::milliseconds timeout) {
  PendingQuery& p = pending.at(pid);
  for (auto& [qid, queryable] : queryables) {
    auto d = decls.find(qid);
    if (d == decls.end() || !keyexpr_intersects(d->second.key, p.key)) continue;
    auto& tx = queryable.tx;
    if (!tx && !queryable.callback) continue;
    std::uint32_t slot = next_slot++;
    // Recorded before the query is handed over, so that query_done finds the slot to erase when
    // this queryable is finished.
    p.slots.insert(slot);
    Query q(weak_from_this(), pid, slot, p.key, req.query.parameters, req.query.body);
    if (queryable.callback) {
      defer(QueryCall{queryable.callback, std::move(q)});
      continue;
    }
    if (auto r = tx->try_send(std::move(q)); !r) {
      // The query comes back here; its final must not re-enter the core.
      r.error().value.core_.reset();
      // A queryable that never got the query will not report it done; left in place, the slot
      // would hold the query open until its deadline.
      p.slots.erase(slot);
      KIVO_DEBUG(kLog, "query on {} not delivered: queryable queue full or gone", p.key);
    }
  }
  Request out = req;
  // The forwarded request carries our own id. The asker's id stays in origin_id, which route_reply
  // and finish put on what goes back.
  out.id = pid;
  out.key = WireExpr{0, p.key, false};
  out.timeout_ms = static_cast<std::uint64_t>(timeout.count());
  NetworkMessage msg = out;
  for (auto& [fid, f] : faces) {
    if (!forward_allowed(p.origin, fid)) continue;
    // A client asks every face it may forward to, and routers are asked whatever they declared.
    // Any other face is asked only if it has a matching queryable.
    bool want = mode == WhatAmI::Client || f.whatami == WhatAmI::Router ||
                face_has(DeclKind::Queryable, fid, p.key);
    if (!want) continue;
    if (auto r = f.transport->send(msg); r) {
      // Only a face that took the message is waited for.
      p.faces.insert(fid);
    } else {
      KIVO_DEBUG(kLog, "query on {} not sent to {}: {}", p.key,
                 f.transport->remote_zid().to_string(), r.error());
    }
  }
  // Nobody was asked, so the query ends now instead of running into its time-out. finish erases
  // the entry, and p must not be used after it.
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
    // The entry in pending owns the sender, so erasing the entry is what ends the stream for the
    // reader.
    p.tx.emplace(std::move(tx));
  }
  // Copied before key is moved into the request below; route_request matches queryables against
  // this copy.
  p.key = key;
  Request req;
  req.key = WireExpr{0, std::move(key), false};
  req.query =
      QueryBody{kConsolidationNone, std::move(parameters), std::move(payload), std::nullopt};
  route_request(pid, req, timeout);
  // The query may already have finished here. The caller still gets a valid Replies, and
  // cancelling its pid later does nothing.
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
      // Such a face is left to answer the interest itself, so its tokens are not reported from
      // here.
      if (is_interest_face(f)) continue;
      replier = f.transport->remote_zid();
    }
    // One reply per key: if two faces declared the same token, the first one met in decls gives
    // the reply and its id.
    if (p.seen.insert(d.key).second) {
      route_reply(p, Sample{d.key, base::Bytes{}, SampleKind::Put}, replier);
    }
  }
  p.interest = next_interest++;
  // Registered under its id before it is sent, with pid leading back to this query. finish removes
  // it again, taking an interest id of 0 to mean there is none.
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

// Passes on one reply without ending the query, so it can run many times per query. A local asker
// gets it by callback or queue, a remote one as a Response under its own request id.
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
  // The asker has disconnected, so there is nobody left to reply to.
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
    // An error carries no key of its own, so the query's key stands in.
    resp.key = WireExpr{0, p.key, false};
    resp.body = Err{std::get<ReplyError>(result).payload};
  }
  if (auto r = f->second.transport->send(resp); !r) {
    KIVO_DEBUG(kLog, "reply on {} not sent: {}", p.key, r.error());
  }
}

// A local queryable may reply repeatedly until the query ends; after a time-out or cancel the pid
// is no longer found and it gets Closed.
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
  // With slots 4 and 7 open and no faces, the first call leaves 7 and the query goes on; the
  // second empties the set and maybe_finish ends it.
  it->second.slots.erase(slot);
  maybe_finish(pid);
}

void SessionCore::maybe_finish(std::uint32_t pid) {
  auto it = pending.find(pid);
  if (it != pending.end() && it->second.faces.empty() && it->second.slots.empty()) finish(pid);
}

// Every way a query ends comes through here. An unknown pid is ignored, so a cancel or time-out
// that comes after the end is harmless.
void SessionCore::finish(std::uint32_t pid) {
  auto it = pending.find(pid);
  if (it == pending.end()) return;
  PendingQuery& p = it->second;
  if (p.interest != 0) interests.erase(p.interest);
  // An empty reply tells the callback that no more will follow.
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
  // Collected first, because finish erases from pending and would invalidate the iterator of the
  // loop over it.
  std::vector<std::uint32_t> due;
  auto next = std::chrono::steady_clock::time_point::max();
  for (const auto& [pid, p] : pending) {
    if (p.deadline <= now) {
      due.push_back(pid);
    } else {
      // With now at 100 and deadlines 90, 100 and 140, the first two are due and the alarm is set
      // again for 140.
      next = std::min(next, p.deadline);
    }
  }
  for (std::uint32_t pid : due) {
    KIVO_DEBUG(kLog, "query on {} timed out", pending.at(pid).key);
    finish(pid);
  }
  if (next != std::chrono::steady_clock::time_point::max()) query_alarm.set_by(next);
}

}  // namespace kz
