// Monte Carlo sweeps: the percentiles and their order-statistic intervals against a hand
// calculation, the rank correlations, truncated draws against the truncated distributions' closed
// forms, Iman-Conover's target correlation with the marginals kept, and the refusals.
#include "quon/sweep.h"
#include "quon/uncertainty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::vector<double> one_to(int n) {
    std::vector<double> x(static_cast<std::size_t>(n));
    std::iota(x.begin(), x.end(), 1.0);
    return x;
}

double phi(double z) {
    return std::exp(-z * z / 2) / std::sqrt(2 * 3.141592653589793);
}
double big_phi(double z) {
    return 0.5 * std::erfc(-z / std::sqrt(2.0));
}

std::vector<double> column(const quon::SweepPlan& plan, std::size_t k) {
    std::vector<double> x;
    for (const auto& row : plan.values) x.push_back(std::stod(row[k]));
    return x;
}

TEST(Percentiles, OrderStatisticsAndBinomialIntervalsOfTwentyValues) {
    // x = 1..20. Linear interpolation: h = 19 p / 100, so the 5th is 1 + 0.95, the 25th 5.75,
    // the median 10.5. The intervals, from Binomial(20, p) by hand: for the median P(B <= 5) =
    // 0.0207 <= 0.025 < P(B <= 6) = 0.0577 gives l = 6, P(B <= 13) = 0.9423 < 0.975 <= P(B <=
    // 14) = 0.9793 gives u = 15, coverage 0.9793 - 0.0207; for the 5th P(B <= 0) = 0.95^20 =
    // 0.358 > 0.025 leaves no lower bound, and P(B <= 2) = 0.9245 < 0.975 <= P(B <= 3) = 0.9841
    // gives u = 4; for the 25th P(B <= 1) = 0.0243 < 0.025 < P(B <= 2) = 0.0913 gives l = 2 and
    // P(B <= 8) = 0.9591 < 0.975 <= P(B <= 9) = 0.9861 gives u = 10. The 95th mirrors the 5th.
    const std::vector<double> x = one_to(20);
    const struct {
        double percent, value, low, high, coverage;
    } cases[] = {{5, 1.95, NAN, 4, 0.9841},
                 {25, 5.75, 2, 10, 0.9618},
                 {50, 10.5, 6, 15, 0.9586},
                 {95, 19.05, 17, NAN, 0.9841}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        const quon::PercentileEstimate e = quon::estimate_percentile(x, c.percent);
        EXPECT_NEAR(e.value, c.value, 1e-12);
        if (std::isnan(c.low))
            EXPECT_TRUE(std::isnan(e.low) && e.low_rank == 0);
        else
            EXPECT_EQ(e.low, c.low);
        if (std::isnan(c.high))
            EXPECT_TRUE(std::isnan(e.high) && e.high_rank == 21);
        else
            EXPECT_EQ(e.high, c.high);
        if (!std::isnan(c.coverage)) {
            EXPECT_NEAR(e.coverage, c.coverage, 2e-4);
        }
        EXPECT_GE(e.coverage, 0.95);
    }
    EXPECT_TRUE(std::isnan(quon::percentile_of_sorted({}, 50)));
    EXPECT_EQ(quon::percentile_of_sorted({7}, 95), 7);
}

