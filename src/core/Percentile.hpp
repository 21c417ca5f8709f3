#pragma once
// The figures the load tools and benches print: the sample at rank p·(n−1), rounded to the
// nearest; 0 without samples.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace valskarn::core {

inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

}  // namespace valskarn::core
