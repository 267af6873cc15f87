// Constant-kernel coagulation from a start with every particle in bin 1 against Smoluchowski's
// solution: with T = K N0 t / 2 the total number is N0 / (1 + T) and bin 1, which only loses,
// holds N0 / (1 + T)^2. The sectional split conserves number exactly below the last bin, so
// what is left is the first-order time error of the semi-implicit step, about 3e-5 of the total
// and 1.3e-4 of bin 1 at 1-s steps (it halves with the step), well inside the 0.1 % allowed.
#include "validation/case_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

using namespace quonval;

namespace {

struct Case {
    const char* project;
    double T; // the T the run is meant to reach
};

const Case kCases[] = {
    {"ratio2_t1", 1.07},       {"ratio15_t1", 1.07},    {"ratio12_t1", 1.07},
    {"ratio15_t1_mono", 1.07}, {"ratio2_t5_mono", 5.0}, {"ratio12_t5", 5.0},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.project;
}

class Smoluchowski : public testing::TestWithParam<Case> {};

TEST_P(Smoluchowski, TotalAndFirstBinFollowTheAnalyticSolution) {
    const Case& c = GetParam();
    const CaseRun r = run_case("smoluchowski", c.project);
    ASSERT_EQ(r.run.exitCode, 0) << r.run.err;
    ASSERT_EQ(r.snapshots.size(), 2u);
    const Snapshot& start = r.snapshots[0];
    const Snapshot& end = r.snapshots[1];
    ASSERT_GT(end.number.size(), 1u);

    // The logged K has 5 significant digits, a rounding of at most 8.4e-6 of K; it moves the
    // expected total by at most T/(1+T) and bin 1 by 2T/(1+T) times that, below 2e-5.
    const double K = to_number(log_field(r.run.out, "SMOLK ="));
    ASSERT_GT(K, 0) << "no SMOLK line in the log";
    const double N0 = std::accumulate(start.number.begin(), start.number.end(), 0.0);
    ASSERT_EQ(start.number[0], N0) << "the start must hold every particle in bin 1";
    const double T = K * N0 * end.time / 2;
    ASSERT_NEAR(T, c.T, 0.1 * c.T) << "the project file does not reach the intended T";

    // Only the last bin breaks number conservation (it takes whatever lands above it); it never
    // loses, so its content bounds that error, and it must stay negligible against 0.1 %.
    const double total = std::accumulate(end.number.begin(), end.number.end(), 0.0);
    EXPECT_LT(end.number.back(), 1e-9 * total) << "particles reached the last bin";

    const double totalError = relative_error(total, N0 / (1 + T));
    const double firstError = relative_error(end.number[0], N0 / ((1 + T) * (1 + T)));
    std::printf("%s: T = %.4f, total number %.2e, bin 1 %.2e (relative errors)\n", c.project, T,
                totalError, firstError);
    EXPECT_LT(std::fabs(totalError), 1e-3);
    EXPECT_LT(std::fabs(firstError), 1e-3);
    EXPECT_EQ(log_field(r.run.out, "TotalVolInit/VolFinal"), "1.00000e+00");
}

INSTANTIATE_TEST_SUITE_P(Grids, Smoluchowski, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.project);
                         });

} // namespace
