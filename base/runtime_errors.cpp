// The display texts of the runtime's and its tasks' errors, one switch each.
#include <string>

#include "base/runtime.hpp"
#include "base/task.hpp"

namespace kivo::base {

std::string join_error_text(JoinError error) {
  switch (error) {
    case JoinError::Timeout:
      return "task join timed out";
  }
  return {};
}

std::string block_on_error_text(BlockOnError error) {
  switch (error) {
    case BlockOnError::CurrentThreadRuntime:
      return "cannot block on a current-thread runtime's thread";
    case BlockOnError::Aborted:
      return "task aborted";
    case BlockOnError::Failed:
      return "task failed";
    case BlockOnError::Inherited:
      return "the runtime's threads are in the process this one was forked from";
  }
  return {};
}

}  // namespace kivo::base
