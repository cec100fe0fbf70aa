#include "telvar/api/urdf_mirror.hpp"

#include <optional>

#include "base/text.hpp"
#include "telvar/api/urdf_edit.hpp"

namespace kivo::telvar::api::mirror {

namespace {

// The two origin forms, matched by hand: each is deterministic (a run of
// white space is always followed by a fixed letter, a quoted value by its
// quote), so a match at a given start is unique and the scan is linear.
//   full:     <origin\s+xyz="([^"]+)"\s+rpy="([^"]+)"\s*/>
//   position: <origin\s+xyz="([^"]+)"\s*/>
struct OriginMatch {
  std::size_t end = 0;
  std::string_view xyz;
  std::string_view rpy;
};

class Cursor {
 public:
  Cursor(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  std::size_t skip_space() {
    const std::size_t from = pos_;
    while (pos_ < text_.size()) {
      const auto c = base::decode_utf8(text_.substr(pos_));
      if (!c || !base::is_unicode_whitespace(c->code_point)) break;
      pos_ += c->length;
    }
    return pos_ - from;
  }

  bool literal(std::string_view s) {
    if (text_.substr(pos_).starts_with(s)) {
      pos_ += s.size();
      return true;
    }
    return false;
  }

  // ([^"]+)" : a non-empty value up to the next double quote.
  std::optional<std::string_view> quoted_rest() {
    const std::size_t close = text_.find('"', pos_);
    if (close == std::string_view::npos || close == pos_) return std::nullopt;
    const std::string_view value = text_.substr(pos_, close - pos_);
    pos_ = close + 1;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_;
};

std::optional<OriginMatch> match_origin(std::string_view text, std::size_t start, bool full) {
  Cursor c(text, start);
  if (!c.literal("<origin") || c.skip_space() == 0 || !c.literal("xyz=\"")) return std::nullopt;
  OriginMatch m;
  const auto xyz = c.quoted_rest();
  if (!xyz) return std::nullopt;
  m.xyz = *xyz;
  if (full) {
    if (c.skip_space() == 0 || !c.literal("rpy=\"")) return std::nullopt;
    const auto rpy = c.quoted_rest();
    if (!rpy) return std::nullopt;
    m.rpy = *rpy;
  }
  c.skip_space();
  if (!c.literal("/>")) return std::nullopt;
  m.end = c.pos();
  return m;
}

std::string mirrored_element(const Triple& xyz, const std::optional<Triple>& rpy) {
  const Triple p{xyz[0], -xyz[1], xyz[2]};
  std::string out = "<origin xyz=\"" + *format_vec3(p) + "\"";
  if (rpy) {
    const Triple r{-(*rpy)[0], (*rpy)[1], -(*rpy)[2]};
    out += " rpy=\"" + *format_vec3(r) + "\"";
  }
  out += " />";
  return out;
}

// One pass of one form over the whole text; the first unreadable origin's
// message is kept while the pass goes on.
std::expected<std::string, std::string> mirror_pass(std::string_view text, bool full) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::optional<std::string> first_error;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t at = text.find("<origin", search);
    if (at == std::string_view::npos) break;
    const auto m = match_origin(text, at, full);
    if (!m) {
      search = at + 1;
      continue;
    }
    const auto xyz = parse_vec3(m->xyz);
    std::optional<std::expected<Triple, std::string>> rpy;
    if (full) rpy = parse_vec3(m->rpy);
    const bool ok = xyz && (!rpy || *rpy);
    if (ok) {
      out.append(text.substr(copied, at - copied));
      out += mirrored_element(*xyz, rpy ? std::optional<Triple>(**rpy) : std::nullopt);
      copied = m->end;
    } else if (!first_error) {
      first_error = !xyz ? xyz.error() : rpy->error();
    }
    search = m->end;
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  out.append(text.substr(copied));
  return out;
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::expected<std::string, std::string> mirror_urdf_y(std::string_view urdf_text) {
  auto full = mirror_pass(urdf_text, true);
  if (!full) return full;
  auto text = mirror_pass(*full, false);
  if (!text) return text;
  replace_first(*text, "<robot name=\"right_hand\">", "<robot name=\"__KIVO_MIRROR_TMP__\">");
  replace_first(*text, "<robot name=\"left_hand\">", "<robot name=\"right_hand\">");
  replace_first(*text, "<robot name=\"__KIVO_MIRROR_TMP__\">", "<robot name=\"left_hand\">");
  return text;
}

}  // namespace kivo::telvar::api::mirror
