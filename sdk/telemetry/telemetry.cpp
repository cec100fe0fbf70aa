/*
 * Starts telemetry once and hands captured events to a worker thread, or writes them to disk
 * directly when that worker did not report ready in time. run_start settles the identity and queue
 * directory, spawns the worker, waits for it and publishes the handle last; capture does nothing
 * until it sees that handle. Events then travel through enqueue and a channel to the writer loop,
 * while the upload loop works on the same directory. Shutdown depends on order: the sender goes
 * first, then the worker, then its runtime. The free functions at the end forward to one
 * process-wide instance.
 */
#include "sdk/telemetry/telemetry.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/home.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time_text.hpp"
#include "base/uuid.hpp"
#include "sdk/telemetry/identity.hpp"
#include "sdk/telemetry/store.hpp"
#include "sdk/telemetry/writer.hpp"

namespace kivo::sdk::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kivo_sdk::telemetry";
constexpr std::string_view kQueueTarget = "kivo_sdk::telemetry::queue";
constexpr std::string_view kWorkerThread = "telemetry-worker";

// Moved into the coroutine as one value, so the worker holds its own directory, settings and
// callbacks and does not point into the Telemetry object or its handle.
struct WorkerInputs {
  base::oneshot::Sender<bool> ready;
  base::mpsc::Receiver<CaptureEvent> events;
  fs::path dir;
  queue::UploadSettings settings;
  std::chrono::milliseconds flush_interval;
  queue::UploadTimings upload;
  queue::Wait wait;
  queue::Clock now;
  std::function<void()> before_ready;
};

// The worker thread's one task: reports ready, then runs the writer and the
// uploader until every event sender is gone.
asio::awaitable<void> run_worker(WorkerInputs in) {
  using namespace asio::experimental::awaitable_operators;
  // Runs before the ready signal, so time spent here counts against ready_timeout.
  if (in.before_ready) in.before_ready();
  (void)in.ready.send(true);
  // The || operator finishes with whichever loop ends first and cancels the other, so the uploader
  // does not outlive the writer. Both use in.dir, which stays valid because in lives in this
  // coroutine's frame.
  co_await (queue::writer_loop(std::move(in.events), in.dir, in.flush_interval, in.now) ||
            queue::upload_loop(std::move(in.settings), in.dir, in.upload, in.wait, in.now));
}

}  // namespace

Telemetry::Telemetry(TelemetryOptions options) : options_(std::move(options)) {
  // These checks also cover options whose function was explicitly set to an empty one, so later
  // code can call them without testing.
  if (!options_.home_dir) options_.home_dir = [] { return base::home_dir(); };
  if (!options_.env) options_.env = process_environment();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.wait) {
    options_.wait = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      co_await base::sleep_for(d);
    };
  }
}

Telemetry::~Telemetry() {
  // The writer ends once the last sender is gone, after a final flush.
  if (handle_) handle_->sender.reset();
  // There is no runtime after opting out, before start-up or when the thread could not be made;
  // then there is nothing to join.
  if (runtime_) {
    (void)worker_.join(std::chrono::seconds(10));
    worker_ = {};  // refers to the runtime's context: goes first
    runtime_.reset();
  }
}

void Telemetry::init(const TelemetryConfig& config) {
  // Has to come first: capture drops events until the handle is published.
  start(config);
  capture("sdk.init", startup_properties());
}

void Telemetry::start(const TelemetryConfig& config) {
  // The first caller's config counts; a later one is ignored.
  std::call_once(once_, [&] { run_start(config); });
}

