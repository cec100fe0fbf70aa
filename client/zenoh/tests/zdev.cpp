// A simulated network device for tests, on our Zenoh stack alone.
//
//   zdev --key K [--mode router|peer|client] [--listen JSON] [--connect JSON]
//        [--scout] [--log FILE]
//
// Without --scout, multicast scouting stays off (tests outside a network
// namespace must never multicast). Prints "ready <zid> <first locator or ->"
// once open, then takes one command per line on stdin, each answered with
// "ok" or "error <text>":
//   token | untoken                 holds or withdraws kivo/K/@alive
//   cap <params|-> json <text>      one more reply to the capability query
//   cap <params|-> hex <hex>        with these parameters ("-": none)
//   res <path> <hex>                the value a GET of kivo/K/<path> answers
//   knob <target> <how> [arg]       how queries on <target> (a path,
//                                   "@capability" or "@time_sync") are
//                                   answered: normal, silent (no reply),
//                                   error <text> (a reply error), several
//                                   (a sample, then a reply error), short
//                                   (a 15-byte probe reply), wrong <text>
//                                   (the apply's answer); "errorhex" and
//                                   "wronghex" take the text as hex
//   skew <us>                       the device clock's lead over the host's
//   pub <path> <hex> [count]        puts on kivo/K/<path>
//   sub <path>                      logs what is put on kivo/K/<path>
//   peers                           "ok <n>": the nodes connected now
//   upgrade [name=value ...]        runs the firmware upgrade (below) from now
//                                   on, with these knobs; "ok state=S
//                                   progress=P code=C|- prepares=N chunks=N
//                                   reboots=N image_size=N image_sha256=HEX"
//   close                           closes the session and exits
// The log file gets one line per query ("query <key> <params|-> <hex|->"),
// per SET ("set <path> <hex>"), per applied offset ("apply <us>"), per
// sample received ("got <path> <hex>") and per reboot ("reboot", then
// "back <zid>" or "back failed <text>").
//
// Capability. The host reads a device's capability from kivo/K/@capability:
// first with the parameters "kind=summary", then, when nothing answers,
// without any; the scan reads the serial number from the reply to the bare
// query. Give the replies with `cap` for both. A reply is a JSON document,
// every key optional:
//   {"serial_number": "NET.1", "firmware_version": "1.0.0", "uptime_s": 5,
//    "device_id": 1,
//    "resources": [{"path": "rate", "schema_id": 2, "serde_format": "postcard",
//                   "can_get": true, "can_set": true, "can_sub": false,
//                   "can_pub": false, "can_exec": false, "internal": false}],
//    "nodes": [{"path": "thumb"}]}
// device_id is the device type (1 glove, 2 second hand); schema_id the
// payload type id; serde_format (or "encoding") postcard, json or le_bytes.
// Several replies are merged: the first one naming the device gives its
// identity, the resources and nodes of all are joined. A resource belongs to
// the node named by its path's first segment. With "flag" 1 (JSON) or 2
// (postcard) the catalogue is paged instead: the host then asks
// "kind=node_types&index=N" and "kind=nodes&index=N" from 0 until a page's
// total_count, e.g. (JSON)
//   {"current_index": 0, "total_count": 1, "node_types": [{"type_id": 1,
//    "resources": [{"resource_id": 1, "path": "rate", "access": 3,
//                   "schema_id": 2, "default_priority": 2}]}]}
//   {"current_index": 0, "total_count": 1,
//    "nodes": [{"node_id": 1, "type_id": 1, "path": ""}]}
// with access bits get 1, set 2, sub 4, pub 8, exec 16.
//
// Firmware upgrade (zdev_upgrade.hpp; the link simulator's upgrade.py does
// the same). List upgrade_control, upgrade_data (can_set, schema_id 265 and
// 263) and upgrade_status (can_get, can_sub, 264), and optionally
// upgrade_capability (can_get; `res upgrade_capability 0105`: version 1, at
// most 5 failed polls). A SET of upgrade_control with Prepare erases
// (Erasing, then Ready); upgrade_data chunks follow at the next offset;
// after the last one the device processes the image (Receiving 100,
// Upgrading 0 and 50) and then by default says Rebooting and reboots: it
// closes its session, stays off the network for down_ms and comes back
// with a new session (new zid and locator, its token again if it held one)
// reporting Idle. Status changes are put on kivo/K/upgrade_status, a GET
// answers the current one, and the first subscriber to appear where there
// was none hears it at once. Knobs:
// erase_ms (200), erase_steps (2), process_ms (300), reboot_delay_ms (50),
// down_ms (300), end (reboot, complete, fail or idle), fail_code (12, for
// end fail), fail_erase (a code: the erase ends Failed; "-": no).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/zenoh/tests/zdev_upgrade.hpp"
#include "zenoh/session.hpp"

