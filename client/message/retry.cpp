/*
 * Keeps sent requests in an unordered flat table and decides by a steady clock which to send again
 * and which to give up. A tracked request gets its first deadline at once; next_deadline tells
 * when scan next has work, and scan then renews or drops what is due. Removal moves the last slot
 * into the gap, so indexes and references into the table do not outlive it.
 */
#include "client/message/retry.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace kivo::client {

std::uint64_t RetryPolicy::timeout_for(std::uint32_t n) const {
  switch (kind) {
    case Kind::Fixed: return timeout_ms;
    case Kind::Exponential: {
      // The doubling stops at 1024 times the base. With base_ms 100 and max_ms 5000, n = 3 waits
      // 800 ms and n = 6 would be 6400, so it waits 5000.
      const unsigned shift = n < 10 ? n : 10;
      // Tested before shifting, as an overflowing shift would drop high bits and could give a very
      // short wait.
      if (base_ms > (std::numeric_limits<std::uint64_t>::max() >> shift)) return max_ms;
      const std::uint64_t wait = base_ms << shift;
      return wait < max_ms ? wait : max_ms;
    }
  }
  return timeout_ms;
}

namespace {
MonoClock::time_point after(MonoClock::time_point now, std::uint64_t ms) {
  // Clamp far deadlines instead of overflowing the clock's representation.
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              MonoClock::duration::max()).count() / 4;
  // Compared while still unsigned: a huge ms cast to signed first would turn negative and put the
  // deadline in the past.
  const auto clamped = ms > static_cast<std::uint64_t>(kMaxMs) ? kMaxMs
                                                               : static_cast<std::int64_t>(ms);
  return now + std::chrono::milliseconds(clamped);
}
}  // namespace

void RetryTracker::track(const core::frame::PacketHeader& header,
                         std::span<const std::uint8_t> payload, MonoClock::time_point now) {
  const RetryKey key{header.session_id, header.seq};
  RetryEntry* e = nullptr;
  for (auto& slot : entries_) {
    if (slot.key == key) e = &slot.entry;
  }
  // Only an unknown key adds a slot, which keeps keys unique, so remove can stop at its first
  // match.
  if (e == nullptr) e = &entries_.emplace_back(Slot{key, {}}).entry;
  e->payload.assign(payload);
  e->first_sent_at = now;
  e->deadline = after(now, policy_.timeout_for(0));
  e->header = header;
  e->retry_count = 0;
}

MonoClock::time_point RetryTracker::next_deadline() const {
  auto next = MonoClock::time_point::max();
  for (const auto& slot : entries_) next = std::min(next, slot.entry.deadline);
  return next;
}

bool RetryTracker::remove(RetryKey key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) {
      erase_at(i);
      return true;
    }
  }
  return false;
}

bool RetryTracker::remove_seq(std::uint32_t seq) {
  bool any = false;
  for (std::size_t i = 0; i < entries_.size();) {
    if (entries_[i].key.second == seq) {
      // The index stays put, since the slot moved in from the end has not been looked at yet.
      erase_at(i);
      any = true;
    } else {
      ++i;
    }
  }
  return any;
}

void RetryTracker::erase_at(std::size_t i) {
  // The last slot is only popped, which avoids moving it onto itself.
  if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
  entries_.pop_back();
}

void RetryTracker::scan(MonoClock::time_point now, std::vector<Retransmit>& retransmits,
                        std::vector<Expired>& expired) {
  for (std::size_t i = 0; i < entries_.size();) {
    RetryEntry& e = entries_[i].entry;
    if (now < e.deadline) {
      ++i;
      continue;
    }
    // With max_retries_ 2, the first two missed deadlines resend and the third expires the
    // request; with 0 the first one does.
    if (e.retry_count < max_retries_) {
      ++e.retry_count;
      // Counted from now, not from the old deadline, so a late scan does not cause a burst of
      // resends.
      e.deadline = after(now, policy_.timeout_for(e.retry_count));
      // The flag goes on a copy; the stored header stays as it was tracked.
      core::frame::PacketHeader marked = e.header;
      marked.flags = static_cast<std::uint8_t>(marked.flags | core::frame::kFlagRetransmission);
      // Assigned in place: a slot reused from an earlier scan keeps its storage.
      Retransmit& r = retransmits.emplace_back();
      r.key = entries_[i].key;
      r.header = marked;
      r.payload = e.payload;
      r.retry_count = e.retry_count;
      ++i;
    } else {
      // Must come before the erase, which leaves e referring to another entry or to none.
      expired.push_back({entries_[i].key, now - e.first_sent_at});
      erase_at(i);
    }
  }
}

}  // namespace kivo::client
