/*
 * Writes a string as quoted JSON in one pass, copying each stretch that needs no escape in bulk
 * and breaking it only where an escape goes in.
 */
#include "core/payload/json_writer.hpp"

namespace kivo::core::payload {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case 0x08: esc = "\\b"; break;
      case 0x09: esc = "\\t"; break;
      case 0x0A: esc = "\\n"; break;
      case 0x0C: esc = "\\f"; break;
      case 0x0D: esc = "\\r"; break;
      default: break;
    }
    // Bytes from 0x80 up also pass here, so UTF-8 sequences are copied unchanged and unchecked.
    if (esc == nullptr && c >= 0x20) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace kivo::core::payload
