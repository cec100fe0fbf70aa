/*
 * Opens a serial port for raw binary traffic and recovers whole frames from the bytes it delivers.
 * Received bytes go into one bounded buffer, where extraction looks for a magic byte, a valid
 * header, an acceptable length and a passing check, in that order, before it removes a frame.
 * Whatever is still incomplete stays buffered, so one push can yield no frame or several.
 */
#include "client/transport/serial.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/log.hpp"
#include "core/frame/errors.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {
namespace {

// The serial link's log target, as the transport's.
constexpr std::string_view kTarget = "kivo_client::transport::usb";
constexpr std::uint8_t kMagic = 0x4B;
constexpr std::size_t kHeaderLen = 18;
constexpr std::size_t kMaxPayload = 1480;
constexpr std::size_t kFrameOverhead = 20;
// The largest cut is kMaxPayload + kFrameOverhead, 1480 + 20 = 1500 bytes, so the three change
// together.
constexpr std::size_t kMaxFrame = 1500;

// Must run directly after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

/// Raw 8N1 at the fixed speed, no flow control, DTR untouched.
std::error_code configure(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return last_error();
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_iflag |= IGNPAR;
  // With both at zero a read returns at once, giving 0 bytes on an idle port;
  // UsbTransport::receive is built on that.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return last_error();
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return last_error();
  return {};
}

}  // namespace

void FrameCutter::push(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  if (buf_.size() + n > kLimit) {
    KIVO_WARN(kTarget, "Frame parser buffer overflow, discarding old data. buffer={}, new={}",
              buf_.size(), n);
    // Room left for old bytes: with 65000 buffered and 1500 arriving, keep is 64036, so the oldest
    // 964 go.
    std::size_t keep = n <= kLimit ? kLimit - n : 0;
    if (buf_.size() > keep) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(buf_.size() - keep));
    }
    if (n > kLimit) {
      buf_.clear();
      bytes = bytes.subspan(n - kLimit);
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> FrameCutter::extract() {
  for (;;) {
    auto it = std::find(buf_.begin(), buf_.end(), kMagic);
    if (it == buf_.end()) return std::nullopt;
    if (it != buf_.begin()) {
      KIVO_TRACE(kTarget, "Discarding {} bytes before magic", it - buf_.begin());
      buf_.erase(buf_.begin(), it);
    }
    if (buf_.size() < kHeaderLen) return std::nullopt;
    auto header = core::frame::PacketHeader::decode(std::span(buf_.data(), kHeaderLen));
    if (!header) {
      KIVO_TRACE(kTarget, "Invalid header at position 0: {}, skipping",
                 core::frame::variant_name(header.error()));
      // Only the magic byte goes, since a real frame may start inside the bytes just misread as a
      // header.
      buf_.erase(buf_.begin());
      continue;
    }
    std::size_t total = std::size_t{header->payload_len} + kFrameOverhead;
    // Refused before the wait below: a false header announcing 60000 bytes would otherwise stall
    // extraction until 60020 had arrived.
    if (header->payload_len > kMaxPayload) {
      KIVO_WARN(kTarget, "Frame too large: {} bytes (max={}), skipping", total, kMaxFrame);
      buf_.erase(buf_.begin());
      continue;
    }
    if (buf_.size() < total) {
      KIVO_TRACE(kTarget, "Waiting for more data: have={}, need={}", buf_.size(), total);
      return std::nullopt;
    }
    // Noise that looks like a header would otherwise swallow the good frames
    // inside its announced length: a cut that fails its CRC was no frame,
    // so resume the search one byte further on.
    if (auto checked = core::frame::Frame::check(std::span(buf_.data(), total)); !checked) {
      KIVO_DEBUG(kTarget, "Frame failed its check at position 0: {}, skipping",
                 core::frame::variant_name(checked.error()));
      buf_.erase(buf_.begin());
      continue;
    }
    std::vector<std::uint8_t> frame(buf_.begin(),
                                    buf_.begin() + static_cast<std::ptrdiff_t>(total));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
    KIVO_TRACE(kTarget, "Extracted frame: msg_type=0x{:02X}, payload_len={}, total={}",
               header->msg_type, header->payload_len, total);
    return frame;
  }
}

std::expected<int, std::error_code> open_serial_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code ec;
  // Both locks come before configure, so a port locked elsewhere keeps its settings. LOCK_NB makes
  // a held lock fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ec = last_error();
  } else if (::ioctl(fd, TIOCEXCL) != 0) {
    ec = last_error();
  } else {
    ec = configure(fd);
  }
  // The error was saved before this close, which may change errno; closing also gives up the
  // flock.
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return fd;
}

}  // namespace kivo::client
