// Results file format and the end-of-run balance, on hand-made states.
#include "quon/run.h"
#include "src/model/run_record.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

using namespace quontest;

namespace {

// A run whose record is filled by hand; the results file in a string.
class ResultsTest : public StageTest {
  protected:
    quon::Run::Record& allocate(int n, int components = 1, double step = 0.5) {
        r.in.component_count = components;
        r.in.bin_count = n;
        r.in.step_s = step;
        run = std::make_unique<quon::Run>(r.ctx, r.in);
        quon::Run::Record& rec = quon::record_of(*run);
        quon::allocate_arrays(r.ctx, rec.inputs, rec.grid, rec.zones[0]);
        return rec;
    }
    std::unique_ptr<quon::Run> run;
    std::ostringstream file;
};

TEST_F(ResultsTest, HeaderAndSnapshotFormats) {
    r.in.duration_s = 3600;
    quon::Run::Record& rec = allocate(2);
    rec.grid.diameter_um[1] = 0.012;
    rec.zones[0].state.number_conc[1] = 1000;
    rec.grid.diameter_um[2] = 0.0137365;
    rec.zones[0].state.number_conc[2] = 0;
    quon::results_observer(file).on_start(*run);
    // 35999 steps of 0.1 s held in single precision.
    quon::write_snapshot(file, *run, 35999 * static_cast<double>(0.1f));
    quon::write_snapshot(file, *run, 1e-5);
    file << 1234.5; // the rows leave general notation behind them
    const std::string rows = "!bin\tD(um)\tN(#/cm3)\n"
                             "1\t1.200000e-02\t1.000000e+03\n"
                             "2\t1.373650e-02\t0.000000e+00\n";
    EXPECT_EQ(file.str(), "!nBins\tsimTime(s)\n2\t3600\n"
                          "!time(s)\n0\n" +
                              rows + "!time(s)\n3599.9\n" + rows + "!time(s)\n1e-05\n" + rows +
                              "1234.5");
    EXPECT_EQ(r.log, "");
}

TEST_F(ResultsTest, BalanceOfOneComponent) {
    // Volumes 1 and 2; start 4 and 1 particles; end with 1 and 2 airborne and, from bin 1,
    // 0.5 deposited and 0.5 exhausted (given as volumes). Initial volume 6, final volume
    // (1 + 0.5 + 0.5) * 1 + 2 * 2 = 6; numbers 5 before, 4 after.
    quon::Run::Record& rec = allocate(2);
    quon::Grid& grid = rec.grid;
    quon::State& state = rec.zones[0].state;
    quon::SolverWork& work = rec.work;
    grid.volume_cm3[1] = 1;
    grid.volume_cm3[2] = 2;
    grid.diameter_um[1] = 0.5;
    grid.diameter_um[2] = 0.63;
    state.initial_number[1] = 4;
    state.initial_number[2] = 1;
    state.number_conc[1] = 1;
    state.number_conc[2] = 2;
    state.removed_deposition[1] = 0.5;
    state.removed_air_change[1] = 0.5;
    work.component_rows = quon::Array<int*>(r.ctx, 1, 1, "NRBIN");
    work.volume_initial = quon::Array<double>(r.ctx, 1, 1, "tvolinit");
    work.volume_final = quon::Array<double>(r.ctx, 1, 1, "tvolfin");
    work.volume_initial[1] = 99; // cleared before the sums
    work.volume_final[1] = 99;
    work.planned = 12;
    work.completed = 12;
    const quon::Balance balance = quon::write_summary(rec);
    quon::results_observer(file).on_finish(*run, balance);
    EXPECT_EQ(balance.number_initial_cm3, 5.0);
    EXPECT_EQ(balance.number_final_cm3, 4.0);
    EXPECT_EQ(balance.volume_initial, std::vector<double>{6.0});
    EXPECT_EQ(balance.volume_final, std::vector<double>{6.0});

    EXPECT_EQ(r.log, "\n===== solveQuon() completed 12 of 12 time steps.\n"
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
    // The run's removed volumes are left as they were.
    EXPECT_EQ(state.removed_deposition[1], 0.5);
    EXPECT_EQ(state.removed_air_change[2], 0.0);
}

TEST_F(ResultsTest, FurtherComponentsReportTheirAirborneVolume) {
    // Component 2 of bin k sits at index 2 + k; it held 3 + 5 and holds 4 + 4.
    quon::Run::Record& rec = allocate(2, 2);
    quon::Grid& grid = rec.grid;
    quon::State& state = rec.zones[0].state;
    quon::SolverWork& work = rec.work;
    grid.volume_cm3[1] = 1;
    grid.volume_cm3[2] = 2;
    state.initial_number[1] = 1;
    state.number_conc[1] = 1;
    state.initial_number[3] = 3;
    state.initial_number[4] = 5;
    state.volume_conc[3] = 4;
    state.volume_conc[4] = 4;
    work.component_rows = quon::Array<int*>(r.ctx, 1, 2, "NRBIN");
    work.component_index = quon::Array<int>(r.ctx, 0, 7, "NRBIN");
    work.component_rows[1] = work.component_index.data();
    work.component_rows[2] = work.component_index.data() + 4;
    work.component_rows[2][1] = 3;
    work.component_rows[2][2] = 4;
    work.volume_initial = quon::Array<double>(r.ctx, 1, 2, "tvolinit");
    work.volume_final = quon::Array<double>(r.ctx, 1, 2, "tvolfin");
    quon::write_summary(rec);
    const std::string text = r.log;
    const std::string expected =
        "TotalVolInit/VolFinal 1.00000e+00 \"(1.0 = >Vol conserved exactly)\n"
        "Vol comp 1, VolBef/VolAft = 1.00000e+00 (if 1.0 => vol conserved exactly).\n"
        "\n\"===== PARTICLE DISTRIBUTION DATA (final) =====\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

} // namespace
