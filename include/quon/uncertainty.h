// The statistics of a Monte Carlo sample of cases: percentiles by order statistics with their
// distribution-free intervals, and the rank correlations that say which inputs matter most.
//
//   std::vector<double> x = ...;                // one metric over the done cases
//   std::sort(x.begin(), x.end());
//   quon::PercentileEstimate p95 = quon::estimate_percentile(x, 95);
//   // p95.value, and p95.low .. p95.high holds the 95th percentile with 95 % confidence
#pragma once

#include <vector>

namespace quon {

// The percent-th percentile (0 to 100) of ascending values by linear interpolation between the
// order statistics: h = (n - 1) percent / 100, x[floor h] + (h - floor h) (x[floor h + 1] -
// x[floor h]) with x counted from 0 (Hyndman and Fan's definition 7, numpy's default). NaN for
// no values.
double percentile_of_sorted(const std::vector<double>& sorted, double percent);

// A percentile with its Monte Carlo interval: the order statistics x_(l) and x_(u) (counted
// from 1) that hold the population's percentile with at least the confidence, from the
// binomial distribution of the number of values below it, B ~ Binomial(n, percent / 100):
// l is the largest rank with P(B <= l - 1) <= (1 - confidence) / 2 and u the smallest with
// P(B <= u - 1) >= (1 + confidence) / 2, so that P(x_(l) <= percentile <= x_(u)) =
// P(l <= B <= u - 1) >= confidence. Where no rank meets the condition (too few values for
// that tail) the bound is NaN and its rank 0 (low) or n + 1 (high).
struct PercentileEstimate {
    double percent = 0;
    double value = 0;
    double low = 0, high = 0;
    int low_rank = 0, high_rank = 0;
    double coverage = 0; // P(l <= B <= u - 1) of the ranks found
};
PercentileEstimate estimate_percentile(const std::vector<double>& sorted, double percent,
                                       double confidence = 0.95);

// The ranks of the values from 1, ties given the mean of the ranks they share.
std::vector<double> average_ranks(const std::vector<double>& x);

// Spearman's rank correlation: Pearson's correlation of the average ranks. NaN when either
// holds a single value throughout or the lengths differ.
double spearman(const std::vector<double>& x, const std::vector<double>& y);

// The partial rank correlation of y with each input, the other inputs held: from the inverse
// R^-1 of the rank correlation matrix of the inputs and y, -R^-1[j, y] / sqrt(R^-1[j, j]
// R^-1[y, y]). With one input it is Spearman's. NaN where the matrix cannot be inverted (an
// input that is another's copy, a constant).
std::vector<double> partial_rank_correlations(const std::vector<std::vector<double>>& inputs,
                                              const std::vector<double>& y);

} // namespace quon
