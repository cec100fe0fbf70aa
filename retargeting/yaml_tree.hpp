#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

/// A YAML document read through the parser's event interface into a flat
/// node table. Unlike the parser's own node API this keeps repeated mapping
/// keys, so readers can refuse them.
namespace kivo::retargeting::yaml {

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  /// Scalar text.
  std::string value;
  /// True for an unquoted scalar without an explicit tag.
  bool plain = false;
  /// 1-based position of the node in the document.
  int line = 0;
  int column = 0;
  /// Sequence items, or mapping keys and values alternating.
  std::vector<std::size_t> children;
};

/// A parsed YAML document: its nodes by index, `root` the top one. A plain
/// value; any thread.
struct Tree {
  std::vector<Node> nodes;
  std::size_t root = 0;

  const Node& at(std::size_t i) const { return nodes[i]; }
};

/// Parses one document. The error is a readable message; no parser
/// exception leaves this function.
[[nodiscard]] std::expected<Tree, std::string> parse(std::string_view text);

/// " at line L, column C" for a node.
std::string position(const Node& node);

}  // namespace kivo::retargeting::yaml