void Telemetry::run_start(const TelemetryConfig& config) {
  auto handle = std::make_unique<TelemetryHandle>();
  handle->env = config.env;
  handle->session_id = base::uuid_text(base::uuid_v4());
  if (config.opted_out) {
    // Opted out means off: no identity, no queue, no worker, no upload.
    handle->recording = false;
    handle_ = std::move(handle);
    // The handle is published even when opted out, so handle() tells "off" from "not started".
    published_.store(handle_.get(), std::memory_order_release);
    return;
  }
  fs::path home = options_.home_dir();
  handle->distinct_id = resolve_distinct_id(config, home);
  std::string source = normalize_source(config.source);
  KIVO_DEBUG(kTarget, "Telemetry init: source={}, env={}", source, config.env);
  queue::UploadSettings settings{config.api_key, config.host, config.api_key.empty()};
  handle->queue_dir = queue_dir(source, home, options_.env);
  if (home.empty()) {
    KIVO_WARN(kTarget, "Telemetry: HOME unavailable, using fallback: {}",
              handle->queue_dir.string());
  }

  auto [events_tx, events_rx] = base::mpsc::unbounded_channel<CaptureEvent>();
  auto [ready_tx, ready_rx] = base::oneshot::channel<bool>();
  // Taken before the thread is created, so creating it uses up part of the wait: of 5,000 ms, 200
  // spent there leave 4,800 for the ready signal.
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  if (auto made = base::try_make([] { return base::Runtime::single_thread(kWorkerThread); })) {
    runtime_ = std::move(*made);
  } else {
    // Start-up goes on without a worker: no sender is set, so each capture writes its own queue
    // file.
    KIVO_WARN(kQueueTarget, "Telemetry: failed to spawn worker thread: {}", made.error().text);
  }
  if (runtime_) {
    worker_ = runtime_->spawn(run_worker(WorkerInputs{
        std::move(ready_tx), std::move(events_rx), handle->queue_dir, std::move(settings),
        options_.flush_interval, options_.upload, options_.wait, options_.now,
        options_.before_ready}));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives a negative rest, which becomes a wait of zero.
    auto ready = ready_rx.recv_blocking(std::max(left, std::chrono::milliseconds(0)));
    // Without a timely "yes" the channel closes: a late worker then ends at
    // once, and captures are written by their own threads.
    if (ready && *ready) handle->sender.emplace(std::move(events_tx));
  }
  handle_ = std::move(handle);
  // The release store pairs with the acquire load in handle(): a thread that sees the pointer also
  // sees every field set above. The handle must therefore be complete here.
  published_.store(handle_.get(), std::memory_order_release);
}

nlohmann::json Telemetry::startup_properties() const {
  return nlohmann::json{
      {"os_version", os_version(options_.host_files)},
      {"arch", "x86_64"},
      {"locale", locale_name(options_.env)},
      {"timezone", timezone_name(options_.host_files)},
  };
}

void Telemetry::capture(std::string_view event, const nlohmann::ordered_json& properties) {
  const TelemetryHandle* h = handle();
  if (h == nullptr || !h->recording) return;
  // Ordered: the caller's properties keep the order they were inserted in.
  nlohmann::ordered_json map =
      properties.is_object() ? properties : nlohmann::ordered_json::object();
  auto add = [&](const char* key, const std::string& value) {
    // The caller's value wins: properties with "env" set to "x" keep it and gain only the other
    // three keys.
    if (!map.contains(key)) map[key] = value;
  };
  add("env", h->env);
  add("app_version", KIVO_SDK_VERSION);
  add("platform", "linux");
  add("session_id", h->session_id);
  CaptureEvent e;
  e.event = std::string(event);
  e.distinct_id = h->distinct_id;
  try {
    e.properties = map.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be JSON: the event still counts.
    e.properties.clear();
  }
  // The time of capture, not of writing or upload, so events held in the queue keep their true
  // time.
  e.timestamp = base::rfc3339_utc(options_.now());
  enqueue(*h, std::move(e));
}

void Telemetry::enqueue(const TelemetryHandle& h, CaptureEvent event) const {
  if (h.sender) {
    // Unbounded: never waits. A worker that ended takes nothing more.
    (void)h.sender->try_send(std::move(event));
    return;
  }
  // Runs on the capturing thread and makes one file per event. A failure is only logged, as
  // capture has no way to report it.
  if (auto r = store::write_queue_file(h.queue_dir, std::span(&event, 1), options_.now()); !r) {
    KIVO_DEBUG(kQueueTarget, "Telemetry: failed to write sync event to disk: {}", r.error());
  }
}

namespace {

Telemetry& process_telemetry() {
  // Never destroyed: the worker runs until the process ends.
  static Telemetry* instance = new Telemetry();
  return *instance;
}

}  // namespace

void init(const TelemetryConfig& config) { process_telemetry().init(config); }

void capture(std::string_view event, const nlohmann::ordered_json& properties) {
  process_telemetry().capture(event, properties);
}

const TelemetryHandle* handle() { return process_telemetry().handle(); }

}  // namespace kivo::sdk::telemetry
