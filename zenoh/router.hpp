#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/alarm.hpp"
#include "base/awaitable.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "zenoh/config.hpp"
#include "zenoh/network_msg.hpp"
#include "zenoh/session.hpp"
#include "zenoh/transport.hpp"

/// The routing core behind a session: one face per transport plus the
/// session's own entities. Internal to the stack.
namespace kz {

/// Identifies a face; 0 is the session itself.
using FaceId = std::uint32_t;
inline constexpr FaceId kLocalFace = 0;

/// How long a get waits for its final answers unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultQueryTimeout{2000};

enum class DeclKind : std::uint8_t { Subscriber, Queryable, Token };

/// A declaration known to this node, under this node's own id.
struct Decl {
  DeclKind kind = DeclKind::Subscriber;
  std::string key;
  FaceId origin = kLocalFace;
};

/// An Interest a remote keeps open for later changes.
struct RemoteInterest {
  std::uint8_t options = 0;
  std::optional<std::string> key;
  /// Aggregate (A, with a key): the remote hears of one declaration per kind
  /// on `key` itself while any matching one exists, not of each one.
  bool aggregate = false;
  /// Per kind: whether a matching declaration exists, and the id of the
  /// aggregate declaration sent for it (0: none sent).
  std::map<DeclKind, std::pair<bool, std::uint32_t>> aggregated;
};

/// Where a push on one key goes: local subscribers and faces. Cached per
/// wire key and origin, valid while no declaration or face changed.
struct Route {
  std::uint64_t generation = 0;
  std::string key;
  std::vector<std::uint32_t> subscribers;
  std::vector<FaceId> faces;
};

/// A key expression as it came on the wire, for the route cache.
struct WireKey {
  std::uint16_t scope = 0;
  bool sender_mapping = false;
  std::string suffix;
  friend bool operator==(const WireKey&, const WireKey&) = default;
};

/// Hashes a `WireKey` for a face's route cache; plain function, any thread.
struct WireKeyHash {
  std::size_t operator()(const WireKey& k) const {
    return std::hash<std::string>()(k.suffix) ^ (std::size_t{k.scope} << 1) ^
           (k.sender_mapping ? 1u : 0u);
  }
};

struct Face {
  FaceId id = 0;
  std::shared_ptr<Transport> transport;
  WhatAmI whatami = WhatAmI::Peer;
  /// The remote's initial declarations ended (D_FINAL for interest 0).
  bool got_initial = false;
  /// When the transport opened: open gives a late link its own time to declare.
  std::chrono::steady_clock::time_point opened;
  /// The remote's declaration ids, per kind, to ours.
  std::map<std::pair<DeclKind, std::uint32_t>, std::uint32_t> remote;
  /// Key expressions the remote mapped to numbers (D_KEYEXPR).
  std::map<std::uint16_t, std::string> keyexprs;
  /// Key expressions we mapped to numbers for the remote, both ways: pushes
  /// to it carry the number once the key is declared.
  std::unordered_map<std::string, std::uint16_t> out_keys;
  std::map<std::uint16_t, std::string> out_ids;
  /// Routes of the pushes that came from this face.
  std::unordered_map<WireKey, Route, WireKeyHash> routes;
  /// Our declarations this face was told of.
  std::set<std::uint32_t> declared;
  std::map<std::uint32_t, RemoteInterest> interests;
};

using SampleCallback = detail::Callback<const Sample&>;
using QueryCallback = detail::Callback<Query>;
using ReplyCallback = detail::Callback<std::optional<Reply>>;

/// A queue or, instead, a callback.
struct LocalSubscriber {
  std::optional<base::mpsc::Sender<Sample>> tx;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<SampleCallback> callback;
};

struct LocalQueryable {
  std::optional<base::mpsc::Sender<Query>> tx;
  std::shared_ptr<QueryCallback> callback;
};

/// A callback call the session lock's holder queued; it runs once the lock
/// is released, on the same thread.
struct SampleCall {
  std::shared_ptr<SampleCallback> to;
  Sample sample;
};
struct QueryCall {
  std::shared_ptr<QueryCallback> to;
  Query query;
};
struct ReplyCall {
  std::shared_ptr<ReplyCallback> to;
  std::optional<Reply> reply;
};
using CallbackCall = std::variant<SampleCall, QueryCall, ReplyCall>;

struct LivelinessSubscriber {
  std::string key;
  std::optional<base::mpsc::Sender<Sample>> tx;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  /// Tokens alive per key, so two tokens on one key give one Delete.
  std::map<std::string, int> alive;
  std::uint32_t interest = 0;
};

struct LocalPublisher {
  std::string key;
  std::uint32_t interest = 0;
  std::optional<base::mpsc::Sender<bool>> listener;
  bool matching = false;
};

/// An Interest this node sent.
struct OwnInterest {
  InterestMode mode = InterestMode::Current;
  std::uint8_t options = 0;
  std::string key;
  /// For a liveliness get: the pending query it feeds.
  std::uint32_t pending = 0;
};

/// A query in flight through this node: asked here (a get) or by a face.
struct PendingQuery {
  FaceId origin = kLocalFace;
  std::uint32_t origin_id = 0;
  std::optional<base::mpsc::Sender<Reply>> tx;
  /// A get with a callback instead of `tx`.
  std::shared_ptr<ReplyCallback> callback;
  std::string key;
  /// Faces whose final answer is awaited.
  std::set<FaceId> faces;
  /// Local queries not yet finished.
  std::set<std::uint32_t> slots;
  /// When it times out: the session's query alarm rings then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  /// A liveliness get: tokens answer, keys once each.
  bool liveliness = false;
  std::uint32_t interest = 0;
  std::set<std::string> seen;
};

/// A session's state and routing: faces, declarations, interests, pending
/// queries. Shared by the session and its entities (which hold it weakly);
/// every member below `mutex` is read and changed under it, through a
/// `CoreLock` so that callbacks queued meanwhile run once it is let go. It
/// owns the session's runtime and its transport manager.
struct SessionCore : std::enable_shared_from_this<SessionCore> {
  explicit SessionCore(const Config& config);