namespace {

using kivo::base::Bytes;
using SessionHandle = std::shared_ptr<kz::Session>;

std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b.span()) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::optional<Bytes> unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return Bytes(std::move(out));
}

struct Knob {
  std::string how = "normal";
  Bytes arg;
};

/// Everything the serving threads and the command loop share.
struct Device {
  std::string key;
  std::mutex mutex;
  std::map<std::string, std::vector<Bytes>> capability;  // params -> replies
  std::map<std::string, Bytes> values;                   // path -> value
  std::map<std::string, Knob> knobs;
  std::int64_t skew_us = 0;
  std::int64_t applied_us = 0;
  std::ofstream log;
  /// Set once by the `upgrade` command, then kept until the end.
  std::unique_ptr<zdev::Upgrade> upgrade;

  void note(const std::string& line) {
    std::lock_guard lock(mutex);
    if (log.is_open()) log << line << std::endl;
  }
  Knob knob(const std::string& target) {
    std::lock_guard lock(mutex);
    auto it = knobs.find(target);
    return it == knobs.end() ? Knob{} : it->second;
  }
  zdev::Upgrade* upgrading() {
    std::lock_guard lock(mutex);
    return upgrade.get();
  }
};

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bytes le64(std::int64_t v) {
  std::vector<std::uint8_t> out(8);
  auto u = static_cast<std::uint64_t>(v);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(u & 0xFF);
    u >>= 8;
  }
  return Bytes(std::move(out));
}

/// Answers one query as `knob` says, `normal` being the usual answer (none:
/// no reply).
void answer(const kz::Query& q, const Knob& knob, const std::optional<Bytes>& normal) {
  if (knob.how == "silent") return;
  if (knob.how == "error") {
    (void)q.reply_err(knob.arg);
    return;
  }
  if (knob.how == "several") {
    (void)q.reply(q.key(), normal.value_or(Bytes()));
    (void)q.reply_err(Bytes::copy_from(std::string_view("second")));
    return;
  }
  if (normal) (void)q.reply(q.key(), *normal);
}

void serve_resources(Device& dev, kz::Queryable queryable) {
  const std::string prefix = "kivo/" + dev.key + "/";
  while (auto q = queryable.receiver().recv_blocking()) {
    const std::string path = q->key().substr(prefix.size());
    dev.note("query " + q->key() + " " + (q->parameters().empty() ? "-" : q->parameters()) + " " +
             (q->payload() ? hex(*q->payload()) : "-"));
    zdev::Upgrade* upgrade = dev.upgrading();
    std::optional<Bytes> value;
    if (q->payload()) {
      dev.note("set " + path + " " + hex(*q->payload()));
      if (upgrade && zdev::Upgrade::handles(path) && dev.knob(path).how == "normal") {
        const std::string refused = upgrade->set(path, *q->payload());
        if (!refused.empty()) {
          (void)q->reply_err(Bytes::copy_from(std::string_view(refused)));
          continue;
        }
      }
      std::lock_guard lock(dev.mutex);
      dev.values[path] = *q->payload();
      value = Bytes();
    } else if (upgrade && path == "upgrade_status") {
      value = upgrade->status();
    } else {
      std::lock_guard lock(dev.mutex);
      if (auto it = dev.values.find(path); it != dev.values.end()) value = it->second;
    }
    answer(*q, dev.knob(path), value);
  }
}

