/*
 * Carries frames over an exclusively opened serial port, using direct non-blocking reads and
 * writes and waiting on asio only when the port is not ready. Sending loops until the whole frame
 * is written and drained. Receiving first hands out a frame already buffered in the cutter, then
 * reads, feeds the cutter and tries again until a frame is complete or the deadline passes. The
 * cutter outlives a single receive, so a partial frame is finished by a later one.
 */
#include "client/transport/usb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "client/transport/io_error.hpp"
#include "core/frame/errors.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kTarget = "kivo_client::transport::usb";
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// The far end is gone: a pty whose master closed, a device unplugged.
bool hung_up(int fd) {
  // poll reports hang-up and error conditions without being asked for them; the zero timeout makes
  // this a check, not a wait. Pending data alone (POLLIN) does not count as hung up.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
constexpr auto kReceiveTimeout = std::chrono::milliseconds(100);

std::error_code last_error() { return {errno, std::generic_category()}; }

/// The USB serial number the system lists for the port, if any. Only the
/// port's own name is used to look it up.
std::optional<std::string> usb_serial_number(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolves symlinks first, so a stable alias for the port ends up as the kernel's tty name that
  // sysfs uses.
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto name = real.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dev = fs::canonical(fs::path("/sys/class/tty") / name / "device", ec);
  if (ec) return std::nullopt;
  // The tty's device is a USB interface; its parent holds the serial.
  for (auto dir = dev; dir.has_parent_path() && dir != dir.root_path(); dir = dir.parent_path()) {
    // Both files are required, so a directory with some other "serial" entry is passed over and
    // the walk goes on upwards.
    if (fs::exists(dir / "serial", ec) && fs::exists(dir / "idVendor", ec)) {
      std::ifstream in(dir / "serial");
      std::string sn;
      if (std::getline(in, sn)) return sn;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string debug_form(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

std::expected<std::unique_ptr<UsbTransport>, TransportError> UsbTransport::connect(
    asio::any_io_executor executor, const std::string& path) {
  KIVO_DEBUG(kTarget, "Opening USB port: {} (baud: {})", path, kBaud);
  auto fd = open_serial_exclusive(path);
  if (!fd) {
    KIVO_ERROR(kTarget, "Failed to open serial port {}: {}", path, fd.error().message());
    return std::unexpected(transport::io_error_text(fd.error()));
  }
  // From here the descriptor belongs to port, which closes it when destroyed.
  asio::posix::stream_descriptor port(executor, *fd);
  // A missing serial number does not fail the connect; it only leaves the field absent.
  auto sn = usb_serial_number(path);
  KIVO_INFO(kTarget, "USB port opened: {} (SN: {})", path, debug_form(sn));
  LinkInfo info;
  info.address = path;
  info.serial_number = std::move(sn);
  info.transport_type = TransportType::Usb;
  return std::unique_ptr<UsbTransport>(new UsbTransport(std::move(port), std::move(info)));
}

asio::awaitable<std::expected<void, TransportError>> UsbTransport::send(
    std::span<const std::uint8_t> frame) {
  KIVO_TRACE(kTarget, "USB send: {} bytes", frame.size());
  std::size_t done = 0;
  while (done < frame.size()) {
    // A write may take only part: if 600 of 1500 bytes go out, the next pass starts at offset 600
    // with 900 left.
    auto n = ::write(port_.native_handle(), frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return std::unexpected(TransportError::io("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      auto [ec] = co_await port_.async_wait(asio::posix::stream_descriptor::wait_write, kAwait);
      if (ec) co_return std::unexpected(transport::io_error_text(ec));
      continue;
    }
    co_return std::unexpected(transport::io_error_text(last_error()));
  }
  // tcdrain returns once the output has been transmitted, and holds the calling thread meanwhile:
  // at ten bits per byte, 1500 bytes take about 130 ms.
  while (::tcdrain(port_.native_handle()) != 0) {
    if (errno != EINTR) co_return std::unexpected(transport::io_error_text(last_error()));
  }
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::size_t, TransportError>> UsbTransport::receive(
    std::span<std::uint8_t> buffer) {
  // The frame has already left the cutter, so bytes beyond a smaller buffer are dropped; a
  // 1500-byte buffer fits the largest cut.
  auto deliver = [&](const std::vector<std::uint8_t>& frame) {
    std::size_t n = std::min(buffer.size(), frame.size());
    std::copy_n(frame.begin(), n, buffer.begin());
    return n;
  };
  // One read can bring several frames, so leftovers are served before the port is touched.
  if (auto frame = cutter_.extract()) co_return deliver(*frame);

  using namespace asio::experimental::awaitable_operators;
  // Fixed once per call, so bytes trickling in without completing a frame cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kReceiveTimeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::size_t{0};
    auto n = ::read(port_.native_handle(), read_buf_.data(), read_buf_.size());
    if (n < 0 && errno == EINTR) continue;
    // With VMIN and VTIME 0 an idle port reads 0 bytes rather than EAGAIN;
    // so does a port whose far end hung up, which only poll tells apart.
    if (n == 0 || (n < 0 && errno == EAGAIN)) {
      // Checked only after a read found nothing, so data queued before the hang-up is still read
      // first.
      if (n == 0 && hung_up(port_.native_handle())) {
        const auto closed = TransportError::connection_closed();
        KIVO_WARN(kTarget, "USB recv error: {}", closed);
        co_return std::unexpected(closed);
      }
      asio::steady_timer timer(port_.get_executor(), deadline);
      // The first wait to finish cancels the other; index 1 means the timer won.
      auto woke = co_await (port_.async_wait(asio::posix::stream_descriptor::wait_read, kAwait) ||
                            timer.async_wait(kAwait));
      if (woke.index() == 1) co_return std::size_t{0};
      auto [ec] = std::get<0>(woke);
      if (ec) {
        KIVO_WARN(kTarget, "USB recv error: {}", ec.message());
        co_return std::unexpected(transport::io_error_text(ec));
      }
      continue;
    }
    if (n < 0) {
      auto ec = last_error();
      KIVO_WARN(kTarget, "USB recv error: {}", ec.message());
      co_return std::unexpected(transport::io_error_text(ec));
    }
    KIVO_TRACE(kTarget, "USB raw recv: {} bytes", n);
    // Nothing suspends between the read and this push, so cancellation cannot fall between them
    // and lose bytes.
    cutter_.push(std::span(read_buf_.data(), static_cast<std::size_t>(n)));
    // If the frame is still incomplete, the loop reads on: 1000 bytes of a 1500-byte frame stay in
    // the cutter until the other 500 arrive.
    if (auto frame = cutter_.extract()) co_return deliver(*frame);
  }
}

// There is nothing to flush, because send drains its own output.
asio::awaitable<std::expected<void, TransportError>> UsbTransport::close() {
  co_return std::expected<void, TransportError>{};
}

}  // namespace kivo::client
