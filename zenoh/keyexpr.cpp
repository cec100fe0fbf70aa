#include "zenoh/keyexpr.hpp"

#include <vector>

#include <fmt/core.h>

namespace kz {

namespace {

std::vector<std::string_view> chunks_of(std::string_view ke) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = ke.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(ke.substr(start));
      return out;
    }
    out.push_back(ke.substr(start, slash - start));
    start = slash + 1;
  }
}

bool verbatim(std::string_view c) { return !c.empty() && c.front() == '@'; }

// A chunk as literal characters and `$*` stars.
struct Glob {
  std::vector<int> items;  // a byte, or -1 for `$*`
  explicit Glob(std::string_view c) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] == '$' && i + 1 < c.size() && c[i + 1] == '*') {
        items.push_back(-1);
        ++i;
      } else {
        items.push_back(static_cast<unsigned char>(c[i]));
      }
    }
  }
};

// Memo for the small dynamic programs below: 0 unknown, 1 false, 2 true.
class Memo {
 public:
  Memo(std::size_t n, std::size_t m) : cols_(m + 1), cells_((n + 1) * (m + 1), 0) {}
  unsigned char& at(std::size_t i, std::size_t j) { return cells_[i * cols_ + j]; }

 private:
  std::size_t cols_;
  std::vector<unsigned char> cells_;
};

bool all_stars(const std::vector<int>& g, std::size_t from) {
  for (std::size_t k = from; k < g.size(); ++k) {
    if (g[k] != -1) return false;
  }
  return true;
}

bool glob_intersect(const Glob& a, const Glob& b, std::size_t i, std::size_t j, Memo& memo) {
  auto& cell = memo.at(i, j);
  if (cell != 0) return cell == 2;
  bool r;
  if (i == a.items.size()) {
    r = all_stars(b.items, j);
  } else if (j == b.items.size()) {
    r = all_stars(a.items, i);
  } else if (a.items[i] == -1) {
    r = glob_intersect(a, b, i + 1, j, memo) || glob_intersect(a, b, i, j + 1, memo);
  } else if (b.items[j] == -1) {
    r = glob_intersect(a, b, i, j + 1, memo) || glob_intersect(a, b, i + 1, j, memo);
  } else {
    r = a.items[i] == b.items[j] && glob_intersect(a, b, i + 1, j + 1, memo);
  }
  cell = r ? 2 : 1;
  return r;
}

// Every string of `b` (whose stars are arbitrary runs) is a string of `a`.
bool glob_includes(const Glob& a, const Glob& b, std::size_t i, std::size_t j, Memo& memo) {
  auto& cell = memo.at(i, j);
  if (cell != 0) return cell == 2;
  bool r;
  if (i == a.items.size()) {
    r = j == b.items.size();
  } else if (a.items[i] == -1) {
    r = glob_includes(a, b, i + 1, j, memo) ||
        (j < b.items.size() && glob_includes(a, b, i, j + 1, memo));
  } else {
    r = j < b.items.size() && b.items[j] != -1 && a.items[i] == b.items[j] &&
        glob_includes(a, b, i + 1, j + 1, memo);
  }
  cell = r ? 2 : 1;
  return r;
}

bool chunk_intersects(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (verbatim(a) || verbatim(b)) return false;
  if (a == "*" || b == "*") return true;
  Glob ga(a), gb(b);
  Memo memo(ga.items.size(), gb.items.size());
  return glob_intersect(ga, gb, 0, 0, memo);
}

bool chunk_includes(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (verbatim(a) || verbatim(b)) return false;
  if (a == "*") return true;
  if (b == "*") return false;
  Glob ga(a), gb(b);
  Memo memo(ga.items.size(), gb.items.size());
  return glob_includes(ga, gb, 0, 0, memo);
}

using Chunks = std::vector<std::string_view>;

bool ke_intersect(const Chunks& a, const Chunks& b, std::size_t i, std::size_t j, Memo& memo) {
  auto& cell = memo.at(i, j);
  if (cell != 0) return cell == 2;
  bool r;
  if (i == a.size() && j == b.size()) {
    r = true;
  } else if (i < a.size() && a[i] == "**") {
    // `**` matches nothing more, or swallows one more non-verbatim chunk.
    r = ke_intersect(a, b, i + 1, j, memo) ||
        (j < b.size() && !verbatim(b[j]) && ke_intersect(a, b, i, j + 1, memo));
  } else if (j < b.size() && b[j] == "**") {
    r = ke_intersect(a, b, i, j + 1, memo) ||
        (i < a.size() && !verbatim(a[i]) && ke_intersect(a, b, i + 1, j, memo));
  } else if (i == a.size() || j == b.size()) {
    r = false;
  } else {
    r = chunk_intersects(a[i], b[j]) && ke_intersect(a, b, i + 1, j + 1, memo);
  }
  cell = r ? 2 : 1;
  return r;
}

bool ke_includes(const Chunks& a, const Chunks& b, std::size_t i, std::size_t j, Memo& memo) {
  auto& cell = memo.at(i, j);
  if (cell != 0) return cell == 2;
  bool r;
  if (i == a.size()) {
    r = j == b.size();
  } else if (a[i] == "**") {
    r = ke_includes(a, b, i + 1, j, memo) ||
        (j < b.size() && !verbatim(b[j]) && ke_includes(a, b, i, j + 1, memo));
  } else if (j == b.size() || b[j] == "**") {
    r = false;
  } else {
    r = chunk_includes(a[i], b[j]) && ke_includes(a, b, i + 1, j + 1, memo);
  }
  cell = r ? 2 : 1;
  return r;
}

}  // namespace

Result<void> check_keyexpr(std::string_view ke) {
  auto bad = [&](std::string_view why) {
    return fail(ErrorKind::BadKeyExpr, fmt::format("'{}': {}", ke, why));
  };
  if (ke.empty()) return bad("empty");
  Chunks chunks = chunks_of(ke);
  for (std::size_t n = 0; n < chunks.size(); ++n) {
    std::string_view c = chunks[n];
    if (c.empty()) return bad("empty chunk");
    if (c.find_first_of("#?") != std::string_view::npos) return bad("'#' or '?' in a chunk");
    if (c == "$*") return bad("'$*' as a whole chunk is written '*'");
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] == '$') {
        if (i + 1 >= c.size() || c[i + 1] != '*') return bad("'$' not followed by '*'");
        if (i + 3 < c.size() && c[i + 2] == '$' && c[i + 3] == '*') return bad("'$*$*'");
        ++i;
      } else if (c[i] == '*' && c != "*" && c != "**") {
        return bad("'*' inside a chunk");
      }
    }
    if (n > 0 && chunks[n - 1] == "**" && (c == "**" || c == "*")) {
      return bad(c == "**" ? "'**/**'" : "'**/*' is written '*/**'");
    }
  }
  return {};
}

bool keyexpr_intersects(std::string_view a, std::string_view b) {
  Chunks ca = chunks_of(a), cb = chunks_of(b);
  Memo memo(ca.size(), cb.size());
  return ke_intersect(ca, cb, 0, 0, memo);
}

bool keyexpr_includes(std::string_view a, std::string_view b) {
  Chunks ca = chunks_of(a), cb = chunks_of(b);
  Memo memo(ca.size(), cb.size());
  return ke_includes(ca, cb, 0, 0, memo);
}

Result<KeyExpr> KeyExpr::make(std::string text) {
  KIVO_TRY(check_keyexpr(text));
  return KeyExpr(std::move(text));
}

}  // namespace kz
