#include "src/fit/statistics.h"
#include "quon/constants.h"

#include <cmath>
#include <limits>

namespace quon::fit {

namespace {

constexpr double pi = constants::pi_double;

// The continued fraction of I_x(a, b) (DLMF 8.17.22), converging for x < (a + 1) / (a + b + 2).
double beta_fraction(double a, double b, double x) {
    constexpr double tiny = 1e-300;
    constexpr double eps = 1e-16;
    double c = 1, d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1 / d;
    double f = d;
    for (int m = 1; m <= 10000; ++m) {
        // The even and the odd term of the fraction.
        for (int odd = 0; odd < 2; ++odd) {
            const double numerator =
                odd == 0 ? m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m))
                         : -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1));
            d = 1 + numerator * d;
            if (std::fabs(d) < tiny) d = tiny;
            c = 1 + numerator / c;
            if (std::fabs(c) < tiny) c = tiny;
            d = 1 / d;
            const double delta = c * d;
            f *= delta;
            if (odd == 1 && std::fabs(delta - 1) < eps) return f;
        }
    }
    return f;
}

} // namespace

double incomplete_beta(double a, double b, double x) {
    if (!(x > 0)) return 0;
    if (!(x < 1)) return 1;
    const double log_front =
        std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
    const double front = std::exp(log_front);
    if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(a, b, x) / a;
    return 1 - front * beta_fraction(b, a, 1 - x) / b;
}

double student_t_cdf(double t, double dof) {
    if (std::isinf(t)) return t > 0 ? 1 : 0;
    // A & S 26.7.1: the upper tail 1/2 I_{dof / (dof + t^2)}(dof / 2, 1 / 2).
    const double tail = 0.5 * incomplete_beta(0.5 * dof, 0.5, dof / (dof + t * t));
    return t > 0 ? 1 - tail : tail;
}

double normal_quantile(double p) {
    if (!(p > 0 && p < 1)) return std::numeric_limits<double>::quiet_NaN();
    // Bisection on erfc, then Newton steps: slow to write out, exact to the last bits.
    double lo = -40, hi = 40;
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(lo)); ++i) {
        const double mid = 0.5 * (lo + hi);
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
    }
    double z = 0.5 * (lo + hi);
    for (int i = 0; i < 3; ++i) {
        const double f = 0.5 * std::erfc(-z / std::sqrt(2.0)) - p;
        const double density = std::exp(-0.5 * z * z) / std::sqrt(2 * pi);
        if (density > 0) z -= f / density;
    }
    return z;
}

double student_t_quantile(double p, double dof) {
    if (!(p > 0 && p < 1) || !(dof > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (dof > 1e7) return normal_quantile(p);
    if (p < 0.5) return -student_t_quantile(1 - p, dof);
    if (p == 0.5) return 0;
    // The cdf is increasing in t: bracket, bisect, then polish by Newton on the density.
    double lo = 0, hi = 1;
    while (student_t_cdf(hi, dof) < p && hi < 1e300) hi *= 2;
    for (int i = 0; i < 400 && hi - lo > 1e-14 * hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        (student_t_cdf(mid, dof) < p ? lo : hi) = mid;
    }
    double t = 0.5 * (lo + hi);
    const double log_norm =
        std::lgamma(0.5 * (dof + 1)) - std::lgamma(0.5 * dof) - 0.5 * std::log(dof * pi);
    for (int i = 0; i < 2; ++i) {
        const double density = std::exp(log_norm - 0.5 * (dof + 1) * std::log1p(t * t / dof));
        if (density > 0) t -= (student_t_cdf(t, dof) - p) / density;
    }
    return t;
}

double NormalDraws::uniform() {
    // 53 random bits as a double in (0, 1): never 0, so the logarithm below is finite.
    return (static_cast<double>(engine_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

double NormalDraws::next() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    const double u = uniform(), v = uniform();
    const double radius = std::sqrt(-2 * std::log(u));
    spare_ = radius * std::sin(2 * pi * v);
    has_spare_ = true;
    return radius * std::cos(2 * pi * v);
}

} // namespace quon::fit
