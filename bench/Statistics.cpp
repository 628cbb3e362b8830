/*
 * Reduces repeated runs to a median and a spread; Median takes its values by copy because it sorts
 * them, {4, 1, 3, 2} giving 2.5.
 */
#include "Statistics.h"

#include <algorithm>
#include <cmath>

namespace korrin::bench {

double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Spread(const std::vector<double>& v) {
    if (v.empty()) return NAN;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

}  // namespace korrin::bench