TEST(RankCorrelation, SpearmanTiesAndPartialCorrelationOfACopiedInput) {
    // A monotone transform keeps the ranks; ties take the mean rank.
    const std::vector<double> x = {1, 2, 3, 4, 5};
    EXPECT_NEAR(quon::spearman(x, {1, 8, 27, 64, 125}), 1, 1e-15);
    EXPECT_NEAR(quon::spearman(x, {5, 4, 3, 2, 1}), -1, 1e-15);
    EXPECT_EQ(quon::average_ranks({3, 1, 3, 2}), (std::vector<double>{3.5, 1, 3.5, 2}));
    // With ties Spearman's is Pearson's correlation of the mean ranks (1 2 4.5 3 4.5).
    const std::vector<double> ry = {1, 2, 4.5, 3, 4.5};
    const double my = 3, mx = 3;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        sxy += (x[i] - mx) * (ry[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (ry[i] - my) * (ry[i] - my);
    }
    EXPECT_NEAR(quon::spearman(x, {10, 20, 50, 30, 50}), sxy / std::sqrt(sxx * syy), 1e-15);
    EXPECT_TRUE(std::isnan(quon::spearman(x, {2, 2, 2, 2, 2})));

    // y follows a alone; b is a noisy copy of a. Spearman credits b too, the partial rank
    // correlation (b held apart from a) does not.
    std::vector<double> a, b, y;
    for (int i = 0; i < 400; ++i) {
        const double u = std::fmod(i * 0.6180339887498949, 1.0);
        const double v = std::fmod(i * 0.7548776662466927, 1.0);
        const double w = std::fmod(i * 0.5698402909980532, 1.0);
        a.push_back(u);
        b.push_back(u + 0.3 * v);
        y.push_back(u + 0.05 * w);
    }
    const std::vector<double> partial = quon::partial_rank_correlations({a, b}, y);
    EXPECT_GT(quon::spearman(b, y), 0.8);
    EXPECT_GT(partial[0], 0.9);
    EXPECT_LT(std::fabs(partial[1]), 0.2);
    EXPECT_NEAR(quon::partial_rank_correlations({a}, y)[0], quon::spearman(a, y), 1e-12);
    EXPECT_TRUE(std::isnan(quon::partial_rank_correlations({a, a}, y)[0]));
}

TEST(MonteCarlo, TruncatedDrawsStayInsideAndHaveTheTruncatedMean) {
    // Closed forms of the truncated means: normal mu + sigma (phi(alpha) - phi(beta)) / Z;
    // lognormal e^(mu + s^2/2) (Phi(b' - s) - Phi(a' - s)) / Z with a', b' the standardised
    // log bounds; uniform and triangular bounded inside their support by the midpoint and the
    // integral of x f(x).
    const int n = 20000;
    const double s = std::log(2.0), mu = std::log(3.0);
    const double la = (std::log(1.0) - mu) / s, lb = (std::log(8.0) - mu) / s;
    // triangular 0, 1, 4 on [0.5, 3]: f = x/2 on [0, 1], (4 - x)/6 on [1, 4].
    const double tri_mass = (1 - 0.25) / 4 + (1.0 / 6) * (4 * 2 - (9 - 1) / 2.0);
    const double tri_moment = (1 - 0.125) / 6 + (1.0 / 6) * (2 * (9 - 1) - (27 - 1) / 3.0);
    const struct {
        const char* vary;
        double lo, hi, mean, sd;
    } cases[] = {
        {"k=normal:0:1:0.5:2", 0.5, 2, (phi(0.5) - phi(2)) / (big_phi(2) - big_phi(0.5)), 0.4},
        {"k=normal:10:2::9", -HUGE_VAL, 9, 10 - 2 * phi(-0.5) / big_phi(-0.5), 1.2},
        {"k=lognormal:3:2:1:8", 1, 8,
         std::exp(mu + s * s / 2) * (big_phi(lb - s) - big_phi(la - s)) /
             (big_phi(lb) - big_phi(la)),
         2},
        {"k=uniform:0:10:2:5", 2, 5, 3.5, 0.9},
        {"k=triangular:0:1:4:0.5:3", 0.5, 3, tri_moment / tri_mass, 0.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vary);
        const std::vector<double> x =
            column(quon::monte_carlo({quon::parse_vary(c.vary)}, n, 5), 0);
        EXPECT_GE(*std::min_element(x.begin(), x.end()), c.lo);
        EXPECT_LE(*std::max_element(x.begin(), x.end()), c.hi);
        const double mean = std::accumulate(x.begin(), x.end(), 0.0) / n;
        // Four standard errors, sd an upper bound of the truncated spread.
        EXPECT_NEAR(mean, c.mean, 4 * c.sd / std::sqrt(n));
    }
}

TEST(MonteCarlo, ImanConoverReachesTheRankCorrelationAndKeepsTheDrawnValues) {
    const std::vector<quon::SweepAxis> axes = {quon::parse_vary("a=normal:0:1"),
                                               quon::parse_vary("b=lognormal:1:2"),
                                               quon::parse_vary("c=uniform:0:1")};
    const int n = 2000;
    const quon::SweepPlan free = quon::monte_carlo(axes, n, 9);
    const quon::SweepPlan tied = quon::monte_carlo(axes, n, 9, {{"a", "b", 0.7}, {"b", "c", -0.4}});
    // The sampling error of a rank correlation is about (1 - rho^2) / sqrt(n) <= 0.023.
    EXPECT_NEAR(quon::spearman(column(tied, 0), column(tied, 1)), 0.7, 0.05);
    EXPECT_NEAR(quon::spearman(column(tied, 1), column(tied, 2)), -0.4, 0.05);
    EXPECT_NEAR(quon::spearman(column(tied, 0), column(tied, 2)), 0.0, 0.07);
    EXPECT_NEAR(quon::spearman(column(free, 0), column(free, 1)), 0.0, 0.07);
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::string> x, y;
        for (std::size_t c = 0; c < free.values.size(); ++c) {
            x.push_back(free.values[c][k]);
            y.push_back(tied.values[c][k]);
        }
        EXPECT_NE(x, y) << k;
        std::sort(x.begin(), x.end());
        std::sort(y.begin(), y.end());
        EXPECT_EQ(x, y) << k; // the same values, reordered
    }
    // A seed is its sample.
    EXPECT_EQ(quon::monte_carlo(axes, 50, 4, {{"a", "b", 0.7}}).values,
              quon::monte_carlo(axes, 50, 4, {{"a", "b", 0.7}}).values);
    EXPECT_NE(quon::monte_carlo(axes, 50, 4).values, quon::monte_carlo(axes, 50, 5).values);
}

