#pragma once

#include <string>
#include <string_view>

namespace kivo::base {

/// Names the calling thread; Linux keeps at most 15 bytes, so longer names
/// are cut (never refused).
void set_current_thread_name(std::string_view name);
/// The calling thread's name as the kernel holds it.
std::string current_thread_name();
/// `name` cut to the 15 bytes Linux allows.
std::string cut_thread_name(std::string_view name);

}  // namespace kivo::base
