#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// A small streaming XML tokenizer for editing documents in place: every
/// event carries its exact source bytes, so a pass that writes untouched
/// events back reproduces the input byte for byte. Entities are left as
/// written; end tags are checked against their start tags.
namespace kivo::telvar::api::xml {

/// One attribute as written: `raw_value` is the text between the quotes,
/// entities not expanded.
struct Attribute {
  std::string_view name;
  std::string_view raw_value;
  char quote = '"';
};

/// The name and attributes of a start or empty element.
struct Tag {
  std::string_view name;
  std::vector<Attribute> attributes;

  /// Raw value of the first attribute of that name.
  std::optional<std::string_view> attribute(std::string_view attribute_name) const;
};

enum class EventKind {
  /// `<?...?>`, the XML declaration included.
  ProcessingInstruction,
  Comment,
  CData,
  Doctype,
  /// Character data between markup, whitespace included.
  Text,
  Start,
  Empty,
  End,
};

struct Event {
  EventKind kind = EventKind::Text;
  /// The event's bytes in the source.
  std::string_view raw;
  /// Start and Empty: the element; End: only the name.
  Tag tag;
};

/// Reads events from a text it borrows for its lifetime. Errors are texts
/// naming the byte offset; after an error the reader stays failed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  /// The next event, nothing at the end of a well-formed document.
  [[nodiscard]] std::expected<std::optional<Event>, std::string> next();

 private:
  std::expected<Event, std::string> read_markup();
  std::expected<Event, std::string> read_tag();
  std::string fail(std::string message);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  bool failed_ = false;
};

/// An empty element in our own form: `<name a="v" b="w" />`. Values are
/// written as given; a double quote inside becomes `&quot;`.
std::string write_empty_element(std::string_view name,
                                const std::vector<std::pair<std::string_view, std::string>>& attributes);

}  // namespace kivo::telvar::api::xml