TEST(MonteCarlo, RefusalsNameTheKey) {
    const struct {
        const char* vary;
        const char* message;
    } varies[] = {
        {"k=normal:1:0", "SD must be above 0"},
        {"k=normal:1:-2", "SD must be above 0"},
        {"k=lognormal:0:2", "GM must be above 0"},
        {"k=lognormal:1:1", "GSD must be above 1"},
        {"k=uniform:3:3", "LO must be below HI"},
        {"k=triangular:0:5:4", "MODE must lie from LO to HI"},
        {"k=normal:0:1:2:1", "inverted"},
        {"k=normal:0:1:8:9", "hold"},
        {"k=normal:0:1:x:", "LOWER"},
        {"k=normal:0", "MEAN:SD"},
        {"k=uniform:0:1:2", "LO:HI:LOWER:UPPER"},
    };
    for (const auto& v : varies) {
        try {
            quon::parse_vary(v.vary);
            ADD_FAILURE() << v.vary << " was taken";
        } catch (const quon::SweepError& e) {
            EXPECT_NE(std::string(e.what()).find(v.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("--vary k="), std::string::npos) << e.what();
        }
    }
    for (const char* text : {"a,b=1.5", "a,a=0.5", "a=0.5", "a,b=x", "a,b,c=0.1"})
        EXPECT_THROW(quon::parse_correlate(text), quon::SweepError) << text;

    const std::vector<quon::SweepAxis> axes = {
        quon::parse_vary("a=normal:0:1"), quon::parse_vary("b=normal:0:1"),
        quon::parse_vary("c=normal:0:1"), quon::parse_vary("d=x,y")};
    const struct {
        std::vector<quon::SweepCorrelation> given;
        const char* message;
    } plans[] = {
        {{{"a", "b", 0.9}, {"b", "c", 0.9}, {"a", "c", -0.9}}, "a, b and c form a matrix"},
        {{{"a", "b", 1}}, "not positive definite"},
        {{{"a", "e", 0.5}}, "e is not varied"},
        {{{"a", "d", 0.5}}, "d is varied by a list"},
        {{{"a", "b", 0.5}, {"b", "a", 0.2}}, "correlated twice"},
    };
    for (const auto& p : plans) {
        try {
            quon::monte_carlo(axes, 100, 1, p.given);
            ADD_FAILURE() << p.message << " was taken";
        } catch (const quon::SweepError& e) {
            EXPECT_NE(std::string(e.what()).find(p.message), std::string::npos) << e.what();
        }
    }
    // A distribution is a Monte Carlo sample's only.
    EXPECT_THROW(quon::full_grid(axes), quon::SweepError);
    EXPECT_THROW(quon::sweep_plan({quon::parse_vary("a=1,2")}, {}, 0, {{"a", "b", 0.5}}),
                 quon::SweepError);
}

} // namespace
