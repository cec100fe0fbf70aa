// Calibration diagnostics as the device reports them: the JSON text of a
// feedback record's `diag_metrics_json`. Every number kept is finite, and
// the hints are exactly those of the metrics whose error exceeds 0.0001.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz/support.hpp"
#include "sdk/families/glove/calibrate/metrics.hpp"

namespace ex = kivo::sdk::executor;
namespace calibrate = kivo::sdk::families::glove::calibrate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = ex::ExecuteFeedback("calibrate").with_text(
      "diag_metrics_json", std::string(reinterpret_cast<const char*>(data), size));
  auto read = calibrate::feedback_metrics(record);
  if (!read) return 0;
  std::size_t hinted = 0;
  for (const auto& m : read->metrics) {
    for (const auto& x : {m.value, m.min, m.max, m.error}) FUZZ_CHECK(!x || std::isfinite(*x));
    if (m.error && *m.error > 0.0001 && m.hint && !m.hint->empty()) ++hinted;
  }
  FUZZ_CHECK(read->hints.size() == hinted);
  return 0;
}