void serve_capability(Device& dev, kz::Queryable queryable) {
  while (auto q = queryable.receiver().recv_blocking()) {
    const std::string params = q->parameters().empty() ? "-" : q->parameters();
    dev.note("query " + q->key() + " " + params + " -");
    Knob knob = dev.knob("@capability");
    if (knob.how != "normal") {
      answer(*q, knob, std::nullopt);
      continue;
    }
    std::vector<Bytes> replies;
    {
      std::lock_guard lock(dev.mutex);
      if (auto it = dev.capability.find(params); it != dev.capability.end()) replies = it->second;
    }
    for (const auto& r : replies) (void)q->reply(q->key(), r);
  }
}

void serve_time(Device& dev, kz::Queryable queryable) {
  while (auto q = queryable.receiver().recv_blocking()) {
    const Bytes payload = q->payload().value_or(Bytes());
    dev.note("query " + q->key() + " - " + hex(payload));
    Knob knob = dev.knob("@time_sync");
    if (payload.as_string_view() == "probe") {
      std::int64_t now = 0;
      {
        std::lock_guard lock(dev.mutex);
        now = wall_us() + dev.skew_us + dev.applied_us;
      }
      const Bytes stamp = le64(now);
      std::vector<std::uint8_t> reply;
      for (int i = 0; i < 2; ++i) reply.insert(reply.end(), stamp.begin(), stamp.end());
      if (knob.how == "short") reply.resize(15);
      if (knob.how == "short" || knob.how == "wrong") knob.how = "normal";
      answer(*q, knob, Bytes(std::move(reply)));
      continue;
    }
    if (payload.size() == 8) {
      std::int64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | payload[static_cast<std::size_t>(i)];
      dev.note("apply " + std::to_string(v));
      if (knob.how == "wrong") {
        (void)q->reply(q->key(), knob.arg);
        continue;
      }
      {
        std::lock_guard lock(dev.mutex);
        dev.applied_us = v;
      }
      answer(*q, knob, Bytes::copy_from(std::string_view("ok")));
      continue;
    }
    (void)q->reply_err(Bytes::copy_from(std::string_view("bad time sync request")));
  }
}

void watch(Device& dev, std::string path, kz::Subscriber sub) {
  while (auto s = sub.receiver().recv_blocking()) dev.note("got " + path + " " + hex(s->payload));
}

/// Puts `value`, trying again while the send queue is full.
kz::Result<void> put_patiently(const std::function<kz::Result<void>()>& put) {
  auto r = put();
  while (!r && r.error().kind == kz::ErrorKind::Congested) {
    std::this_thread::yield();
    r = put();
  }
  return r;
}

/// The device's presence on the network: its session and what lives on it
/// (the serving threads, the alive token, the upgrade status publisher). A
/// reboot closes it and opens a new one. Thread-safe.
class Node {
 public:
  struct Options {
    std::string mode = "peer";
    std::string listen = "[\"tcp/127.0.0.1:0\"]";
    std::string connect = "[]";
    bool scout = false;
  };

  Node(Device& dev, Options options) : dev_(dev), options_(std::move(options)) {}

  /// Opens a session and serves it; an error text on failure.
  std::string open() {
    kz::Config cfg;
    for (auto [key, value] :
         {std::pair<const char*, std::string>{"mode", "\"" + options_.mode + "\""},
          {"listen/endpoints", options_.listen},
          {"connect/endpoints", options_.connect},
          {"scouting/multicast/enabled", options_.scout ? "true" : "false"}}) {
      if (auto r = cfg.insert_json5(key, value); !r) return r.error().message();
    }
    auto opened = kz::Session::open_blocking(std::move(cfg));
    if (!opened) return opened.error().message();
    SessionHandle session = *opened;
    const std::string base = "kivo/" + dev_.key;
    auto resources = session->declare_queryable(base + "/**");
    auto capability = session->declare_queryable(base + "/@capability");
    auto time = session->declare_queryable(base + "/@time_sync");
    if (!resources || !capability || !time) {
      session->close_blocking();
      return "queryables refused";
    }
    std::lock_guard lock(mutex_);
    session_ = session;
    threads_.emplace_back(serve_resources, std::ref(dev_), std::move(*resources));
    threads_.emplace_back(serve_capability, std::ref(dev_), std::move(*capability));
    threads_.emplace_back(serve_time, std::ref(dev_), std::move(*time));
    if (alive_) (void)declare_token_locked();
    if (dev_.upgrading()) (void)declare_status_locked();
    return {};
  }