  Config config;
  WhatAmI mode = WhatAmI::Peer;
  std::unique_ptr<base::Runtime> runtime;
  std::unique_ptr<TransportManager> manager;

  /// Set by the first close.
  std::atomic<bool> closing{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  std::map<FaceId, Face> faces;
  std::map<const Transport*, FaceId> face_of;
  /// Fired when the face of a transport goes (reconnect waits on it).
  std::map<const Transport*, base::oneshot::Sender<bool>> face_gone;
  FaceId next_face = 1;
  std::map<std::uint32_t, Decl> decls;
  /// Bumped by every change that can move a route (declarations, faces,
  /// key mappings); older cached routes are recomputed.
  std::uint64_t generation = 1;
  /// Routes of this node's own pushes, by key.
  std::unordered_map<std::string, Route> local_routes;
  std::uint32_t next_decl = 1;
  std::map<std::uint32_t, LocalSubscriber> subs;
  std::map<std::uint32_t, LivelinessSubscriber> lsubs;
  std::map<std::uint32_t, LocalQueryable> queryables;
  std::map<std::uint32_t, LocalPublisher> pubs;
  std::uint32_t next_entity = 1;
  std::map<std::uint32_t, OwnInterest> interests;
  std::uint32_t next_interest = 1;
  std::map<std::uint32_t, PendingQuery> pending;
  std::uint32_t next_request = 1;
  std::uint32_t next_slot = 1;
  /// Peers scouting found; open waits for their declarations.
  std::set<Zid> scouted;
  /// Set once the answers to the first Scout have had their time and every
  /// one that came in it was taken, however late the scouting task ran.
  bool scout_settled = false;
  /// Scouted nodes being connected to.
  std::set<Zid> attaching;
  /// Background tasks (reconnect, scouting, query time-outs), aborted by close.
  std::vector<base::TaskHandle> tasks;
  /// Rings at the earliest deadline of the pending queries; whoever starts
  /// a query sets it, the query time-out task listens.
  base::Alarm query_alarm;
  /// Where a thread blocked on one of this session's queues waits: it reads
  /// the transports itself meanwhile (see `make_session_driver`).
  std::shared_ptr<base::detail::BlockingDriver> driver;

  /// Queues a callback call; the lock's holder runs it once it released the
  /// lock (see `CoreLock`). Caller holds the mutex.
  void defer(CallbackCall call);

  // Entry points; each takes the mutex.
  MessageHandler on_open(const std::shared_ptr<Transport>& t);
  void on_close(const std::shared_ptr<Transport>& t);
  void on_message(FaceId face, NetworkMessage&& msg);
  [[nodiscard]] Result<void> publish(std::string key, base::Bytes payload, SampleKind kind,
                                     bool express);
  [[nodiscard]] Result<std::uint32_t> declare_subscriber(std::string key, LocalSubscriber sub);
  [[nodiscard]] Result<std::uint32_t> declare_queryable(std::string key, LocalQueryable q);
  [[nodiscard]] Result<std::uint32_t> declare_token(std::string key);
  /// Undeclares a subscriber, queryable or token.
  void undeclare(std::uint32_t id);
  [[nodiscard]] Result<Replies> get(std::string key, std::string parameters,
                                    std::optional<base::Bytes> payload,
                                    std::chrono::milliseconds timeout,
                                    std::shared_ptr<ReplyCallback> callback = nullptr);
  [[nodiscard]] Result<Replies> liveliness_get(std::string key, std::chrono::milliseconds timeout);
  [[nodiscard]] Result<std::uint32_t> declare_publisher(std::string key);
  void undeclare_publisher(std::uint32_t id);
  [[nodiscard]] Result<std::uint32_t> declare_liveliness_subscriber(
      std::string key, bool history, base::mpsc::Sender<Sample> tx,
      std::shared_ptr<std::atomic<std::uint64_t>> dropped);
  void undeclare_liveliness_subscriber(std::uint32_t id);
  [[nodiscard]] Result<void> query_reply(std::uint32_t pending,
                                         std::variant<Sample, ReplyError> result);
  bool matching_status(std::uint32_t publisher);
  [[nodiscard]] Result<base::mpsc::Receiver<bool>> matching_listener(std::uint32_t publisher,
                                                                     std::size_t queue);
  void query_done(std::uint32_t pending, std::uint32_t slot);
  void cancel_get(std::uint32_t pending);
  /// Ends the queries whose deadline passed and sets the alarm for the next.
  void on_query_alarm();
  /// Ends every receiver and forgets every face; returns the tasks to stop.
  std::vector<base::TaskHandle> close_entities();

  // The rest: caller holds the mutex.
  bool forward_allowed(FaceId from, FaceId to) const;
  bool is_interest_face(const Face& f) const;
  bool may_declare_to(const Decl& d, std::uint32_t id, const Face& f) const;
  void send_declare(Face& f, std::uint32_t id, const Decl& d, std::optional<std::uint32_t> tag);
  void send_undeclare(Face& f, std::uint32_t id, const Decl& d);
  void propagate_declare(std::uint32_t id);
  void insert_decl(std::uint32_t id, Decl d);
  bool face_has(DeclKind kind, FaceId face, const std::string& key) const;
  /// The route of a push on `key` from `from`, recomputed when stale.
  void fill_route(Route& r, FaceId from);
  /// Delivers to the route's local subscribers and sends to its faces; fails
  /// with the first face's `TooLarge` refusal, after trying every face.
  [[nodiscard]] Result<void> route_push(FaceId from, const Route& r, const Push& push);
  /// Sends a push on `key` to a face: by number once the key is declared to
  /// it; the first push declares it (after itself, so it is not delayed).
  Result<void> send_push(Face& f, const std::string& key, const Push& push, bool express);
  void remove_decl(std::uint32_t id);
  void token_changed(const std::string& key, bool alive);
  /// Whether a declaration of `kind` this face may hear of matches `key`.
  bool any_for_face(const Face& f, DeclKind kind, const std::string& key) const;
  /// Follows a change of `d` in the aggregate Interests that cover it.
  void update_aggregates(const Decl& d);
  void update_matching();
  void send_interest(std::uint32_t id, const OwnInterest& in);
  void end_interest(std::uint32_t id);
  void prune_unwatched();
  void deliver(const Route& r, const base::Bytes& payload, SampleKind kind);
  void route_request(std::uint32_t pid, const Request& req, std::chrono::milliseconds timeout);
  void route_reply(PendingQuery& p, std::variant<Sample, ReplyError> result, const Zid& replier);
  void finish(std::uint32_t pid);
  void maybe_finish(std::uint32_t pid);
  void handle_interest(Face& f, const Interest& in);
  void handle_declare(Face& f, const Declare& d);
  std::optional<std::string> resolve(const Face& f, const WireExpr& e) const;
  void face_closed(FaceId id);
  void start_timer(std::uint32_t pid, std::chrono::milliseconds timeout);
};

/// The session lock, held by every entry point of the core. Callback calls
/// queued while it is held run once it is released, on this thread, so a
/// callback may call the session again.
class CoreLock {
 public:
  explicit CoreLock(SessionCore& core);
  /// Releases the lock, then runs the calls queued meanwhile.
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::size_t first_;
};

/// The session's `BlockingDriver`: a thread blocked on a queue of the
/// session polls the transports' links beside its wake-up and reads and
/// handles what arrives itself, so an answer it waits for wakes it
/// straight from the socket. Where it cannot (the io thread is reading
/// that link, a link only the io thread reads, the io thread itself), it
/// waits for the wake-up of the thread that read the item.
std::shared_ptr<base::detail::BlockingDriver> make_session_driver(std::weak_ptr<SessionCore> core);

/// Ends the queries of the session whose time ran out, as its alarm rings.
base::Awaitable<void> query_deadlines(std::weak_ptr<SessionCore> weak);

/// Opens a transport to `endpoint` without blocking a runtime thread.
base::Awaitable<Result<std::shared_ptr<Transport>>> connect_once(std::weak_ptr<SessionCore> weak,
                                                                 std::string endpoint);

}  // namespace kz
