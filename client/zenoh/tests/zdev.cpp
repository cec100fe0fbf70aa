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
//   close                           closes the session and exits
// The log file gets one line per query ("query <key> <params|-> <hex|->"),
// per SET ("set <path> <hex>"), per applied offset ("apply <us>") and per
// sample received ("got <path> <hex>").
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zenoh/session.hpp"

namespace {

using kivo::base::Bytes;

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

  void note(const std::string& line) {
    std::lock_guard lock(mutex);
    if (log.is_open()) log << line << std::endl;
  }
  Knob knob(const std::string& target) {
    std::lock_guard lock(mutex);
    auto it = knobs.find(target);
    return it == knobs.end() ? Knob{} : it->second;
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
    std::optional<Bytes> value;
    if (q->payload()) {
      dev.note("set " + path + " " + hex(*q->payload()));
      std::lock_guard lock(dev.mutex);
      dev.values[path] = *q->payload();
      value = Bytes();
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

int fail(const std::string& what) {
  std::cout << "error " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Device dev;
  std::string mode = "peer";
  std::string listen = "[\"tcp/127.0.0.1:0\"]";
  std::string connect = "[]";
  bool scout = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--key") {
      dev.key = next();
    } else if (a == "--mode") {
      mode = next();
    } else if (a == "--listen") {
      listen = next();
    } else if (a == "--connect") {
      connect = next();
    } else if (a == "--scout") {
      scout = true;
    } else if (a == "--log") {
      dev.log.open(next(), std::ios::app);
    } else {
      return fail("unknown argument " + a);
    }
  }
  if (dev.key.empty()) return fail("--key is required");
  kz::Config cfg;
  for (auto [key, value] : {std::pair<const char*, std::string>{"mode", "\"" + mode + "\""},
                            {"listen/endpoints", listen},
                            {"connect/endpoints", connect},
                            {"scouting/multicast/enabled", scout ? "true" : "false"}}) {
    if (auto r = cfg.insert_json5(key, value); !r) return fail(r.error().message());
  }
  auto opened = kz::Session::open_blocking(std::move(cfg));
  if (!opened) return fail(opened.error().message());
  auto session = *opened;
  const std::string base = "kivo/" + dev.key;
  auto resources = session->declare_queryable(base + "/**");
  auto capability = session->declare_queryable(base + "/@capability");
  auto time = session->declare_queryable(base + "/@time_sync");
  if (!resources || !capability || !time) return fail("queryables refused");
  std::vector<std::thread> threads;
  threads.emplace_back(serve_resources, std::ref(dev), std::move(*resources));
  threads.emplace_back(serve_capability, std::ref(dev), std::move(*capability));
  threads.emplace_back(serve_time, std::ref(dev), std::move(*time));
  auto locators = session->locators();
  std::cout << "ready " << session->zid().to_string() << " "
            << (locators.empty() ? std::string("-") : locators.front()) << std::endl;

  std::optional<kz::LivelinessToken> token;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string error;
    if (cmd == "token") {
      auto t = session->liveliness().declare_token(base + "/@alive");
      if (t) {
        token.emplace(std::move(*t));
      } else {
        error = t.error().message();
      }
    } else if (cmd == "untoken") {
      token.reset();
    } else if (cmd == "cap") {
      std::string params, form, rest;
      in >> params >> form;
      std::getline(in >> std::ws, rest);
      std::optional<Bytes> body =
          form == "hex" ? unhex(rest) : std::optional<Bytes>(Bytes::copy_from(std::string_view(rest)));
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
    } else if (cmd == "pub") {
      std::string path, value;
      int count = 1;
      in >> path >> value >> count;
      auto body = unhex(value);
      for (int i = 0; body && i < count && error.empty(); ++i) {
        auto r = session->put(base + "/" + path, *body);
        // A full send queue only asks to try again.
        while (!r && r.error().kind == kz::ErrorKind::Congested) {
          std::this_thread::yield();
          r = session->put(base + "/" + path, *body);
        }
        if (!r) error = r.error().message();
      }
      if (!body) error = "bad hex";
    } else if (cmd == "sub") {
      std::string path;
      in >> path;
      auto sub = session->declare_subscriber(base + "/" + path);
      if (sub) {
        threads.emplace_back(watch, std::ref(dev), path, std::move(*sub));
      } else {
        error = sub.error().message();
      }
    } else if (cmd == "peers") {
      std::cout << "ok " << session->connected().size() << std::endl;
      continue;
    } else if (cmd == "close") {
      break;
    } else {
      error = "unknown command " + cmd;
    }
    std::cout << (error.empty() ? std::string("ok") : "error " + error) << std::endl;
  }
  token.reset();
  session->close_blocking();
  for (auto& t : threads) t.join();
  std::cout << "ok" << std::endl;
  return 0;
}
