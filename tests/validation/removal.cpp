// Removal alone, without coagulation: with air change only every bin decays as exp(-ach t), with
// deposition only as exp(-beta_k t) with the rate of its row in the logged deposition table.
// The step applies the exact exponential, so the only tolerance is that of the printed digits:
// the results file holds 7 significant digits and the table's rates 6, and each printed value
// lies within half a unit of its last digit of the value the run held. The test accepts a bin
// when the interval of final/initial that the printed numbers allow meets the interval of the
// decay that the printed rate allows (about 1e-6 wide for the numbers, beta t * 5e-6 for a rate).
#include "validation/case_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace quonval;

namespace {

struct Case {
    const char* project;
    double achPerHour; // > 0: air change alone; 0: deposition alone, rates from the log
};

const Case kCases[] = {
    {"air_change", 12.0},
    {"deposition_numerical", 0.0},
    {"deposition_mixed", 0.0},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.project;
}

class Removal : public testing::TestWithParam<Case> {};

TEST_P(Removal, EveryBinDecaysExponentially) {
    const Case& c = GetParam();
    const CaseRun r = run_case("removal", c.project);
    ASSERT_EQ(r.run.exitCode, 0) << r.run.err;
    ASSERT_EQ(r.snapshots.size(), 2u);
    const Snapshot& start = r.snapshots[0];
    const Snapshot& end = r.snapshots[1];
    const size_t n = start.number.size();
    ASSERT_EQ(n, 12u);
    ASSERT_EQ(end.number.size(), n);
    const double t = end.time;

    std::vector<std::vector<std::string>> rows;
    if (c.achPerHour == 0) {
        rows = table_rows(r.run.out, "  bin       d(um)       rPlus    Integral");
        ASSERT_EQ(rows.size(), n) << "every bin needs its row in the deposition table";
    }

    double worst = 0; // largest |printed ratio / expected decay - 1|
    for (size_t k = 0; k < n; ++k) {
        double fastest, slowest; // the decay factors the rate allows
        if (c.achPerHour > 0) {
            fastest = slowest = std::exp(-(c.achPerHour / 3600) * t);
        } else {
            ASSERT_EQ(rows[k].size(), 8u);
            ASSERT_EQ(std::atoi(rows[k][0].c_str()), static_cast<int>(k + 1));
            const double beta = to_number(rows[k][7]);
            const double h = half_unit(rows[k][7]);
            ASSERT_GT(beta, 0);
            fastest = std::exp(-(beta + h) * t);
            slowest = std::exp(-(beta - h) * t);
        }
        const double p0 = start.number[k], h0 = half_unit(start.numberText[k]);
        const double p1 = end.number[k], h1 = half_unit(end.numberText[k]);
        ASSERT_GT(p0, 0);
        // 1e-12 covers the rounding of the exponentials and products over the steps.
        const double low = (p1 - h1) / (p0 + h0) * (1 - 1e-12);
        const double high = (p1 + h1) / (p0 - h0) * (1 + 1e-12);
        EXPECT_LE(low, slowest) << "bin " << k + 1 << " decays too fast";
        EXPECT_GE(high, fastest) << "bin " << k + 1 << " decays too slowly";
        const double central = std::sqrt(fastest * slowest);
        worst = std::max(worst, std::fabs(relative_error(p1 / p0, central)));
    }
    std::printf("%s: t = %g s, largest relative deviation of final/initial %.2e\n", c.project, t,
                worst);
}

INSTANTIATE_TEST_SUITE_P(Removal, Removal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.project);
                         });

} // namespace
