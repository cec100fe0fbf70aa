#include "python/seams/sdk_start.hpp"

#include "sdk/log/sdk_logger.hpp"

namespace kivo::python {

std::optional<std::string> set_log_level_word(std::string_view word) {
  return sdk::log::set_log_level(word);
}

void start_sdk_logging() { sdk::log::init_sdk_logging(); }

}  // namespace kivo::python
