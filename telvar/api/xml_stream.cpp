#include "telvar/api/xml_stream.hpp"

#include <fmt/core.h>

namespace kivo::telvar::api::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_char(char c) {
  return !is_space(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' &&
         c != '?' && c != '!';
}

}  // namespace

std::optional<std::string_view> Tag::attribute(std::string_view attribute_name) const {
  for (const Attribute& a : attributes) {
    if (a.name == attribute_name) return a.raw_value;
  }
  return std::nullopt;
}

std::string Reader::fail(std::string message) {
  failed_ = true;
  return message;
}

std::expected<std::optional<Event>, std::string> Reader::next() {
  if (failed_) return std::unexpected(std::string("reader failed earlier"));
  if (pos_ >= text_.size()) {
    if (!open_.empty()) {
      return std::unexpected(
          fail(fmt::format("unexpected end of input: <{}> is not closed", open_.back())));
    }
    return std::optional<Event>();
  }
  if (text_[pos_] != '<') {
    const std::size_t end = std::min(text_.find('<', pos_), text_.size());
    Event e;
    e.kind = EventKind::Text;
    e.raw = text_.substr(pos_, end - pos_);
    pos_ = end;
    return e;
  }
  auto e = read_markup();
  if (!e) return std::unexpected(std::move(e.error()));
  return std::optional<Event>(std::move(*e));
}

std::expected<Event, std::string> Reader::read_markup() {
  const std::size_t start = pos_;
  const std::string_view rest = text_.substr(pos_);
  auto until = [&](EventKind kind, std::string_view terminator,
                   const char* what) -> std::expected<Event, std::string> {
    const std::size_t end = text_.find(terminator, start + 2);
    if (end == std::string_view::npos) {
      return std::unexpected(fail(fmt::format("unterminated {} at byte {}", what, start)));
    }
    pos_ = end + terminator.size();
    Event e;
    e.kind = kind;
    e.raw = text_.substr(start, pos_ - start);
    return e;
  };
  if (rest.starts_with("<?")) return until(EventKind::ProcessingInstruction, "?>", "declaration");
  if (rest.starts_with("<!--")) return until(EventKind::Comment, "-->", "comment");
  if (rest.starts_with("<![CDATA[")) return until(EventKind::CData, "]]>", "CDATA section");
  if (rest.starts_with("<!")) {
    // A document type declaration may hold an internal subset in brackets.
    int depth = 0;
    for (std::size_t i = start + 2; i < text_.size(); ++i) {
      if (text_[i] == '[') ++depth;
      if (text_[i] == ']') --depth;
      if (text_[i] == '>' && depth <= 0) {
        pos_ = i + 1;
        Event e;
        e.kind = EventKind::Doctype;
        e.raw = text_.substr(start, pos_ - start);
        return e;
      }
    }
    return std::unexpected(fail(fmt::format("unterminated declaration at byte {}", start)));
  }
  return read_tag();
}

std::expected<Event, std::string> Reader::read_tag() {
  const std::size_t start = pos_;
  std::size_t i = start + 1;
  const bool closing = i < text_.size() && text_[i] == '/';
  if (closing) ++i;
  const std::size_t name_start = i;
  while (i < text_.size() && is_name_char(text_[i])) ++i;
  if (i == name_start) {
    return std::unexpected(fail(fmt::format("expected an element name at byte {}", name_start)));
  }
  Event e;
  e.tag.name = text_.substr(name_start, i - name_start);

  auto skip_space = [&] {
    const std::size_t from = i;
    while (i < text_.size() && is_space(text_[i])) ++i;
    return i > from;
  };
  if (closing) {
    skip_space();
    if (i >= text_.size() || text_[i] != '>') {
      return std::unexpected(fail(fmt::format("malformed end tag at byte {}", start)));
    }
    pos_ = i + 1;
    if (open_.empty()) {
      return std::unexpected(
          fail(fmt::format("end tag </{}> at byte {} closes nothing", e.tag.name, start)));
    }
    if (open_.back() != e.tag.name) {
      return std::unexpected(fail(fmt::format("end tag </{}> at byte {} does not match <{}>",
                                              e.tag.name, start, open_.back())));
    }
    open_.pop_back();
    e.kind = EventKind::End;
    e.raw = text_.substr(start, pos_ - start);
    return e;
  }

  for (;;) {
    const bool spaced = skip_space();
    if (i >= text_.size()) break;
    if (text_[i] == '>') {
      pos_ = i + 1;
      e.kind = EventKind::Start;
      open_.push_back(e.tag.name);
      e.raw = text_.substr(start, pos_ - start);
      return e;
    }
    if (text_[i] == '/') {
      if (i + 1 >= text_.size() || text_[i + 1] != '>') break;
      pos_ = i + 2;
      e.kind = EventKind::Empty;
      e.raw = text_.substr(start, pos_ - start);
      return e;
    }
    if (!spaced) break;
    const std::size_t attr_start = i;
    while (i < text_.size() && is_name_char(text_[i])) ++i;
    if (i == attr_start) break;
    Attribute a;
    a.name = text_.substr(attr_start, i - attr_start);
    skip_space();
    if (i >= text_.size() || text_[i] != '=') break;
    ++i;
    skip_space();
    if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) break;
    a.quote = text_[i];
    const std::size_t value_start = ++i;
    const std::size_t value_end = text_.find(a.quote, value_start);
    if (value_end == std::string_view::npos) break;
    a.raw_value = text_.substr(value_start, value_end - value_start);
    i = value_end + 1;
    if (e.tag.attribute(a.name)) {
      return std::unexpected(
          fail(fmt::format("duplicate attribute '{}' in <{}> at byte {}", a.name, e.tag.name,
                           attr_start)));
    }
    e.tag.attributes.push_back(a);
  }
  return std::unexpected(fail(fmt::format("malformed start tag <{}> at byte {}", e.tag.name, start)));
}

std::string write_empty_element(
    std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& attributes) {
  std::string out = "<";
  out += name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    for (char c : value) {
      if (c == '"') {
        out += "&quot;";
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += " />";
  return out;
}

}  // namespace kivo::telvar::api::xml
