// Initial size distribution: the log-normal discretisation against its analytic totals, and the
// starts with every particle in bin 1.
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace quontest;

namespace {

class DistributionTest : public StageTest {
  protected:
    void SetUp() override {
        model = ModelState{};
        model._NAERTY = 1;
        log_to_tmpfile();
    }
    // A grid of n bins from radius rad1 (cm), volume ratio vRat, over air at 298.15 K, 1 atm.
    void grid(int n, double rad1, double vRat) {
        model._iRad = n;
        model._rad1 = rad1;
        model._vRat = vRat;
        allocate_arrays();
        air_properties();
        bin_properties();
    }
};

TEST_F(DistributionTest, LogNormalOnACoveringGridMatchesItsAnalyticTotals) {
    const struct {
        double geoMean, geoStdDev, numConc;
    } cases[] = {{0.02, 1.4, 1e6}, {0.1, 2.0, 5e4}, {0.05, 1.2, 1e3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geoMean);
        model = ModelState{};
        model._NAERTY = 1;
        model._distType = 0;
        model._geoMean = c.geoMean;
        model._geoStdDev = c.geoStdDev;
        model._numConc = c.numConc;
        // 100 bins of volume ratio 1.5 span radii of 1e-8 to 6.4e-4 cm.
        grid(100, 1e-8, 1.5);
        model._printFlags = 8;
        initial_distribution();

        double sumNum = 0, sumDVol = 0;
        for (int i = 1; i <= 100; ++i) {
            sumNum += model._distrib[i];
            sumDVol += model._distrib[i] * model._volume[i];
        }
        EXPECT_NEAR(sumNum / c.numConc, 1.0, 0.01);
        // exp(4.5 ln^2 sg) (4/3) pi (Dg/2)^3 N, in um3/cm3.
        const double s = std::log(c.geoStdDev);
        const double analytic =
            std::exp(4.5 * s * s) * 4.0 / 3.0 * PI * std::pow(c.geoMean / 2.0, 3.0) * c.numConc;
        EXPECT_NEAR(1e12 * sumDVol / analytic, 1.0, 0.01);

        // The logged totals are the same sums, printed after their heading.
        char totals[128];
        std::snprintf(totals, sizeof totals,
                      "     SumNum      _aNumb     SumDVol    AnalDVol\n"
                      "%11.5e %11.5e %11.5e %11.5e\n\n",
                      sumNum, c.numConc, sumDVol, analytic);
        const std::string text = log_text();
        ASSERT_GE(text.size(), std::string(totals).size());
        EXPECT_EQ(text.substr(text.size() - std::string(totals).size()), totals);
        release();
        log_to_tmpfile();
    }
}

TEST_F(DistributionTest, TailsUnderflowToZero) {
    model._geoMean = 0.05;
    model._geoStdDev = 1.1;
    grid(200, 1e-8, 1.5);
    initial_distribution();
    for (int i = 1; i <= 200; ++i) EXPECT_GE(model._distrib[i], 0.0) << i;
    EXPECT_EQ(model._distrib[1], 0.0);
    EXPECT_EQ(model._distrib[200], 0.0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(DistributionTest, EveryParticleInBinOneStarts) {
    const struct {
        int type;
        const char* label;
    } cases[] = {{1, "Monodispersed"}, {2, "Smoluchowski"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        model = ModelState{};
        model._NAERTY = 1;
        model._distType = c.type;
        model._numConc = 2.5e5;
        model._geoMean = 0.3; // not used by these starts
        grid(3, 5e-7, 2.0);
        // Earlier contents are cleared below index _IAERO; the entry at _IAERO is not touched.
        for (int k = 1; k <= model._IAERO; ++k) model._distrib[k] = -1;
        for (int k = 0; k <= model._IAERO; ++k) model._concV[k] = -1;
        model._printFlags = 8;
        initial_distribution();
        EXPECT_EQ(model._distrib[1], 2.5e5);
        EXPECT_EQ(model._distrib[2], 0.0);
        EXPECT_EQ(model._distrib[3], 0.0);
        EXPECT_EQ(model._distrib[4], -1.0);
        for (int k = 0; k <= 3; ++k) EXPECT_EQ(model._concV[k], 0.0) << k;
        EXPECT_EQ(model._concV[4], -1.0);
        EXPECT_EQ(log_text(), "\n===== INITIAL PARTICLE DISTRIBUTION DATA (" +
                                  std::string(c.label) +
                                  ") =====\n"
                                  "bin     dia(um) dist(#/cm3)\n"
                                  "  1 1.00000e-02 2.50000e+05\n"
                                  "  2 1.25992e-02 0.00000e+00\n"
                                  "  3 1.58740e-02 0.00000e+00\n"
                                  "    geoMean   geoStdDev\n"
                                  "3.00000e-01 1.40000e+00\n");
        release();
        log_to_tmpfile();
    }
}

} // namespace
