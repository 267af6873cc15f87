// The fit's numerics against closed forms: Student's t quantiles (the Cauchy and two-degree
// forms, and published table values), the incomplete beta function's special cases, the
// least-squares search and covariance on a straight line (the textbook regression formulas),
// the log scale by the delta method, bounds, and the verdicts on what data cannot determine.
#include "src/fit/least_squares.h"
#include "src/fit/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

using namespace quon::fit;
using Eigen::VectorXd;

namespace {

constexpr double pi = 3.141592653589793;

TEST(FitStatistics, StudentQuantilesMatchClosedFormsAndTables) {
    struct Case {
        double p, dof, t;
    };
    const Case cases[] = {
        // dof 1 is Cauchy's: tan(pi (p - 1/2)).
        {0.975, 1, std::tan(pi * 0.475)},
        {0.9, 1, std::tan(pi * 0.4)},
        // dof 2: (2p - 1) sqrt(2 / (4 p (1 - p))).
        {0.975, 2, 0.95 * std::sqrt(2 / (4 * 0.975 * 0.025))},
        {0.99, 2, 0.98 * std::sqrt(2 / (4 * 0.99 * 0.01))},
        // Published two-sided 95 % and other points (NIST/SEMATECH e-Handbook, table 1.3.6.7.2).
        {0.975, 5, 2.571},
        {0.975, 10, 2.228},
        {0.975, 30, 2.042},
        {0.975, 100, 1.984},
        {0.95, 3, 2.353},
        {0.995, 4, 4.604},
        {0.025, 10, -2.228},
    };
    for (const Case& c : cases) {
        const double tol = c.dof <= 2 ? 1e-9 * std::fabs(c.t) : 5e-4;
        EXPECT_NEAR(student_t_quantile(c.p, c.dof), c.t, tol) << c.p << " " << c.dof;
        EXPECT_NEAR(student_t_cdf(student_t_quantile(c.p, c.dof), c.dof), c.p, 1e-12);
    }
    EXPECT_NEAR(student_t_quantile(0.975, 1e9), 1.959963984540054, 1e-9);
    EXPECT_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-12);
    EXPECT_TRUE(std::isnan(student_t_quantile(1.0, 5)));
}

TEST(FitStatistics, IncompleteBetaSpecialCases) {
    for (double x : {0.01, 0.3, 0.5, 0.77, 0.999}) {
        EXPECT_NEAR(incomplete_beta(1, 1, x), x, 1e-14);
        EXPECT_NEAR(incomplete_beta(3.5, 1, x), std::pow(x, 3.5), 1e-13);
        EXPECT_NEAR(incomplete_beta(1, 2.5, x), 1 - std::pow(1 - x, 2.5), 1e-13);
        EXPECT_NEAR(incomplete_beta(2.2, 7.1, x), 1 - incomplete_beta(7.1, 2.2, 1 - x), 1e-13);
    }
    EXPECT_EQ(incomplete_beta(2, 3, 0), 0);
    EXPECT_EQ(incomplete_beta(2, 3, 1), 1);
}

