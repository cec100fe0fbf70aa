#include "client/device/device.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/blocking_scope.hpp"
#include "base/log.hpp"
#include "client/device/shared.hpp"
#include "client/device/wire.hpp"
#include "client/message/open.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kTarget = "kivo_client::device";
namespace fr = core::frame;

ClientError not_established() { return ClientError::session(SessionError::not_established()); }

ClientError timeout_to_connection(ClientError e, std::uint64_t timeout_ms) {
  return e.kind() == ClientError::Kind::OperationTimeout
             ? ClientError::connection_timeout(timeout_ms)
             : e;
}

asio::awaitable<Result<void>> cancel_streams(stream::StreamManager streams) {
  co_await streams.cancel_all();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> shutdown_messages(MessageManager messages) {
  co_return co_await messages.shutdown();
}

}  // namespace

MessageConfig message_config(const ConnectOptions& options) {
  MessageConfig config;
  config.max_retries = 3;
  config.request_timeout_ms = options.timeout_ms;
  // The resends must fit inside the caller's wait: with the default 1000 ms
  // timeout a 1000 ms interval would resend only after the caller gave up.
  std::uint64_t interval = kRetryIntervalMs;
  if (interval >= config.request_timeout_ms) {
    interval = std::max<std::uint64_t>(config.request_timeout_ms / (config.max_retries + 1), 1);
  }
  config.retry_policy = RetryPolicy::fixed(interval);
  config.channel_capacity = 32;
  config.retry_check_interval_ms = 50;
  config.retry_enabled = true;
  return config;
}

ClientDevice::ClientDevice(DeviceRuntime runtime, MessageManager messages,
                           TransportDescription transport, ConnectOptions options,
                           std::shared_ptr<const Clock> clock)
    : runtime_(std::move(runtime)),
      messages_(std::move(messages)),
      transport_(std::move(transport)),
      options_(options),
      shared_(std::make_shared<Shared>(options.session_timeout_count,
                                       clock ? std::move(clock) : system_clock())) {}

ClientDevice::~ClientDevice() {
  stop_heartbeat();
  stop_auto_time_sync();
  base::TaskHandle streams;
  {
    std::lock_guard lock(mutex_);
    streams = std::exchange(stream_task_, {});
  }
  streams.abort();
}

std::unique_ptr<ClientDevice> ClientDevice::assemble(DeviceRuntime runtime, MessageManager messages,
                                                     TransportDescription transport,
                                                     ConnectOptions options,
                                                     std::shared_ptr<const Clock> clock) {
  return std::unique_ptr<ClientDevice>(new ClientDevice(
      std::move(runtime), std::move(messages), std::move(transport), options, std::move(clock)));
}

Result<std::unique_ptr<ClientDevice>> ClientDevice::connect_udp(
    std::string address, std::optional<std::string> local_address, ConnectOptions options,
    std::shared_ptr<const Clock> clock) {
  auto runtime = KIVO_TRY(DeviceRuntime::choose());
  return connect_udp(std::move(runtime), std::move(address), std::move(local_address), options,
                     std::move(clock));
}

Result<std::unique_ptr<ClientDevice>> ClientDevice::connect_udp(
    DeviceRuntime runtime, std::string address, std::optional<std::string> local_address,
    ConnectOptions options, std::shared_ptr<const Clock> clock) {
  const MessageConfig config = message_config(options);
  base::Runtime* rt = runtime.io();
  if (rt == nullptr) return std::unexpected(DeviceRuntime::runtime_gone());
  // A literal address opens right here; a name goes through the resolver.
  auto opened = open_udp_now(*rt, address, local_address, config);
  if (!opened) {
    opened.emplace(runtime.run_blocking(open_udp(*rt, address, local_address, config)));
  }
  auto messages = KIVO_TRY(std::move(*opened));
  auto device = assemble(std::move(runtime), std::move(messages),
                         TransportDescription{std::move(address), std::move(local_address),
                                              TransportType::Udp},
                         options, std::move(clock));
  KIVO_TRY(device->discover_probe());
  KIVO_TRY(device->hello());
  return device;
}

namespace {

Result<fr::Frame> expect_type(Result<fr::Frame> reply, std::uint8_t expected) {
  if (reply && reply->header.msg_type != expected) {
    return std::unexpected(wire::protocol_error(
        fr::ProtocolError::unexpected_response(expected, reply->header.msg_type)));
  }
  return reply;
}

}  // namespace

