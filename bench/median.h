// The median the benchmark programs print: the middle of the sorted rounds
// (the upper one of an even count), 0 for none.
#pragma once
#include <algorithm>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