TEST(FitStatistics, NormalDrawsAreStandardAndFixedBySeed) {
    NormalDraws a(7), b(7), c(8);
    double sum = 0, squares = 0;
    const int n = 200000;
    bool same = true, other = false;
    for (int i = 0; i < n; ++i) {
        const double x = a.next();
        const double y = b.next();
        same = same && x == y;
        other = other || x != c.next();
        sum += x;
        squares += x * x;
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(other);
    // Four standard errors: 1/sqrt(n) for the mean, sqrt(2/n) for the variance.
    EXPECT_NEAR(sum / n, 0, 4 / std::sqrt(n));
    EXPECT_NEAR(squares / n, 1, 4 * std::sqrt(2.0 / n));
}

// A problem of m parameters from a residual function of one point.
LeastSquaresProblem problem(int m, std::function<VectorXd(const VectorXd&)> f) {
    LeastSquaresProblem p;
    p.parameters = m;
    p.lower = VectorXd::Constant(m, -INFINITY);
    p.upper = VectorXd::Constant(m, INFINITY);
    p.step = VectorXd::Constant(m, 1e-7);
    p.central_step = VectorXd::Constant(m, 1e-4);
    p.typical = VectorXd::Constant(m, 1);
    p.residuals = [f](const std::vector<VectorXd>& points) {
        std::vector<VectorXd> out;
        for (const VectorXd& u : points) out.push_back(f(u));
        return out;
    };
    return p;
}

// A straight line through scattered points: y = a + b x + e with fixed e.
struct Line {
    std::vector<double> x = {0.5, 1.0, 2.0, 3.5, 4.0, 5.5, 7.0, 8.5};
    std::vector<double> e = {0.31, -0.52, 0.17, 0.44, -0.28, -0.09, 0.36, -0.41};
    double a = 2.0, b = -0.7;
    std::vector<double> y;
    Line() {
        for (std::size_t i = 0; i < x.size(); ++i) y.push_back(a + b * x[i] + e[i]);
    }
};

TEST(FitLeastSquares, AStraightLineGivesTheRegressionFormulas) {
    const Line l;
    const int n = static_cast<int>(l.x.size());
    LeastSquaresProblem p = problem(2, [&](const VectorXd& u) {
        VectorXd r(n);
        for (int i = 0; i < n; ++i) r[i] = l.y[i] - u[0] - u[1] * l.x[i];
        return r;
    });
    const LeastSquaresResult fit = levenberg_marquardt(p, VectorXd::Zero(2), {});
    EXPECT_TRUE(met(fit.reason)) << describe(fit.reason, {});

    // Sxx, Sxy, the estimates and their covariance: the textbook formulas.
    const double mx = std::accumulate(l.x.begin(), l.x.end(), 0.0) / n;
    const double my = std::accumulate(l.y.begin(), l.y.end(), 0.0) / n;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        sxx += (l.x[i] - mx) * (l.x[i] - mx);
        sxy += (l.x[i] - mx) * (l.y[i] - my);
    }
    const double b = sxy / sxx, a = my - b * mx;
    double ssr = 0;
    for (int i = 0; i < n; ++i) ssr += std::pow(l.y[i] - a - b * l.x[i], 2);
    const double s2 = ssr / (n - 2);
    EXPECT_NEAR(fit.u[0], a, 1e-9);
    EXPECT_NEAR(fit.u[1], b, 1e-9);

    int points = 0;
    const Eigen::MatrixXd J = central_jacobian(p, fit.u, fit.r, points);
    EXPECT_EQ(points, 4);
    const Assessment as = assess(J, fit.r, {false, false}, {fit.u[0], fit.u[1]}, {false, false});
    EXPECT_EQ(as.dof, n - 2);
    EXPECT_NEAR(as.s2, s2, 1e-12);
    EXPECT_NEAR(as.se[1], std::sqrt(s2 / sxx), 1e-9);
    EXPECT_NEAR(as.se[0], std::sqrt(s2 * (1.0 / n + mx * mx / sxx)), 1e-9);
    EXPECT_NEAR(as.correlation(0, 1), -mx / std::sqrt(1.0 / n * sxx + mx * mx), 1e-9);
    EXPECT_NEAR(as.t, 2.447, 5e-4); // t(0.975, 6)
    EXPECT_TRUE(as.verdicts[0].identifiable && as.verdicts[1].identifiable);
}

TEST(FitLeastSquares, ALogarithmicParameterHasTheDeltaMethodsError) {
    // y = theta x + e fitted as u = ln theta: se(u) = se(theta) / theta, with theta's from the
    // regression through the origin, s2 / sum x^2.
    const Line l;
    const int n = static_cast<int>(l.x.size());
    std::vector<double> y;
    for (int i = 0; i < n; ++i) y.push_back(1.3 * l.x[i] + l.e[i]);
    LeastSquaresProblem p = problem(1, [&](const VectorXd& u) {
        VectorXd r(n);
        for (int i = 0; i < n; ++i) r[i] = y[i] - std::exp(u[0]) * l.x[i];
        return r;
    });
    const LeastSquaresResult fit = levenberg_marquardt(p, VectorXd::Constant(1, 0.0), {});
    double sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        sxx += l.x[i] * l.x[i];
        sxy += l.x[i] * y[i];
    }
    const double theta = sxy / sxx;
    double ssr = 0;
    for (int i = 0; i < n; ++i) ssr += std::pow(y[i] - theta * l.x[i], 2);
    EXPECT_NEAR(std::exp(fit.u[0]), theta, 1e-9);
    int points = 0;
    const Assessment as =
        assess(central_jacobian(p, fit.u, fit.r, points), fit.r, {true}, {fit.u[0]}, {false});
    EXPECT_NEAR(as.se[0], std::sqrt(ssr / (n - 1) / sxx) / theta, 1e-8);
}

