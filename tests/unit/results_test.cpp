// Results file format and the end-of-run balance, on hand-made states.
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"
#include "src/results.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

using namespace quontest;

namespace {

class ResultsTest : public StageTest {
  protected:
    void SetUp() override {
        model = ModelState{};
        resultsStream = &file;
        log_to_tmpfile();
    }
    void TearDown() override {
        StageTest::TearDown();
        resultsStream = nullptr;
    }
    void allocate(int n, int components = 1) {
        model._NAERTY = components;
        model._iRad = n;
        allocate_arrays();
    }
    std::ostringstream file;
};

TEST_F(ResultsTest, HeaderAndSnapshotFormats) {
    model._iRad = 70;
    model._tSim = 3600;
    write_results_header();
    allocate(2);
    model._diamum[1] = 0.012;
    model._concN[1] = 1000;
    model._diamum[2] = 0.0137365;
    model._concN[2] = 0;
    writeSnapshot(0.0);
    // 35999 steps of 0.1 s held in single precision.
    writeSnapshot(35999 * static_cast<double>(0.1f));
    writeSnapshot(1e-5);
    file << 1234.5; // the rows leave general notation behind them
    const std::string rows = "!bin\tD(um)\tN(#/cm3)\n"
                             "1\t1.200000e-02\t1.000000e+03\n"
                             "2\t1.373650e-02\t0.000000e+00\n";
    EXPECT_EQ(file.str(), "!nBins\tsimTime(s)\n70\t3600\n"
                          "!time(s)\n0\n" +
                              rows + "!time(s)\n3599.9\n" + rows + "!time(s)\n1e-05\n" + rows +
                              "1234.5");
    EXPECT_EQ(log_text(), "");
}

TEST_F(ResultsTest, BalanceOfOneComponent) {
    // Volumes 1 and 2; start 4 and 1 particles; end with 1 and 2 airborne and, from bin 1,
    // 0.5 deposited and 0.5 exhausted (given as volumes). Initial volume 6, final volume
    // (1 + 0.5 + 0.5) * 1 + 2 * 2 = 6; numbers 5 before, 4 after.
    allocate(2);
    model._volume[1] = 1;
    model._volume[2] = 2;
    model._diamum[1] = 0.5;
    model._diamum[2] = 0.63;
    model._distrib[1] = 4;
    model._distrib[2] = 1;
    model._concN[1] = 1;
    model._concN[2] = 2;
    model._concDep[1] = 0.5;
    model._concAcr[1] = 0.5;
    SolverWork work;
    work.NRBIN = alc_vec<int*>(1, 1, "NRBIN");
    work.tvolinit = alc_vec<double>(1, 1, "tvolinit");
    work.tvolfin = alc_vec<double>(1, 1, "tvolfin");
    work.tvolinit[1] = 99; // cleared before the sums
    work.tvolfin[1] = 99;
    work.planned = 12;
    work.completed = 12;
    model._tStep = 0.5;
    write_summary(work);
    free_vec(work.NRBIN, 1);
    free_vec(work.tvolinit, 1);
    free_vec(work.tvolfin, 1);

    EXPECT_EQ(log_text(), "\n===== solveQuon() completed 12 of 12 time steps.\n"
                          "NumInit NumFinal\n"
                          "5.00000e+00 4.00000e+00 (#/cm3)\n"
                          "    VolInit    VolFinal\n"
                          "6.00000e+00 6.00000e+00 (cm3/cm3)\n"
                          "6.00000e+12 6.00000e+12 (um3/cm3)\n"
                          "Diff(Final-Init) -1.00000e+00 (#/cm3)\n"
                          "TotalVolInit/VolFinal 1.00000e+00 \"(1.0 = >Vol conserved exactly)\n"
                          "\n\"===== PARTICLE DISTRIBUTION DATA (final) =====\n"
                          "   bin     dia(um) dist(#/cm3)\n"
                          "     1 5.00000e-01 1.00000e+00\n"
                          "     2 6.30000e-01 2.00000e+00\n");
    EXPECT_EQ(file.str(), "!time(s)\n6\n!bin\tD(um)\tN(#/cm3)\n"
                          "1\t5.000000e-01\t1.000000e+00\n"
                          "2\t6.300000e-01\t2.000000e+00\n");
    // The removed amounts are left as numbers.
    EXPECT_EQ(model._concDep[1], 0.5);
    EXPECT_EQ(model._concAcr[2], 0.0);
}

TEST_F(ResultsTest, FurtherComponentsReportTheirAirborneVolume) {
    // Component 2 of bin k sits at index 2 + k; it held 3 + 5 and holds 4 + 4.
    allocate(2, 2);
    model._volume[1] = 1;
    model._volume[2] = 2;
    model._distrib[1] = 1;
    model._concN[1] = 1;
    model._distrib[3] = 3;
    model._distrib[4] = 5;
    model._concV[3] = 4;
    model._concV[4] = 4;
    SolverWork work;
    work.NRBIN = alc_vec<int*>(1, 2, "NRBIN");
    IndexedVec<int> block = alc_vec<int>(0, 7, "NRBIN");
    work.NRBIN[1] = block.block;
    work.NRBIN[2] = block.block + 4;
    work.NRBIN[2][1] = 3;
    work.NRBIN[2][2] = 4;
    work.tvolinit = alc_vec<double>(1, 2, "tvolinit");
    work.tvolfin = alc_vec<double>(1, 2, "tvolfin");
    write_summary(work);
    free_vec(block, 8);
    free_vec(work.NRBIN, 2);
    free_vec(work.tvolinit, 2);
    free_vec(work.tvolfin, 2);
    const std::string text = log_text();
    const std::string expected =
        "TotalVolInit/VolFinal 1.00000e+00 \"(1.0 = >Vol conserved exactly)\n"
        "Vol comp 1, VolBef/VolAft = 1.00000e+00 (if 1.0 => vol conserved exactly).\n"
        "\n\"===== PARTICLE DISTRIBUTION DATA (final) =====\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

} // namespace
