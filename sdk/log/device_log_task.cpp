#include "sdk/log/device_log_task.hpp"

#include <algorithm>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/manager/device_manager.hpp"
#include "sdk/error/internal_errors.hpp"

namespace kivo::sdk::log {
namespace {

constexpr const char* kTarget = "kivo_sdk::device";

asio::awaitable<void> device_log_task(LogSubject subject, std::shared_ptr<DeviceLogManager> manager,
                                      base::CancellationToken cancel, CaptureOptions options) {
  const std::string& name = subject.name;
  KIVO_DEBUG(kTarget, "[{}] Log loader task started", name);
  KIVO_DEBUG(kTarget, "[{}] Initializing log stream...", name);
  // Blocking: on a multi-thread runtime it runs in place while a stand-in
  // worker keeps the runtime's other tasks going.
  auto stream = subject.subscribe("log");
  if (!stream) {
    KIVO_WARN(kTarget, "[{}] Failed to load device log: {}", name, stream.error().message());
    co_return;
  }
  KIVO_DEBUG(kTarget, "[{}] Log stream ready", name);
  auto source = std::make_shared<DeviceStreamSource>(std::move(*stream));
  co_await capture_device_log(std::move(source), std::move(manager), std::move(cancel),
                              std::move(options));
}

// The stream's items into a capture, on the thread that sends them.
class StreamTap final : public base::broadcast::Tap<base::Bytes> {
 public:
  explicit StreamTap(std::shared_ptr<LogItemSink> sink) : sink_(std::move(sink)) {}
  void on_item(const base::Bytes& item) override {
    sink_->on_frame(std::span<const std::uint8_t>(item.data(), item.size()));
  }
  void on_closed() noexcept override { sink_->on_closed(); }
  // As the receive reports it (the lag's warning is the stream's own).
  void on_lagged(std::uint64_t n) override { sink_->on_error(client::ClientError::lagged(n).message()); }

 private:
  std::shared_ptr<LogItemSink> sink_;
};

}  // namespace

bool DeviceStreamSource::push_to(std::shared_ptr<LogItemSink> sink) {
  stream_.deliver_to(std::make_shared<StreamTap>(std::move(sink)));
  return true;
}

asio::awaitable<StreamItem> DeviceStreamSource::next() {
  auto got = co_await stream_.recv();
  if (got) co_return StreamItem{StreamItem::Kind::Frame, got->to_vector(), {}};
  if (got.error().kind() == client::ClientError::Kind::Disconnected) {
    co_return StreamItem{StreamItem::Kind::Closed, {}, {}};
  }
  co_return StreamItem{StreamItem::Kind::Error, {}, got.error().message()};
}

LogSubject log_subject(std::shared_ptr<client::DeviceEntry> entry) {
  LogSubject s;
  s.name = entry->name();
  for (const auto& e : entry->resource_list()) s.resources.emplace_back(e.path, e.access);
  if (const auto& info = entry->info()) {
    s.facts.info_serial = info->serial_number;
    s.facts.firmware_version = info->firmware_version;
  }
  s.subscribe = [entry = std::move(entry)](std::string_view path) {
    return client::DeviceManager::subscribe_raw(*entry, path);
  };
  return s;
}

LogSubject log_subject(std::string name, std::shared_ptr<client::DeviceEntry> device,
                       DeviceLogFacts facts) {
  LogSubject s{std::move(name), {}, std::move(facts), {}};
  for (const auto& e : device->resource_list()) s.resources.emplace_back(e.path, e.access);
  s.subscribe = [device = std::move(device)](std::string_view path) {
    return client::DeviceManager::subscribe_raw(*device, path);
  };
  return s;
}

DeviceLogFacts log_facts(const client::DeviceEntry& device) {
  DeviceLogFacts facts;
  if (const auto& info = device.info()) {
    facts.info_serial = info->serial_number;
    facts.firmware_version = info->firmware_version;
  }
  facts.runtime = device.runtime();
  return facts;
}

base::TaskHandle start_device_log(LogSubject subject, std::shared_ptr<DeviceLogManager> manager,
                                  CaptureOptions options) {
  const std::string name = subject.name;
  bool has_log = std::ranges::any_of(subject.resources, [](const auto& r) {
    return r.first == "log" && (r.second & client::access::kSubscribe) != 0;
  });
  if (!has_log) {
    KIVO_DEBUG(kTarget, "[{}] Device does not have /log topic, skipping log subscription", name);
    return {};
  }
  auto token = manager->begin_task();
  manager->reset();
  KIVO_INFO(kTarget, "[{}] Loading device log", name);
  auto identity = firmware_identity(subject.facts.info_serial, subject.facts.firmware_version);
  options.device_name = name;
  options.type = std::move(identity.type);
  options.version = std::move(identity.version);
  base::Runtime& runtime =
      subject.facts.runtime ? *subject.facts.runtime : base::Runtime::background();
  KIVO_DEBUG(kTarget, "[{}] About to spawn log loader async task", name);
  return runtime.spawn(
      device_log_task(std::move(subject), std::move(manager), std::move(token), std::move(options)));
}

SdkResult<void> set_device_log_elf(DeviceLogManager& manager,
                                   const std::filesystem::path& elf_path) {
  auto set = manager.set_decoder_from_file(elf_path);
  if (!set) return std::unexpected(internal_error::set_elf_failed(set.error().message()));
  return {};
}

}  // namespace kivo::sdk::log
