#include "retargeting/yaml_tree.hpp"

#include <exception>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <fmt/core.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace kivo::retargeting::yaml {
namespace {

bool is_null_text(const std::string& v) {
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

class Builder final : public YAML::EventHandler {
 public:
  Tree tree;
  std::optional<std::size_t> root;
  std::string error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    finish(add(Node::Kind::Null, mark), anchor);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // Anchors are registered when their node is complete, so an alias can
    // never refer to one of its own ancestors.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      if (error.empty()) error = "alias refers to an unfinished or unknown anchor";
      return;
    }
    attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const bool plain = tag == "?";
    if (plain && is_null_text(value)) {
      finish(add(Node::Kind::Null, mark), anchor);
      return;
    }
    std::size_t i = add(Node::Kind::Scalar, mark);
    tree.nodes[i].value = value;
    tree.nodes[i].plain = plain;
    finish(i, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(add(Node::Kind::Sequence, mark), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(Node::Kind::Mapping, mark), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    std::size_t node;
    YAML::anchor_t anchor;
  };

  std::size_t add(Node::Kind kind, const YAML::Mark& mark) {
    Node n;
    n.kind = kind;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    tree.nodes.push_back(std::move(n));
    return tree.nodes.size() - 1;
  }
  void attach(std::size_t i) {
    if (open_.empty()) {
      if (!root) root = i;
    } else {
      tree.nodes[open_.back().node].children.push_back(i);
    }
  }
  void finish(std::size_t i, YAML::anchor_t anchor) {
    attach(i);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = i;
  }
  void open(std::size_t i, YAML::anchor_t anchor) {
    attach(i);
    open_.push_back({i, anchor});
  }
  void close() {
    if (open_.empty()) return;
    Open o = open_.back();
    open_.pop_back();
    if (o.anchor != YAML::NullAnchor) anchors_[o.anchor] = o.node;
  }

  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
};

}  // namespace

std::string position(const Node& node) {
  return fmt::format(" at line {}, column {}", node.line, node.column);
}

std::expected<Tree, std::string> parse(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder;
    if (!parser.HandleNextDocument(builder) || !builder.root) {
      return std::unexpected(std::string("empty document"));
    }
    if (!builder.error.empty()) return std::unexpected(builder.error);
    Builder rest;
    if (parser.HandleNextDocument(rest)) {
      return std::unexpected(std::string("more than one document"));
    }
    builder.tree.root = *builder.root;
    return std::move(builder.tree);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return std::unexpected(e.msg);
    return std::unexpected(
        fmt::format("{} at line {}, column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kivo::retargeting::yaml
