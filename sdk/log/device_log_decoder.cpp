#include "sdk/log/device_log_decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/core.h>
#include <gelf.h>
#include <libelf.h>
#include <nlohmann/json.hpp>

#include "sdk/log/defmt_frame.hpp"

namespace kivo::sdk::log {

namespace {

constexpr std::size_t kHeaderBytes = 10;

DecoderError content_error(defmt::Reason reason) {
  DecoderError e{DecoderError::Kind::FrameContent, {}, {}};
  switch (reason) {
    case defmt::Reason::Eof:
      e.detail = "unexpected end of data";
      break;
    case defmt::Reason::Malformed:
      e.detail = "malformed frame";
      break;
  }
  return e;
}

}  // namespace

std::string DecoderError::message() const {
  switch (kind) {
    case Kind::Read:
      return fmt::format("failed to read ELF file {}: {}", path, detail);
    case Kind::Parse:
      return fmt::format("failed to parse ELF: {}", detail);
    case Kind::NoTable:
      return "the ELF file contains no defmt log data";
    case Kind::FrameEncoding:
      return "rzcobs decode error";
    case Kind::FrameContent:
      return fmt::format("defmt decode error: {}", detail);
    case Kind::Lock:
      return "device log decoder lock poisoned";
  }
  return {};
}

std::optional<LogFrame> parse_log_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderBytes) return std::nullopt;
  LogFrame out;
  for (int k = 7; k >= 0; --k) out.timestamp = (out.timestamp << 8) | frame[static_cast<std::size_t>(k)];
  std::size_t length = static_cast<std::size_t>(frame[8]) | (static_cast<std::size_t>(frame[9]) << 8);
  if (frame.size() < kHeaderBytes + length) return std::nullopt;
  out.data = frame.subspan(kHeaderBytes, length);
  return out;
}

std::vector<std::uint8_t> log_record(const LogFrame& frame) {
  // timestamp (8) + data length (2) + data (N)
  std::vector<std::uint8_t> record(8 + 2 + frame.data.size());
  for (std::size_t k = 0; k < 8; ++k) {
    record[k] = static_cast<std::uint8_t>(frame.timestamp >> (8 * k));
  }
  record[8] = static_cast<std::uint8_t>(frame.data.size());
  record[9] = static_cast<std::uint8_t>(frame.data.size() >> 8);
  std::copy(frame.data.begin(), frame.data.end(), record.begin() + 10);
  return record;
}

std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 2);
  std::size_t i = data.size();
  auto literal = [&]() -> bool {
    if (i == 0) return false;
    out.push_back(data[--i]);
    return true;
  };
  while (i > 0) {
    std::uint8_t code = data[--i];
    if (code == 0x00) return std::nullopt;
    if (code <= 0x7F) {
      for (int bit = 6; bit >= 0; --bit) {
        if (code & (1u << bit)) {
          out.push_back(0);
        } else if (!literal()) {
          return std::nullopt;
        }
      }
    } else if (code < 0xFF) {
      out.push_back(0);
      for (int k = 0; k < (code & 0x7F) + 7; ++k) {
        if (!literal()) return std::nullopt;
      }
    } else {
      for (int k = 0; k < 134; ++k) {
        if (!literal()) return std::nullopt;
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<DeviceLogDecoder, DecoderError> DeviceLogDecoder::from_elf_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (in) {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!in.good() && !in.eof()) {
    int err = errno;
    return std::unexpected(DecoderError{DecoderError::Kind::Read, path.string(),
                                        std::system_category().message(err ? err : EIO)});
  }
  return from_elf_bytes(std::move(bytes));
}

namespace {

struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf) elf_end(elf);
  }
};

DecoderError parse_error(std::string detail) {
  return DecoderError{DecoderError::Kind::Parse, {}, std::move(detail)};
}

DecoderError libelf_error() { return parse_error(elf_errmsg(-1)); }

}  // namespace