Result<fr::Frame> ClientDevice::request(fr::FrameBuilder request, std::uint8_t expected,
                                        std::optional<std::chrono::milliseconds> limit) const {
  // The caller sends and waits itself, on a plain thread or a multi-thread
  // runtime's worker alike (a stand-in worker keeps that runtime going
  // meanwhile). Waiting on a single-thread runtime's thread would stall the
  // very thread that may have to read the answer.
  base::Runtime* current = base::Runtime::current();
  if (base::on_single_thread_runtime()) {
    return std::unexpected(ClientError::current_thread_runtime_not_supported());
  }
  if (current == nullptr && runtime_.get() == nullptr) {
    return std::unexpected(DeviceRuntime::runtime_gone());
  }
  Result<fr::Frame> reply = [&] {
    base::BlockingScope blocking;
    return messages_.request_blocking(std::move(request), limit);
  }();
  // The actor ends with its runtime: say so, as a task on it would have.
  if (current == nullptr && !reply && reply.error().kind() == ClientError::Kind::Disconnected &&
      runtime_.get() == nullptr) {
    return std::unexpected(DeviceRuntime::runtime_gone());
  }
  return expect_type(std::move(reply), expected);
}

Result<void> ClientDevice::discover_probe() {
  auto frame = fr::request::build_discover(0, 0);
  if (!frame) return std::unexpected(wire::protocol_error(frame.error()));
  auto reply = request(std::move(*frame), fr::msg::kDiscoverResp);
  if (!reply) {
    return std::unexpected(timeout_to_connection(std::move(reply).error(), options_.timeout_ms));
  }
  const auto payload = reply->payload();
  KIVO_TRY(wire::check_status(payload));
  auto answer = fr::payload::decode_response_body<fr::DiscoverResponse>(payload);
  if (!answer) return std::unexpected(wire::deserialize_error());

  ClientDeviceInfo info;
  info.serial_number = answer->serial_number;
  info.firmware_version = answer->firmware_text();
  if (answer->ipv4 != std::array<std::uint8_t, 4>{}) info.ip_address = answer->ipv4_text();
  info.device_type = answer->device_type;
  info.port = answer->port;

  DiscoverRecord record;
  record.status = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
  record.version = payload[2];
  record.answer = *answer;
  {
    std::unique_lock lock(shared_->link_mutex);
    shared_->link.state = ConnectionState::Discovered;
    shared_->link.discover_record = std::move(record);
  }
  if (info.ip_address) {
    KIVO_INFO(kTarget, "Discovered device: {} (IP: {}:{}, FW: {})", info.serial_number,
              *info.ip_address, info.port, info.firmware_version);
  } else {
    KIVO_INFO(kTarget, "Discovered device: {} (USB, FW: {})", info.serial_number,
              info.firmware_version);
  }
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
  return {};
}

Result<void> ClientDevice::hello() {
  if (shared_->read_link().state == ConnectionState::Connected) return {};
  auto reply = request(
      fr::request::build_hello(options_.heartbeat_interval_ms, options_.session_timeout_count),
      fr::msg::kHelloResp);
  if (!reply) {
    return std::unexpected(timeout_to_connection(std::move(reply).error(), options_.timeout_ms));
  }
  const auto payload = reply->payload();
  KIVO_TRY(wire::check_status(payload));

  const std::uint8_t version = payload[2];
  const std::uint8_t major = version >> 4;
  constexpr std::uint8_t kSdkMajor = fr::kHelloVersion >> 4;
  if (major != kSdkMajor) {
    KIVO_WARN(kTarget,
              "HELLO response rejected: incompatible protocol version, device=0x{:02X} "
              "(major={}), sdk=0x{:02X} (major={})",
              version, major, fr::kHelloVersion, kSdkMajor);
    return std::unexpected(wire::protocol_error(
        fr::ProtocolError::incompatible_version(version, fr::kHelloVersion)));
  }
  fr::payload::BodyReader body(payload.subspan(fr::payload::kStatusPrefixSize));
  auto session_id = body.varint<std::uint32_t>();
  auto interval = body.varint<std::uint16_t>();
  auto count = body.u8();
  auto unused = body.varint<std::uint64_t>();
  if (!session_id || !interval || !count || !unused) {
    return std::unexpected(wire::deserialize_error());
  }
  {
    std::unique_lock lock(shared_->link_mutex);
    auto& link = shared_->link;
    link.state = ConnectionState::Connected;
    link.session_id = *session_id;
    link.heartbeat_interval_ms = *interval;
    link.session_timeout_count = *count;
    link.connected_at_ms = shared_->clock->wall_us() / 1000;
  }
  KIVO_DEBUG(kTarget, "Connected: session_id={:#x}", *session_id);

  auto synced = sync_time();
  if (!synced) {
    // Left open, the session would count against the device's limit until
    // it expires there; a quick reconnect could be refused.
    close_on_device_best_effort(*session_id);
    return std::unexpected(std::move(synced).error());
  }
  KIVO_DEBUG(kTarget, "Time synchronized: offset={}us rtt={}us", synced->offset_us,
             synced->round_trip_us);

  auto [streams, cancel_rx] = stream::StreamManager::create(messages_, *session_id);
  auto worker = runtime_.spawn_io(
      stream::cancel_worker(messages_, std::move(cancel_rx), streams.state()));
  {
    std::lock_guard lock(mutex_);
    stream_task_.abort();
    stream_task_ = std::move(worker);
    streams_.emplace(std::move(streams));
  }

  start_heartbeat();

  stop_auto_time_sync();
  if (!options_.auto_time_sync_interval) {
    KIVO_INFO(kTarget,
              "Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)");
  } else {
    shared_->time_sync_stop.store(false);
    // The SDK refuses intervals under 100 ms; hold direct callers to the same floor.
    const auto every = std::max(*options_.auto_time_sync_interval, kMinAutoTimeSyncInterval);
    auto task = runtime_.spawn_io(auto_time_sync_task(messages_, shared_, every));
    std::lock_guard lock(mutex_);
    time_sync_task_ = std::move(task);
  }
  return {};
}

