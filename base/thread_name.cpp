/*
 * Cuts names before pthread sees them, because pthread_setname_np refuses a longer one with ERANGE
 * and keeps the old name.
 */
#include "base/thread_name.hpp"

#include <pthread.h>

namespace kivo::base {

std::string cut_thread_name(std::string_view name) {
  return std::string(name.substr(0, 15));
}

void set_current_thread_name(std::string_view name) {
  auto cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  // Fifteen bytes plus the terminating NUL.
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace kivo::base