std::expected<DeviceLogDecoder, DecoderError> DeviceLogDecoder::from_elf_bytes(
    std::vector<std::uint8_t> bytes) {
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error());
  if (bytes.empty()) return std::unexpected(parse_error("empty file"));
  ElfHandle h;
  h.elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (!h.elf) return std::unexpected(libelf_error());
  if (elf_kind(h.elf) != ELF_K_ELF) return std::unexpected(parse_error("not an ELF file"));
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(h.elf, &shstrndx) != 0) return std::unexpected(libelf_error());

  std::size_t defmt_index = 0;
  Elf_Scn* symtab = nullptr;
  GElf_Shdr symtab_hdr{};
  for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn; scn = elf_nextscn(h.elf, scn)) {
    GElf_Shdr hdr;
    if (!gelf_getshdr(scn, &hdr)) return std::unexpected(libelf_error());
    const char* name = elf_strptr(h.elf, shstrndx, hdr.sh_name);
    if (name && std::strcmp(name, ".defmt") == 0) defmt_index = elf_ndxscn(scn);
    if (hdr.sh_type == SHT_SYMTAB) {
      symtab = scn;
      symtab_hdr = hdr;
    }
  }
  DeviceLogDecoder decoder;
  if (defmt_index == 0 || !symtab) {
    return std::unexpected(DecoderError{DecoderError::Kind::NoTable, {}, {}});
  }
  Elf_Data* data = elf_getdata(symtab, nullptr);
  if (!data) return std::unexpected(libelf_error());
  std::size_t count = symtab_hdr.sh_entsize ? symtab_hdr.sh_size / symtab_hdr.sh_entsize : 0;
  for (std::size_t k = 0; k < count; ++k) {
    GElf_Sym sym;
    if (!gelf_getsym(data, static_cast<int>(k), &sym)) break;
    const char* raw = elf_strptr(h.elf, symtab_hdr.sh_link, sym.st_name);
    if (!raw) continue;
    std::string_view name(raw);
    if (name.starts_with("_defmt_version_ = ")) {
      auto version = name.substr(18);
      if (version != "4") {
        return std::unexpected(parse_error(fmt::format("unsupported defmt version {}", version)));
      }
      continue;
    }
    if (name.starts_with("_defmt_encoding_ = ")) {
      auto encoding = name.substr(19);
      if (encoding != "rzcobs") {
        return std::unexpected(
            parse_error(fmt::format("unsupported defmt encoding {}", encoding)));
      }
      continue;
    }
    if (sym.st_shndx != defmt_index) continue;
    auto json = nlohmann::json::parse(name, nullptr, false);
    if (json.is_discarded() || !json.is_object()) continue;
    auto tag = json.find("tag");
    auto text = json.find("data");
    if (tag == json.end() || text == json.end() || !tag->is_string() || !text->is_string()) {
      continue;
    }
    std::string tag_text = tag->get<std::string>();
    if (!tag_text.starts_with("defmt_")) continue;
    if (tag_text == "defmt_timestamp") {
      decoder.timestamp_format_ = text->get<std::string>();
      continue;
    }
    if (sym.st_value > 0xFFFF) {
      return std::unexpected(parse_error("defmt symbol index out of range"));
    }
    decoder.entries_[static_cast<std::uint16_t>(sym.st_value)] =
        Entry{std::move(tag_text), text->get<std::string>()};
  }
  if (decoder.entries_.empty()) {
    return std::unexpected(DecoderError{DecoderError::Kind::NoTable, {}, {}});
  }
  return decoder;
}

std::expected<DecodedFrame, DecoderError> DeviceLogDecoder::decode(
    std::span<const std::uint8_t> data) const {
  auto raw = rzcobs_decode(data);
  if (!raw) return std::unexpected(DecoderError{DecoderError::Kind::FrameEncoding, {}, {}});
  auto frame = defmt::read_frame(*this, *raw);
  if (!frame) return std::unexpected(content_error(frame.error()));
  return std::move(*frame);
}

}  // namespace kivo::sdk::log