  /// Closes the session; returns once every thread serving it has ended.
  void close() {
    SessionHandle session;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      token_.reset();
      status_.reset();
      session = std::move(session_);
      threads = std::move(threads_);
    }
    if (session) session->close_blocking();
    for (auto& t : threads) t.join();
  }

  /// Down for `down`, then back with a new session.
  void reboot(kivo::base::Runtime& timers, std::chrono::milliseconds down) {
    close();
    zdev::after(timers, down, [this] {
      const std::string failed = open();
      auto s = session();
      dev_.note(failed.empty() && s ? "back " + s->zid().to_string() : "back failed " + failed);
    });
  }

  SessionHandle session() {
    std::lock_guard lock(mutex_);
    return session_;
  }

  std::string set_alive(bool alive) {
    std::lock_guard lock(mutex_);
    alive_ = alive;
    if (!alive) {
      token_.reset();
      return {};
    }
    return declare_token_locked();
  }

  /// Declares the upgrade status publisher (the upgrade has just begun).
  std::string start_status() {
    std::lock_guard lock(mutex_);
    return status_ ? std::string() : declare_status_locked();
  }
  void put_status(const Bytes& value) {
    std::lock_guard lock(mutex_);
    if (status_) (void)put_patiently([&] { return status_->put(value); });
  }

  std::string subscribe(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!session_) return "device is down";
    auto sub = session_->declare_subscriber("kivo/" + dev_.key + "/" + path);
    if (!sub) return sub.error().message();
    threads_.emplace_back(watch, std::ref(dev_), path, std::move(*sub));
    return {};
  }

 private:
  std::string declare_token_locked() {
    if (!session_) return {};  // declared again once back
    auto t = session_->liveliness().declare_token("kivo/" + dev_.key + "/@alive");
    if (!t) return t.error().message();
    token_.emplace(std::move(*t));
    return {};
  }

  /// A publisher whose first subscriber hears the current status at once.
  std::string declare_status_locked() {
    if (!session_) return {};
    auto publisher = session_->declare_publisher("kivo/" + dev_.key + "/upgrade_status");
    if (!publisher) return publisher.error().message();
    auto listener = publisher->matching_listener();
    if (!listener) return listener.error().message();
    status_.emplace(std::move(*publisher));
    threads_.emplace_back(
        [this](kz::MatchingListener l) {
          while (auto matched = l.receiver().recv_blocking()) {
            if (*matched) dev_.upgrading()->announce();
          }
        },
        std::move(*listener));
    return {};
  }

  Device& dev_;
  const Options options_;
  std::mutex mutex_;
  SessionHandle session_;             ///< null while down
  std::vector<std::thread> threads_;  ///< end with the session they serve
  std::optional<kz::LivelinessToken> token_;
  std::optional<kz::Publisher> status_;
  bool alive_ = false;  ///< the token is wanted
};

int fail(const std::string& what) {
  std::cout << "error " << what << std::endl;
  return 1;
}

// The options into `dev` and `options`; the fault's text, or empty.
std::string parse_args(int argc, char** argv, Device& dev, Node::Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--key") {
      dev.key = next();
    } else if (a == "--mode") {
      options.mode = next();
    } else if (a == "--listen") {
      options.listen = next();
    } else if (a == "--connect") {
      options.connect = next();
    } else if (a == "--scout") {
      options.scout = true;
    } else if (a == "--log") {
      dev.log.open(next(), std::ios::app);
    } else {
      return "unknown argument " + a;
    }
  }
  if (dev.key.empty()) return "--key is required";
  return "";
}