TEST(FitLeastSquares, RosenbrocksValleyEndsAtItsMinimumAndATightBudgetStopsShort) {
    const auto rosenbrock = [](const VectorXd& u) {
        VectorXd r(2);
        r << 10 * (u[1] - u[0] * u[0]), 1 - u[0];
        return r;
    };
    LeastSquaresProblem p = problem(2, rosenbrock);
    const VectorXd start = (VectorXd(2) << -1.2, 1.0).finished();
    const LeastSquaresResult fit = levenberg_marquardt(p, start, {});
    EXPECT_TRUE(met(fit.reason));
    EXPECT_NEAR(fit.u[0], 1, 1e-6);
    EXPECT_NEAR(fit.u[1], 1, 1e-6);

    StopRule short_budget;
    short_budget.max_iterations = 2;
    const LeastSquaresResult stopped = levenberg_marquardt(p, start, short_budget);
    EXPECT_EQ(stopped.reason, StopReason::max_iterations);
    EXPECT_FALSE(met(stopped.reason));
}

TEST(FitLeastSquares, AnOptimumBeyondABoundStopsOnItAndIsFlagged) {
    // Residuals x - 3 with x bounded to [0, 2]: the search ends on 2.
    LeastSquaresProblem p = problem(1, [](const VectorXd& u) {
        VectorXd r(3);
        r << u[0] - 3.1, u[0] - 2.9, u[0] - 3.0;
        return r;
    });
    p.lower[0] = 0;
    p.upper[0] = 2;
    const LeastSquaresResult fit = levenberg_marquardt(p, VectorXd::Constant(1, 1.0), {});
    EXPECT_TRUE(met(fit.reason));
    EXPECT_EQ(fit.u[0], 2);
    int points = 0;
    const Assessment as =
        assess(central_jacobian(p, fit.u, fit.r, points), fit.r, {false}, {2.0}, {true});
    EXPECT_TRUE(as.verdicts[0].at_bound);
    EXPECT_FALSE(as.verdicts[0].identifiable);
}

TEST(FitLeastSquares, ParametersTheDataCannotTellApartAreNamedWithTheirPartners) {
    // y = (a + b) x + c: a and b act only as their sum; c on its own.
    const Line l;
    const int n = static_cast<int>(l.x.size());
    LeastSquaresProblem p = problem(3, [&](const VectorXd& u) {
        VectorXd r(n);
        for (int i = 0; i < n; ++i) r[i] = l.y[i] - (u[0] + u[1]) * l.x[i] - u[2];
        return r;
    });
    const LeastSquaresResult fit = levenberg_marquardt(p, VectorXd::Zero(3), {});
    int points = 0;
    const Assessment as =
        assess(central_jacobian(p, fit.u, fit.r, points), fit.r, {false, false, false},
               {fit.u[0], fit.u[1], fit.u[2]}, {false, false, false});
    EXPECT_TRUE(as.verdicts[0].singular);
    EXPECT_FALSE(as.verdicts[0].identifiable);
    EXPECT_FALSE(as.verdicts[1].identifiable);
    EXPECT_EQ(as.verdicts[0].trades_with, std::vector<int>{1});
    EXPECT_EQ(as.verdicts[1].trades_with, std::vector<int>{0});
    EXPECT_NEAR(std::fabs(as.correlation(0, 1)), 1, 1e-6);
    EXPECT_TRUE(as.verdicts[2].identifiable);
}

TEST(FitLeastSquares, ARelativeErrorAboveOneHalfIsNotIdentifiable) {
    // y = exp(u) x with noise of the signal's size: sigma of ln theta above 0.5.
    const std::vector<double> x = {0.1, 0.2, 0.15, 0.12};
    const std::vector<double> y = {0.9, -0.5, 0.4, -0.2};
    LeastSquaresProblem p = problem(1, [&](const VectorXd& u) {
        VectorXd r(4);
        for (int i = 0; i < 4; ++i) r[i] = y[i] - std::exp(u[0]) * x[i];
        return r;
    });
    const LeastSquaresResult fit = levenberg_marquardt(p, VectorXd::Constant(1, 0.0), {});
    int points = 0;
    const Assessment as =
        assess(central_jacobian(p, fit.u, fit.r, points), fit.r, {true}, {fit.u[0]}, {false});
    EXPECT_GT(as.se[0], 0.5);
    EXPECT_TRUE(as.verdicts[0].imprecise);
    EXPECT_FALSE(as.verdicts[0].identifiable);
}

} // namespace