void ClientDevice::close_on_device_best_effort(std::uint32_t session_id) const {
  (void)request(fr::request::build_session_close(session_id), fr::msg::kSessionCloseResp);
  shared_->reset_link();
}

Result<void> ClientDevice::close_session() {
  using Steady = std::chrono::steady_clock;
  stop_heartbeat();
  stop_auto_time_sync();
  shared_->clock_offset->store(0);
  // One request time-out for the whole close: a device that stopped
  // answering holds it no longer, however many streams it has.
  const auto deadline =
      Steady::now() + std::chrono::milliseconds(messages_.config().request_timeout_ms);
  // A session the heartbeat gave up is gone on the device, streams and all,
  // and its link is shut: there is nothing to send or wait for.
  const bool given_up = shared_->session_closed.load();
  const auto streams = stream_handle();
  if (streams && !given_up) (void)run_blocking(cancel_streams(*streams));

  std::optional<std::uint32_t> session;
  {
    std::unique_lock lock(shared_->link_mutex);
    if (shared_->link.state == ConnectionState::Connected) {
      session = shared_->link.session_id;
      shared_->link.state = ConnectionState::Closing;
    }
  }
  if (session) {
    // Sent even when no time is left, for a device that hears but whose
    // answers are lost; waited for only as long as the deadline allows.
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()),
                 std::chrono::milliseconds(0));
    auto reply =
        request(fr::request::build_session_close(*session), fr::msg::kSessionCloseResp, left);
    if (reply) {
      if (auto status = fr::payload::parse_response_status(reply->payload())) {
        KIVO_INFO(kTarget, "Disconnected: status={}", status->code);
      }
    }
  }
  shared_->reset_link();
  if (streams) streams->end_session();
  (void)run_blocking(shutdown_messages(messages_));
  return {};
}

Result<void> ClientDevice::require_connected() const {
  if (shared_->read_state() != ConnectionState::Connected) {
    return std::unexpected(not_established());
  }
  return {};
}

Result<std::vector<std::uint8_t>> ClientDevice::get_raw(std::uint16_t resource_id,
                                                        std::uint16_t node_id) const {
  KIVO_TRY(require_connected());
  const std::uint32_t session = shared_->read_session_id();
  auto reply =
      KIVO_TRY(request(fr::request::build_get(session, node_id, resource_id), fr::msg::kGetResp));
  const auto payload = reply.payload();
  if (payload.size() < fr::payload::kGetValueOffset) {
    return std::unexpected(wire::deserialize_error());
  }
  KIVO_TRY(wire::check_status(payload));
  auto value = payload.subspan(fr::payload::kGetValueOffset);
  return std::vector<std::uint8_t>(value.begin(), value.end());
}

Result<void> ClientDevice::set_raw(std::uint16_t resource_id, std::uint16_t node_id,
                                   std::span<const std::uint8_t> value) const {
  KIVO_TRY(require_connected());
  const std::uint32_t session = shared_->read_session_id();
  // A value past what a frame carries fails as the layer that refuses it
  // says (the builder, or the message manager's encoding, which takes a
  // sequence number first), its text naming the limit.
  const bool too_large = value.size() > fr::request::kSetValueCapacity;
  auto frame = fr::request::build_set(session, node_id, resource_id, value);
  if (!frame) {
    return std::unexpected(too_large ? wire::set_value_too_large(wire::serialize_error())
                                     : wire::serialize_error());
  }
  auto reply = request(std::move(*frame), fr::msg::kSetResp);
  if (!reply) {
    const bool refused = reply.error().kind() == ClientError::Kind::Protocol;
    return std::unexpected(too_large && refused
                               ? wire::set_value_too_large(std::move(reply.error()))
                               : std::move(reply.error()));
  }
  return wire::check_status(reply->payload());
}

