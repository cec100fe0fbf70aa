/*
 * Holds one process-wide lease value in an atomic, so threads share it without a lock.
 */
#include "client/presence/zenoh_lease.hpp"

#include <atomic>

namespace kivo::client {
namespace {
std::atomic<std::uint64_t> g_lease_ms{3000};
}

std::uint64_t zenoh_lease_ms() { return g_lease_ms.load(); }
void set_zenoh_lease_ms(std::uint64_t ms) { g_lease_ms.store(ms); }

}  // namespace kivo::client
