// Time integration on small grids against conservation laws and closed-form solutions: pure
// coagulation, exponential removal by air change and deposition, and Smoluchowski's constant
// kernel.
#include "quonCommon/error.h"
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace quontest;

namespace {

struct Case {
    int bins = 20;
    double rad1 = 5e-7; // cm
    double vRat = 2.0;
    int distType = 0;
    int kernel = 1;
    int depMethod = 0;
    double ach = 0; // 1/s
    double tStep = 10, tSim = 600;
    int printFlags = 0;
};

// A room of 10 m2 floor, 40 m2 walls and 30 m3 at 298.15 K and 1 atm with u* = 1 cm/s and a
// log-normal start around 0.02 um; every stage before the time integration runs as in a run.
class SolverTest : public StageTest {
  protected:
    void TearDown() override {
        StageTest::TearDown();
        resultsStream = nullptr;
    }
    void solve(const Case& r) {
        release();
        grid_record(r.bins, r.rad1, r.vRat);
        model._distType = r.distType;
        model._geoMean = 0.02;
        model._geoStdDev = 1.5;
        model._numConc = 1e6;
        model._kernelType = r.kernel;
        model._depMethod = r.depMethod;
        model._ach = r.ach;
        model._tStep = r.tStep;
        model._tSim = r.tSim;
        test_room();
        allocate_arrays();
        air_properties();
        zone_properties();
        bin_properties();
        deposition_rates(model._depMethod);
        volume_fractions();
        initial_distribution();
        kernel_rates(model._kernelType);
        model._printFlags = r.printFlags;
        log_to_tmpfile();
        file.str("");
        resultsStream = &file;
        allocatedBefore = memAllocated;
        freedBefore = memFreed;
        solveQuon();
    }
    double airborne_volume() const {
        double v = 0;
        for (int k = 1; k <= model._iRad; ++k) v += model._concV[k];
        return v;
    }
    double initial_volume() const {
        double v = 0;
        for (int k = 1; k <= model._iRad; ++k) v += model._distrib[k] * model._volume[k];
        return v;
    }
    std::ostringstream file;
    std::uint64_t allocatedBefore = 0, freedBefore = 0;
};

TEST_F(SolverTest, CoagulationAloneMovesVolumeUpTheGridWithoutLosingIt) {
    Case r;
    r.tSim = 3600;
    r.printFlags = 1;
    solve(r);
    EXPECT_NEAR(airborne_volume() / initial_volume(), 1.0, 1e-12);
    double before = 0, after = 0;
    for (int k = 1; k <= r.bins; ++k) {
        before += model._distrib[k];
        after += model._concN[k];
        EXPECT_EQ(model._concDep[k], 0.0) << k;
        EXPECT_EQ(model._concAcr[k], 0.0) << k;
        EXPECT_NEAR(model._concN[k], model._concV[k] / model._volume[k], 1e-12 * model._concN[k]);
    }
    EXPECT_LT(after, 0.9 * before);
    // Bin 1 only loses, the last bin only gains.
    EXPECT_LT(model._concN[1], model._distrib[1]);
    EXPECT_GT(model._concN[r.bins], model._distrib[r.bins]);

    const std::string text = log_text();
    const std::string start = "quonSolve()\nFRACNAER = 0\nSolution method: ANALYTICAL\n\n=====";
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_NE(text.find("completed 360 of 360 time steps."), std::string::npos);
    EXPECT_NE(text.find("TotalVolInit/VolFinal 1.00000e+00 "), std::string::npos);
    // Work arrays: the index table of N + 2 ints, its row pointer and two volume totals.
    EXPECT_EQ(memAllocated - allocatedBefore, (20u + 2u) * 4u + 3u * 8u);
    EXPECT_EQ(memFreed - freedBefore, memAllocated - allocatedBefore);
}

TEST_F(SolverTest, ConstantKernelFollowsSmoluchowskisSolution) {
    // All particles start in bin 1; with K constant the total number falls as
    // N0 / (1 + K N0 t / 2) while the grid keeps each split number-conserving.
    Case r;
    r.bins = 40;
    r.distType = 2;
    r.kernel = 2;
    r.tStep = 5;
    r.tSim = 7200;
    solve(r);
    const double K = (model.TKELVIN * 1.1045264e-15) / (model._AMU * 3.0);
    double number = 0;
    for (int k = 1; k <= r.bins; ++k) number += model._concN[k];
    const double expected = 1e6 / (1.0 + K * 1e6 * 7200.0 / 2.0);
    EXPECT_NEAR(number / expected, 1.0, 0.002) << number << " vs " << expected;
    EXPECT_NEAR(airborne_volume() / initial_volume(), 1.0, 1e-12);
}

TEST_F(SolverTest, RemovalDecaysEachBinExponentiallyAndSharesByRate) {
    const struct {
        const char* name;
        int depMethod;
        double ach;
    } cases[] = {
        {"air change only", 0, 2.0 / 3600},
        {"deposition only", 2, 0},
        {"both", 2, 2.0 / 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Case r;
        r.kernel = 0;
        r.depMethod = c.depMethod;
        r.ach = c.ach;
        solve(r);
        const int steps = 60;
        for (int k = 1; k <= r.bins; ++k) {
            const double n0 = model._distrib[k];
            const double beta = c.depMethod == 0 ? 0.0 : model._beta[k];
            const double left = n0 * std::exp(-(beta + c.ach) * r.tStep * steps);
            EXPECT_NEAR(model._concN[k], left, 1e-12 * n0) << k;
            // The removed numbers, split in proportion to the two rates.
            const double removed = n0 - left;
            const double share = c.ach / (beta + c.ach);
            EXPECT_NEAR(model._concAcr[k], share * removed, 1e-12 * n0) << k;
            EXPECT_NEAR(model._concDep[k], (1 - share) * removed, 1e-12 * n0) << k;
            if (c.depMethod == 0) {
                EXPECT_EQ(model._concDep[k], 0.0);
            }
            if (c.ach == 0) {
                EXPECT_EQ(model._concAcr[k], 0.0);
            }
        }
    }
}

TEST_F(SolverTest, ZeroRemovalRateLeavesABinUntouched) {
    // A deposition method without rates and no air change: removal runs with zero rates.
    Case r;
    r.kernel = 0;
    r.depMethod = 3;
    solve(r);
    for (int k = 1; k <= r.bins; ++k) {
        EXPECT_NEAR(model._concN[k], model._distrib[k], 1e-15 * model._distrib[k]) << k;
        EXPECT_EQ(model._concDep[k], 0.0) << k;
        EXPECT_EQ(model._concAcr[k], 0.0) << k;
    }
    const std::string text = log_text();
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    EXPECT_NE(text.find("TotalVolInit/VolFinal 1.00000e+00 "), std::string::npos) << text;
}

TEST_F(SolverTest, NoStepWritesTheStartTwice) {
    Case r;
    r.tStep = 1;
    r.tSim = 0.5;
    solve(r);
    const std::string text = file.str();
    const std::size_t second = text.find("!time(s)", text.find("!time(s)") + 1);
    ASSERT_NE(second, std::string::npos);
    const std::size_t first = text.find("!time(s)");
    EXPECT_EQ(text.substr(first, second - first), text.substr(second));
    EXPECT_EQ(text.substr(first, 11), "!time(s)\n0\n");
    EXPECT_NE(log_text().find("completed 0 of 0 time steps."), std::string::npos);
}

} // namespace