bool ClientDevice::is_connected() const {
  return shared_->read_state() == ConnectionState::Connected &&
         !shared_->session_closed.load();
}

std::optional<std::uint32_t> ClientDevice::session_id() const {
  auto link = shared_->read_link();
  if (link.state != ConnectionState::Connected) return std::nullopt;
  return link.session_id;
}

LinkState ClientDevice::link_state() const { return shared_->read_link(); }

std::optional<ClientDeviceInfo> ClientDevice::info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

asio::awaitable<Result<TimeSyncResult>> ClientDevice::time_sync() const {
  return locked_time_sync(messages_, shared_);
}

Result<TimeSyncResult> ClientDevice::sync_time() const {
  if (shared_->read_session_id() == 0) return std::unexpected(ClientError::disconnected());
  // As `request`: the caller runs the exchange on its own thread.
  base::Runtime* current = base::Runtime::current();
  if (base::on_single_thread_runtime()) {
    return std::unexpected(ClientError::current_thread_runtime_not_supported());
  }
  if (current == nullptr && runtime_.get() == nullptr) {
    return std::unexpected(DeviceRuntime::runtime_gone());
  }
  base::BlockingScope blocking;
  return blocking_time_sync(messages_, shared_);
}

std::int64_t ClientDevice::clock_offset_us() const { return shared_->clock_offset->load(); }

void ClientDevice::start_heartbeat() {
  stop_heartbeat();
  const LinkState link = shared_->read_link();
  const std::uint64_t generation = ++shared_->heartbeat_generation;
  shared_->heartbeat_stop.store(false);
  shared_->session_closed.store(false);
  // A period of 0 would send heartbeats back to back; keep our own then.
  std::uint16_t period = link.heartbeat_interval_ms;
  if (period == 0) period = options_.heartbeat_interval_ms;
  if (period == 0) period = ConnectOptions{}.heartbeat_interval_ms;
  std::lock_guard lock(mutex_);
  heartbeat_task_ = runtime_.spawn_io(
      heartbeat_task(messages_, shared_, on_disconnect_, link.session_id, period, generation));
}

void ClientDevice::stop_heartbeat() {
  ++shared_->heartbeat_generation;
  shared_->heartbeat_stop.store(true);
  base::TaskHandle task;
  {
    std::lock_guard lock(mutex_);
    task = std::exchange(heartbeat_task_, {});
  }
  task.abort();
}

void ClientDevice::stop_auto_time_sync() {
  shared_->time_sync_stop.store(true);
  base::TaskHandle task;
  {
    std::lock_guard lock(mutex_);
    task = std::exchange(time_sync_task_, {});
  }
  task.abort();
}

void ClientDevice::set_disconnect_callback(DisconnectCallback callback) {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    on_disconnect_ = std::make_shared<const DisconnectCallback>(std::move(callback));
    running = !heartbeat_task_.is_finished();
  }
  if (running && shared_->read_link().state == ConnectionState::Connected) start_heartbeat();
}

std::uint32_t ClientDevice::session_timeout_count() const {
  return shared_->session_timeout_count.load();
}

void ClientDevice::set_session_timeout_count(std::uint32_t count) const {
  shared_->miss_limit_changed.store(true);
  shared_->session_timeout_count.store(count);
}

std::optional<stream::StreamManager> ClientDevice::stream_handle() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::optional<stream::CancelSender> ClientDevice::cancel_sender() const {
  std::lock_guard lock(mutex_);
  if (!streams_) return std::nullopt;
  return streams_->cancel_sender();
}

Result<std::uint16_t> ClientDevice::open_publish_stream(std::uint16_t resource_id,
                                                        std::uint16_t node_id,
                                                        std::string_view path) const {
  KIVO_TRY(require_connected());
  auto streams = stream_handle();
  if (!streams) return std::unexpected(not_established());
  return run_blocking(streams->open_publish(path, resource_id, node_id));
}

Result<std::pair<std::uint16_t, stream::StreamReceiver>> ClientDevice::subscribe_stream(
    std::string_view path, std::uint16_t resource_id, std::uint16_t node_id) const {
  KIVO_TRY(require_connected());
  auto streams = stream_handle();
  if (!streams) return std::unexpected(not_established());
  return run_blocking(streams->subscribe(path, resource_id, node_id));
}

}  // namespace kivo::client
