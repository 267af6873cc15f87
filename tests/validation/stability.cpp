// Stability of the semi-implicit step: a day at 60-s steps from 1e7 particles per cm3, where
// K N dt is far above 1 for the nanometre bins. Each update divides a sum of non-negative terms
// by 1 + (loss), so every concentration must stay finite and non-negative, and the volume
// balance must still close.
#include "validation/case_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace quonval;

namespace {

// A printed concentration that reads as one number, finite and not negative ("nan", "inf" and
// "-1.0e-03" are not).
bool finite_and_non_negative(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && std::isfinite(v) && v >= 0;
}

TEST(Stability, OneDayAtMinuteStepsStaysFiniteAndNonNegative) {
    const CaseRun r = run_case("stability", "one_day");
    ASSERT_EQ(r.run.exitCode, 0) << r.run.err;
    EXPECT_NE(r.run.out.find("completed 1440 of 1440 time steps."), std::string::npos);
    EXPECT_EQ(log_field(r.run.out, "TotalVolInit/VolFinal"), "1.00000e+00");

    ASSERT_EQ(r.snapshots.size(), 2u);
    const Snapshot& end = r.snapshots[1];
    ASSERT_EQ(end.numberText.size(), 70u);
    EXPECT_EQ(end.time, 86400);
    for (size_t k = 0; k < end.numberText.size(); ++k)
        EXPECT_TRUE(finite_and_non_negative(end.numberText[k]))
            << "bin " << k + 1 << ": " << end.numberText[k];

    const auto rows = table_rows(r.run.out, "   bin     dia(um) dist(#/cm3)");
    ASSERT_EQ(rows.size(), 70u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u);
        EXPECT_TRUE(finite_and_non_negative(row[2])) << "log row of bin " << row[0];
    }
}

} // namespace
