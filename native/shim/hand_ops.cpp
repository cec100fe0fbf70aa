// Hand half of the shim: open, list, and batched register access.
#include <stdexcept>
#include <string>

#include "base/text.hpp"
#include "native/shim/shim.hpp"

namespace kivo_hand_native {
namespace {

// Completion of every register request: counts the batch's latch down.
void count_down_latch(Buffer8 context, bool success) noexcept {
  // Undoes the packing in Batch::issue: the context bytes are the latch's address. The latch must
  // still exist at this point, which is why ~Batch waits for requests not yet waited for.
  Latch* latch = nullptr;
  std::memcpy(&latch, context.data(), sizeof(latch));
  latch->count_down(success);
}

// The not-found text of `hand_open`; the serial stands unescaped.
std::string hand_not_found(const std::string& serial) {
  return "usb_not_found: vid=0x0483 pid=0x2000 sn=" +
         (serial.empty() ? std::string("None") : "Some(\"" + serial + "\")");
}

// Sends no request: it decodes what the handler's store holds, so callers first request the same
// offset and wait.
template <class T, std::size_t N, class F>
std::array<T, N> from_store(Hand& hand, std::int32_t offset, F convert) {
  std::array<T, N> out{};
  for (std::size_t k = 0; k < N; ++k) {
    out[k] = convert(hand.handler().get(joint_register(hand, k, offset)));
  }
  return out;
}

// The batch brings the register into the store, and T decides how the stored bytes are decoded, so
// it must match the register's type.
template <class T>
T read_hand_register(HandHandle& handle, std::int32_t index) {
  try {
    Hand& hand = *handle.hand;
    Batch batch(hand);
    batch.read(index);
    batch.wait();
    return from_buffer<T>(hand.handler().get(index));
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

void write_all_joints(HandHandle& handle, std::int32_t offset, Buffer8 value) {
  try {
    Hand& hand = *handle.hand;
    Batch batch(hand);
    for (std::size_t k = 0; k < 20; ++k) batch.write(joint_register(hand, k, offset), value);
    batch.wait();
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

// One pass over the joints' enable flags: `save` takes them from the store,
// then joints whose flag is (non)zero as `select_set` says get `write`.
void enable_pass(Hand& hand, EnableFlags& flags, bool save, bool select_set, std::uint8_t write) {
  // With flags {1, 0, ...}, select_set true and write 0, joint 0 is switched off and joint 1 gets
  // no write. The later restore uses the saved flags with write 1, so it touches joint 0 and
  // leaves joint 1 off.
  Batch batch(hand);
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const auto index = joint_register(hand, k, 11);
    // Taken from the store without a fresh read request.
    if (save) flags[k] = from_buffer<std::uint8_t>(hand.handler().get(index));
    if ((flags[k] != 0) == select_set) batch.write(index, to_buffer(write));
  }
  batch.wait();
}

}  // namespace

// The result is a std::runtime_error whatever the original type was, for example "usb_io: "
// followed by the old text. An error that already has a word would gain a second one in front, so
// wrap it once.
void rethrow_with_word(const std::exception& e, std::string_view word) {
  throw std::runtime_error(std::string(word) + ": " + e.what());
}

// The latch reports how many operations failed. One or more becomes a TimeoutError, including
// requests whose callback reported failure for another reason.
void latch_wait(Latch& latch) {
  const auto failed = latch.try_wait_internal();
  if (failed == 0) return;
  if (failed == 1) {
    throw kivohandcpp::device::TimeoutError("Operation timed out while waiting for completion");
  }
  throw kivohandcpp::device::TimeoutError(std::to_string(failed) +
                                          " operations timed out while waiting for completion");
}

// issued_ is still set when an exception skipped wait(). Requests in flight hold the latch's
// address, so the batch must not go before they finish. The result is dropped, as a destructor
// must not throw.
Batch::~Batch() {
  if (issued_) (void)latch_.try_wait_internal();
}

template <class Request>
void Batch::issue(Request request) {
  // The callback's context carries the latch's address.
  Buffer8 context{};
  Latch* latch = &latch_;
  std::memcpy(context.data(), &latch, sizeof(latch));
  // Counted before the request goes out, because its callback may run before the call returns.
  latch_.count_up();
  issued_ = true;
  // A request that throws is taken to have no callback, so its count is given back here, as a
  // success. Otherwise the latch would keep waiting for it.
  try {
    request(context);
  } catch (...) {
    latch_.count_down(true);  // never issued
    throw;
  }
}

// The value is not returned: after wait() it is fetched from the handler's store.
void Batch::read(std::int32_t index, std::uint64_t timeout_ns) {
  issue([&](Buffer8 context) {
    handler_.read_async(index, timeout_ns, &count_down_latch, context);
  });
}

void Batch::write(std::int32_t index, Buffer8 value) {
  issue([&](Buffer8 context) {
    handler_.write_async(value, index, kRequestTimeoutNs, &count_down_latch, context);
  });
}

void Batch::wait() {
  // Cleared first, so that if latch_wait throws, the destructor does not wait a second time.
  issued_ = false;
  latch_wait(latch_);
}

// Maps a flat joint number from 0 to 19 to a register, four joints to a finger: k = 13 is finger
// 3, joint 1. The offset is added to that joint's base.
std::int32_t joint_register(const Hand& hand, std::size_t k, std::int32_t offset) {
  const auto finger = static_cast<int>(k / 4);
  const auto joint = static_cast<int>(k % 4);
  return hand.finger(finger).joint(joint).register_base() + offset;
}

// Refreshes offset 12 of the 20 joints in the store and returns once all reads have completed;
// callers then take the values from there.
void request_joint_positions(Hand& hand, std::uint64_t timeout_ns) {
  Batch batch(hand);
  for (std::size_t k = 0; k < 20; ++k) batch.read(joint_register(hand, k, 12), timeout_ns);
  batch.wait();
}

void request_joint_item(Hand& hand, std::int32_t offset) {
  Batch batch(hand);
  for (std::size_t k = 0; k < 20; ++k) batch.read(joint_register(hand, k, offset));
  batch.wait();
}

// Fills `saved` with the flags as they stood before the change; restore_disabled_joints needs that
// same array to undo it.
void enable_disabled_joints(Hand& hand, EnableFlags& saved) {
  enable_pass(hand, saved, true, false, 1);
}

void restore_disabled_joints(Hand& hand, const EnableFlags& saved) {
  // enable_pass takes the flags by mutable reference, so a const input needs a copy even though
  // nothing is saved on this pass.
  EnableFlags flags = saved;
  enable_pass(hand, flags, false, false, 0);
}

// Pairs with restore_enabled_joints; the attach and detach sequences put their mode writes between
// the two.
void disable_enabled_joints(Hand& hand, EnableFlags& saved) {
  enable_pass(hand, saved, true, true, 0);
}

void restore_enabled_joints(Hand& hand, const EnableFlags& saved) {
  EnableFlags flags = saved;
  enable_pass(hand, flags, false, true, 1);
}

// The parameter type fixes the width that to_buffer encodes, so a caller's plain int goes out as
// 16 bits here and as 8 bits in the function below.
void write_hand_register_17(Batch& batch, std::uint16_t value) { batch.write(17, to_buffer(value)); }

void write_hand_register_15(Batch& batch, std::uint8_t value) { batch.write(15, to_buffer(value)); }

// Only queues the 20 writes; the caller adds its own and waits for the whole batch.
void write_joint_mode(Hand& hand, Batch& batch, std::uint16_t value) {
  for (std::size_t k = 0; k < 20; ++k) batch.write(joint_register(hand, k, 2), to_buffer(value));
}

std::string firmware_version_text(const kivohandcpp::data::FirmwareVersionData& version) {
  // Sized beforehand, because write_to_string fills raw memory and cannot grow the string.
  std::string text(version.string_length(), '\0');
  version.write_to_string(text.data());
  return text;
}

std::unique_ptr<HandHandle> hand_open(std::string_view serial) {
  const std::string requested(serial);
  // Scanning first gives a missing hand its own error before the library tries to open anything. A
  // requested serial must match exactly, including case.
  const auto candidates = scan_usb(usb_ops(), kHandProductId);
  bool found = !candidates.empty();
  if (!requested.empty()) {
    found = false;
    for (const auto& c : candidates) found = found || c.serial == requested;
  }
  if (!found) throw std::runtime_error(hand_not_found(requested));
  // The library finds and opens the hand again by itself.
  try {
    auto handle = std::make_unique<HandHandle>();
    handle->hand = std::make_unique<Hand>(requested.empty() ? nullptr : requested.c_str(),
                                          static_cast<std::int32_t>(kHandProductId), kVendorId,
                                          std::uint32_t{0});
    return handle;
  } catch (const std::exception& e) {
    const std::string_view text = e.what();
    // The hand can disappear between the scan and the open, so this case gets the same text as an
    // empty scan.
    if (text.find("not found") != std::string_view::npos) {
      throw std::runtime_error(hand_not_found(requested));
    }
    if (text.find("busy") != std::string_view::npos ||
        text.find("claimed") != std::string_view::npos) {
      throw std::runtime_error("usb_busy");
    }
    rethrow_with_word(e, "init_failed");
  }
}

std::unique_ptr<UsbDeviceInfoVec> hand_list() {
  auto list = std::make_unique<UsbDeviceInfoVec>();
  for (auto& c : scan_usb(usb_ops(), kHandProductId)) {
    list->items.push_back(
        {kVendorId, kHandProductId, std::move(c.serial), c.bus_number, c.device_address});
  }
  return list;
}

void hand_read_joint_state(HandHandle& handle, JointArray& out) {
  try {
    Hand& hand = *handle.hand;
    request_joint_positions(hand, kRequestTimeoutNs);
    const auto values =
        from_store<double, 20>(hand, 12, [](const Buffer8& b) { return from_buffer<double>(b); });
    // Reached only when every read succeeded, so a failure leaves `out` unchanged. Value 6 goes to
    // out[1][2].
    for (std::size_t k = 0; k < 20; ++k) out[k / 4][k % 4] = values[k];
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

// Here 12 is a register of the hand itself, not the joint offset 12, which is added to a joint's
// base.
float hand_read_input_voltage(HandHandle& hand) { return read_hand_register<float>(hand, 12); }

float hand_read_temperature(HandHandle& hand) { return read_hand_register<float>(hand, 11); }

std::uint8_t hand_read_handedness(HandHandle& hand) {
  return read_hand_register<std::uint8_t>(hand, 0);
}

// Returns the register's 32 bits as they are, without splitting them into version fields.
std::uint32_t hand_read_firmware_version(HandHandle& hand) {
  return read_hand_register<std::uint32_t>(hand, 1);
}

std::string hand_read_product_sn(HandHandle& handle) {
  std::array<char, 24> bytes{};
  try {
    Hand& hand = *handle.hand;
    Batch batch(hand);
    for (std::int32_t index = 4; index <= 9; ++index) batch.read(index);
    batch.wait();
    for (std::int32_t index = 4; index <= 9; ++index) {
      const auto value = hand.handler().get(index);
      // Six registers of four bytes fill the 24-byte array in order; register 6, for example,
      // lands at byte 8.
      std::memcpy(bytes.data() + 4 * (index - 4), value.data(), 4);
    }
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
  std::string_view text(bytes.data(), bytes.size());
  // Cuts at the first NUL. If there is none, find gives npos and all 24 characters stay.
  text = text.substr(0, text.find('\0'));
  // An empty text or one made only of '0' characters is returned as an empty serial; "0012" is
  // kept whole, zeros included.
  if (text.find_first_not_of('0') == std::string_view::npos) return {};
  if (!kivo::base::is_valid_utf8(text)) {
    // Thrown outside the try block, so the usb_io word is added by hand and appears just once.
    throw std::runtime_error("usb_io: " + std::string(kInvalidUtf8Text));
  }
  return std::string(text);
}

// Writes the same per-joint flag that the enable passes save and restore, but to all 20 joints
// whatever their state.
void hand_set_enabled(HandHandle& hand, bool enabled) {
  write_all_joints(hand, 11, to_buffer(static_cast<std::uint8_t>(enabled ? 1 : 0)));
}

void hand_clear_faults(HandHandle& hand) { write_all_joints(hand, 9, to_buffer(std::uint8_t{1})); }

// One limit goes to every joint, as a double at the offset hand_read_effort_limits reads back.
void hand_set_effort_limits(HandHandle& hand, double limit) {
  write_all_joints(hand, 6, to_buffer(limit));
}

void hand_read_effort_limits(HandHandle& handle, std::array<double, 20>& out) {
  try {
    Hand& hand = *handle.hand;
    request_joint_item(hand, 6);
    out = from_store<double, 20>(hand, 6, [](const Buffer8& b) { return from_buffer<double>(b); });
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

void hand_read_diagnostics(HandHandle& handle, std::array<float, 20>& bus_voltage,
                           std::array<float, 20>& temperature,
                           std::array<std::uint32_t, 20>& error_code) {
  try {
    Hand& hand = *handle.hand;
    // Each request waits for its 20 reads before the next begins, and the outputs are filled only
    // after all three have succeeded.
    request_joint_item(hand, 7);
    request_joint_item(hand, 8);
    request_joint_item(hand, 10);
    const auto as_float = [](const Buffer8& b) { return from_buffer<float>(b); };
    bus_voltage = from_store<float, 20>(hand, 7, as_float);
    temperature = from_store<float, 20>(hand, 8, as_float);
    error_code = from_store<std::uint32_t, 20>(
        hand, 10, [](const Buffer8& b) { return from_buffer<std::uint32_t>(b); });
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

void hand_read_soft_limits(HandHandle& handle, std::array<double, 20>& upper,
                           std::array<double, 20>& lower) {
  try {
    Hand& hand = *handle.hand;
    // Both items are requested before either output is assigned, so a failed read changes neither
    // array.
    request_joint_item(hand, 14);
    request_joint_item(hand, 15);
    const auto as_double = [](const Buffer8& b) { return from_buffer<double>(b); };
    upper = from_store<double, 20>(hand, 14, as_double);
    lower = from_store<double, 20>(hand, 15, as_double);
  } catch (const std::exception& e) {
    rethrow_with_word(e, "usb_io");
  }
}

}  // namespace kivo_hand_native
