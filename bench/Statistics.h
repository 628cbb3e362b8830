// Figures over several runs of one case: NaN when no run gave one.
#pragma once

#include <vector>

namespace korrin::bench {

double Median(std::vector<double> values);
// max - min
double Spread(const std::vector<double>& values);

}  // namespace korrin::bench