// The commands that set what the device answers (capability pages, values,
// knobs, clock skew): the command's error text, empty when it succeeded;
// nothing for another command.
std::optional<std::string> data_command(Device& dev, const std::string& cmd,
                                        std::istringstream& in) {
  std::string error;
  if (cmd == "cap") {
    std::string params, form, rest;
    in >> params >> form;
    std::getline(in >> std::ws, rest);
    std::optional<Bytes> body =
        form == "hex" ? unhex(rest)
                      : std::optional<Bytes>(Bytes::copy_from(std::string_view(rest)));
    if (!body) {
      error = "bad hex";
    } else {
      std::lock_guard lock(dev.mutex);
      dev.capability[params].push_back(*body);
    }
  } else if (cmd == "res") {
    std::string path, value;
    in >> path >> value;
    auto body = unhex(value);
    if (!body) {
      error = "bad hex";
    } else {
      std::lock_guard lock(dev.mutex);
      dev.values[path] = *body;
    }
  } else if (cmd == "knob") {
    std::string target, how, arg;
    in >> target >> how;
    std::getline(in >> std::ws, arg);
    Knob knob{how, Bytes::copy_from(std::string_view(arg))};
    if (how.ends_with("hex")) {
      knob.how = how.substr(0, how.size() - 3);
      auto body = unhex(arg);
      if (body) {
        knob.arg = *body;
      } else {
        error = "bad hex";
      }
    }
    std::lock_guard lock(dev.mutex);
    dev.knobs[target] = knob;
  } else if (cmd == "skew") {
    std::int64_t us = 0;
    in >> us;
    std::lock_guard lock(dev.mutex);
    dev.skew_us = us;
  } else {
    return std::nullopt;
  }
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  Device dev;
  Node::Options options;
  if (auto wrong = parse_args(argc, argv, dev, options); !wrong.empty()) return fail(wrong);
  Node node(dev, options);
  if (auto failed = node.open(); !failed.empty()) return fail(failed);
  // The upgrade's delays, one at a time; a reboot holds its thread while the
  // session closes and opens, when nothing else is due. Declared after the
  // node: shut down, and so done with it, before it goes.
  auto timers = kivo::base::Runtime::single_thread("zdev-timers");
  const std::string base = "kivo/" + dev.key;
  {
    auto session = node.session();
    auto locators = session->locators();
    std::cout << "ready " << session->zid().to_string() << " "
              << (locators.empty() ? std::string("-") : locators.front()) << std::endl;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string error;
    if (auto data = data_command(dev, cmd, in)) {
      error = *data;
    } else if (cmd == "token") {
      error = node.set_alive(true);
    } else if (cmd == "untoken") {
      error = node.set_alive(false);
    } else if (cmd == "pub") {
      std::string path, value;
      int count = 1;
      in >> path >> value >> count;
      auto body = unhex(value);
      auto session = node.session();
      if (!session) error = "device is down";
      for (int i = 0; body && session && i < count && error.empty(); ++i) {
        auto r = put_patiently([&] { return session->put(base + "/" + path, *body); });
        if (!r) error = r.error().message();
      }
      if (!body) error = "bad hex";
    } else if (cmd == "sub") {
      std::string path;
      in >> path;
      error = node.subscribe(path);
    } else if (cmd == "peers") {
      auto session = node.session();
      std::cout << "ok " << (session ? session->connected().size() : 0) << std::endl;
      continue;
    } else if (cmd == "upgrade") {
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      zdev::Upgrade* upgrade = nullptr;
      {
        std::lock_guard lock(dev.mutex);
        if (!dev.upgrade) {
          dev.upgrade = std::make_unique<zdev::Upgrade>(
              *timers, zdev::UpgradeHooks{[&node](Bytes value) { node.put_status(value); },
                                          [&node, &timers](std::chrono::milliseconds down) {
                                            node.reboot(*timers, down);
                                          },
                                          [&dev](std::string text) { dev.note(text); }});
        }
        upgrade = dev.upgrade.get();
      }
      error = upgrade->configure(words);
      if (error.empty()) error = node.start_status();
      if (error.empty()) {
        std::cout << "ok " << upgrade->report() << std::endl;
        continue;
      }
    } else if (cmd == "close") {
      break;
    } else {
      error = "unknown command " + cmd;
    }
    std::cout << (error.empty() ? std::string("ok") : "error " + error) << std::endl;
  }
  timers->shutdown();
  node.close();
  std::cout << "ok" << std::endl;
  return 0;
}
