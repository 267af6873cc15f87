// Percentiles of a sample with their binomial order-statistic intervals, ranks, Spearman's
// correlation and the partial rank correlations (quon/uncertainty.h).
#include "quon/uncertainty.h"

#include <Eigen/Dense>
#include <boost/math/distributions/binomial.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quon {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// P(B <= k) of B ~ Binomial(n, p); 0 below 0, 1 from n on.
double binomial_cdf(int n, double p, int k) {
    if (k < 0) return 0;
    if (k >= n) return 1;
    return boost::math::cdf(boost::math::binomial_distribution<double>(n, p), k);
}

// The smallest k in [lo, hi] with pred(k), hi + 1 when none; pred false then true over k.
template <typename Pred> int first_true(int lo, int hi, Pred pred) {
    int a = lo, b = hi + 1;
    while (a < b) {
        const int m = a + (b - a) / 2;
        if (pred(m))
            b = m;
        else
            a = m + 1;
    }
    return a;
}

double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    if (n != y.size() || n < 2) return kNaN;
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(n);
    const double my = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(n);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    if (!(sxx > 0) || !(syy > 0)) return kNaN;
    return sxy / std::sqrt(sxx * syy);
}

} // namespace

double percentile_of_sorted(const std::vector<double>& sorted, double percent) {
    if (sorted.empty()) return kNaN;
    const double h = static_cast<double>(sorted.size() - 1) * percent / 100;
    const std::size_t i = static_cast<std::size_t>(std::floor(h));
    if (i + 1 >= sorted.size()) return sorted.back();
    return sorted[i] + (h - static_cast<double>(i)) * (sorted[i + 1] - sorted[i]);
}

PercentileEstimate estimate_percentile(const std::vector<double>& sorted, double percent,
                                       double confidence) {
    PercentileEstimate e;
    e.percent = percent;
    e.value = percentile_of_sorted(sorted, percent);
    const int n = static_cast<int>(sorted.size());
    const double p = percent / 100;
    const double tail = (1 - confidence) / 2;
    e.low = e.high = kNaN;
    e.low_rank = 0;
    e.high_rank = n + 1;
    if (n == 0) return e;
    // F(k) = P(B <= k) grows with k: l - 1 is the largest k with F(k) <= tail, u - 1 the
    // smallest with F(k) >= 1 - tail.
    const int above = first_true(-1, n, [&](int k) { return binomial_cdf(n, p, k) > tail; });
    const int l = above; // (above - 1) + 1
    const int u = first_true(0, n, [&](int k) { return binomial_cdf(n, p, k) >= 1 - tail; }) + 1;
    if (l >= 1 && l <= n) {
        e.low_rank = l;
        e.low = sorted[static_cast<std::size_t>(l - 1)];
    }
    if (u >= 1 && u <= n) {
        e.high_rank = u;
        e.high = sorted[static_cast<std::size_t>(u - 1)];
    }
    e.coverage = binomial_cdf(n, p, e.high_rank - 1) - binomial_cdf(n, p, e.low_rank - 1);
    return e;
}

std::vector<double> average_ranks(const std::vector<double>& x) {
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    std::vector<double> rank(x.size());
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j + 1 < order.size() && x[order[j + 1]] == x[order[i]]) ++j;
        const double mean = (static_cast<double>(i) + static_cast<double>(j)) / 2 + 1;
        for (std::size_t k = i; k <= j; ++k) rank[order[k]] = mean;
        i = j + 1;
    }
    return rank;
}

double spearman(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return kNaN;
    return pearson(average_ranks(x), average_ranks(y));
}

std::vector<double> partial_rank_correlations(const std::vector<std::vector<double>>& inputs,
                                              const std::vector<double>& y) {
    const std::size_t k = inputs.size();
    std::vector<double> out(k, kNaN);
    if (k == 0) return out;
    std::vector<std::vector<double>> ranked;
    for (const std::vector<double>& x : inputs) ranked.push_back(average_ranks(x));
    ranked.push_back(average_ranks(y));
    const std::size_t m = k + 1;
    Eigen::MatrixXd r(m, m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            const double c = i == j ? 1.0 : pearson(ranked[i], ranked[j]);
            if (!std::isfinite(c)) return out;
            r(i, j) = r(j, i) = c;
        }
    // A rank correlation matrix is positive semi-definite; only a definite one has an inverse.
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(r);
    if (ldlt.info() != Eigen::Success || !ldlt.isPositive() ||
        (ldlt.vectorD().array() <= 1e-12).any())
        return out;
    const Eigen::MatrixXd inv = ldlt.solve(Eigen::MatrixXd::Identity(m, m));
    for (std::size_t j = 0; j < k; ++j) out[j] = -inv(j, k) / std::sqrt(inv(j, j) * inv(k, k));
    return out;
}

} // namespace quon
