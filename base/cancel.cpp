#include "base/cancel.hpp"

#include <algorithm>

namespace kivo::base {

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child() const {
  CancellationToken out;
  out.node_->parent = node_;
  std::lock_guard lock(node_->mutex);
  if (node_->cancelled) {
    out.node_->cancelled = true;
    return out;
  }
  auto& kids = node_->children;
  // Drop children that are gone so a long-lived parent does not grow.
  if (kids.size() >= 16 && kids.size() == kids.capacity()) {
    std::erase_if(kids, [](const std::weak_ptr<Node>& w) { return w.expired(); });
  }
  kids.push_back(out.node_);
  return out;
}

void CancellationToken::cancel() const { cancel_node(node_); }

void CancellationToken::cancel_node(const std::shared_ptr<Node>& node) {
  std::vector<std::weak_ptr<Node>> children;
  {
    std::lock_guard lock(node->mutex);
    if (node->cancelled) return;
    node->cancelled = true;
    node->waiters.wake_all();
    children.swap(node->children);
  }
  for (auto& weak : children) {
    if (auto kid = weak.lock()) cancel_node(kid);
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(node_->mutex);
  return node_->cancelled;
}

}  // namespace kivo::base
