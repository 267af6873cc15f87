// The dimensionless resistance integral I of the deposition model, over y+ from 0 to 30, for
// 1, 2, 5 and 10 nm particles against the values Lai and Nazaroff (2000) tabulate for the same
// eddy-diffusivity profile: 29.1, 71.0, 234.2 and 579.3. The 10001-sample sum must agree within
// 3 %; it is read from both log tables that print it (deposition row and settling row).
#include "validation/case_run.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace quonval;

namespace {

struct Bin {
    int bin;
    double diameter; // um
    double published;
};

struct Case {
    const char* project;
    Bin bins[2];
};

const Case kCases[] = {
    {"nm1_nm2", {{1, 0.001, 29.1}, {2, 0.002, 71.0}}},
    {"nm5_nm10", {{1, 0.005, 234.2}, {2, 0.010, 579.3}}},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.project;
}

class DepositionIntegral : public testing::TestWithParam<Case> {};

TEST_P(DepositionIntegral, MatchesPublishedValues) {
    const Case& c = GetParam();
    const CaseRun r = run_case("deposition_integral", c.project);
    ASSERT_EQ(r.run.exitCode, 0) << r.run.err;
    EXPECT_EQ(log_field(r.run.out, "Deposition rate calculation method ="), "LaiNaz(Numerical)");

    // Rows alternate: settling row (bin, d, I, Vs, X), then deposition row (bin, d, r+, I, ...).
    const auto rows = table_rows(r.run.out, "  bin       d(um)       rPlus    Integral");
    ASSERT_EQ(rows.size(), 4u);
    for (const Bin& b : c.bins) {
        const auto& settling = rows[2 * (b.bin - 1)];
        const auto& deposition = rows[2 * (b.bin - 1) + 1];
        ASSERT_EQ(settling.size(), 5u);
        ASSERT_EQ(deposition.size(), 8u);
        EXPECT_EQ(std::atoi(deposition[0].c_str()), b.bin);
        EXPECT_NEAR(to_number(deposition[1]), b.diameter, 1e-6 * b.diameter);
        const double I = to_number(deposition[3]);
        EXPECT_EQ(settling[2], deposition[3]);
        const double error = relative_error(I, b.published);
        std::printf("%g um: I = %g, published %g, relative error %.2e\n", b.diameter, I,
                    b.published, error);
        EXPECT_LT(std::fabs(error), 0.03);
    }
}

INSTANTIATE_TEST_SUITE_P(Diameters, DepositionIntegral, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.project);
                         });

} // namespace
