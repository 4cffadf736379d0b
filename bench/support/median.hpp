#pragma once

// The middle of a benchmark's rounds, which one disturbed round does not move.

#include <algorithm>
#include <vector>

namespace wren::bench {

// The median of `values`; 0 when there are none.
[[nodiscard]] inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace wren::bench
