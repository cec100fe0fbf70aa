#include "telvar/stderr_line.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace kivo::telvar {

void write_stderr_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kivo::telvar
