#pragma once

// What the router's sources (router.cpp: rules, declarations, data, local
// entities; router_query.cpp: queries; router_face.cpp: faces) share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zenoh/keyexpr.hpp"
#include "zenoh/router.hpp"

namespace kz::routing {

inline constexpr const char* kLog = "zenoh::routing";
// Replies and declarations waiting in a receiver.
inline constexpr std::size_t kRepliesQueue = 256;
// Cached routes per origin; beyond, the cache starts over.
inline constexpr std::size_t kMaxRoutes = 4096;

inline std::uint8_t kind_option(DeclKind k) {
  switch (k) {
    case DeclKind::Subscriber:
      return interest_opt::kSubscribers;
    case DeclKind::Queryable:
      return interest_opt::kQueryables;
    case DeclKind::Token:
      return interest_opt::kTokens;
  }
  return 0;
}

inline bool interest_covers(std::uint8_t options, const std::optional<std::string>& key, const Decl& d) {
  if ((options & kind_option(d.kind)) == 0) return false;
  return !key || keyexpr_intersects(*key, d.key);
}

inline bool is_future(InterestMode m) {
  return m == InterestMode::Future || m == InterestMode::CurrentFuture;
}

}  // namespace kz::routing
