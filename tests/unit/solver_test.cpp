// Time integration on small grids against conservation laws and closed-form solutions: pure
// coagulation, exponential removal by air change and deposition, and Smoluchowski's constant
// kernel.
#include "quon/run.h"
#include "src/model/run_record.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    // Runs the case through a run: its stages, then the time loop with the detail bits of
    // the case, the summary and the final distribution; the record is then handed to r.
    void solve(const Case& c) {
        r.grid_inputs(c.bins, c.rad1, c.vRat);
        r.in.zones[0].distribution = static_cast<quon::Distribution>(c.distType);
        r.in.zones[0].gmd_um = 0.02;
        r.in.zones[0].gsd = 1.5;
        r.in.zones[0].number_cm3 = 1e6;
        r.in.kernel = static_cast<quon::Kernel>(c.kernel);
        r.in.zones[0].deposition = static_cast<quon::Deposition>(c.depMethod);
        r.in.zones[0].air_changes_per_s = c.ach;
        r.in.step_s = c.tStep;
        r.in.duration_s = c.tSim;
        r.test_room();
        quon::Run run(r.ctx, r.in);
        quon::Run::Record& rec = quon::record_of(run);
        run.add_observer(quon::results_observer(file));
        quon::run_stages(rec);
        r.ctx.detail_bits = c.printFlags;
        r.log.clear();
        file.str("");
        allocatedBefore = r.ctx.ledger.allocated;
        freedBefore = r.ctx.ledger.freed;
        run.prepare();
        run.advance(run.planned_steps());
        const quon::Balance balance = quon::write_summary(rec);
        for (const quon::Observer& o : rec.observers) o.on_finish(run, balance);
        rec.work = quon::SolverWork{};
        r.air = rec.air;
        r.grid = std::move(rec.grid);
        r.state = std::move(rec.zones[0].state);
        r.rates = std::move(rec.zones[0].rates);
    }
    double airborne_volume() const {
        double v = 0;
        for (int k = 1; k <= r.in.bin_count; ++k) v += r.state.volume_conc[k];
        return v;
    }
    double initial_volume() const {
        double v = 0;
        for (int k = 1; k <= r.in.bin_count; ++k)
            v += r.state.initial_number[k] * r.grid.volume_cm3[k];
        return v;
    }
    std::ostringstream file;
    std::uint64_t allocatedBefore = 0, freedBefore = 0;
};

TEST_F(SolverTest, CoagulationAloneMovesVolumeUpTheGridWithoutLosingIt) {
    Case run;
    run.tSim = 3600;
    run.printFlags = 1;
    solve(run);
    EXPECT_NEAR(airborne_volume() / initial_volume(), 1.0, 1e-12);
    double before = 0, after = 0;
    for (int k = 1; k <= run.bins; ++k) {
        before += r.state.initial_number[k];
        after += r.state.number_conc[k];
        EXPECT_EQ(r.state.removed_deposition[k], 0.0) << k;
        EXPECT_EQ(r.state.removed_air_change[k], 0.0) << k;
        EXPECT_NEAR(r.state.number_conc[k], r.state.volume_conc[k] / r.grid.volume_cm3[k],
                    1e-12 * r.state.number_conc[k]);
    }
    EXPECT_LT(after, 0.9 * before);
    // Bin 1 only loses, the last bin only gains.
    EXPECT_LT(r.state.number_conc[1], r.state.initial_number[1]);
    EXPECT_GT(r.state.number_conc[run.bins], r.state.initial_number[run.bins]);

    const std::string text = r.log;
    const std::string start = "quonSolve()\nFRACNAER = 0\nSolution method: ANALYTICAL\n\n=====";
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_NE(text.find("completed 360 of 360 time steps."), std::string::npos);
    EXPECT_NE(text.find("TotalVolInit/VolFinal 1.00000e+00 "), std::string::npos);
    // Work arrays: the index table of N + 2 ints, its row pointer and two volume totals.
    EXPECT_EQ(r.ctx.ledger.allocated - allocatedBefore, (20u + 2u) * 4u + 3u * 8u);
    EXPECT_EQ(r.ctx.ledger.freed - freedBefore, r.ctx.ledger.allocated - allocatedBefore);
}

TEST_F(SolverTest, ConstantKernelFollowsSmoluchowskisSolution) {
    // All particles start in bin 1; with K constant the total number falls as
    // N0 / (1 + K N0 t / 2) while the grid keeps each split number-conserving.
    Case run;
    run.bins = 40;
    run.distType = 2;
    run.kernel = 2;
    run.tStep = 5;
    run.tSim = 7200;
    solve(run);
    const double K = (r.in.temperature_k * 1.1045264e-15) / (r.air.viscosity_g_cm_s * 3.0);
    double number = 0;
    for (int k = 1; k <= run.bins; ++k) number += r.state.number_conc[k];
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
        Case run;
        run.kernel = 0;
        run.depMethod = c.depMethod;
        run.ach = c.ach;
        solve(run);
        const int steps = 60;
        for (int k = 1; k <= run.bins; ++k) {
            const double n0 = r.state.initial_number[k];
            const double beta = c.depMethod == 0 ? 0.0 : r.rates.deposition_rate_per_s[k];
            const double left = n0 * std::exp(-(beta + c.ach) * run.tStep * steps);
            EXPECT_NEAR(r.state.number_conc[k], left, 1e-12 * n0) << k;
            // The removed numbers (the run keeps them as volumes), split in proportion to the
            // two rates.
            const double removed = n0 - left;
            const double share = c.ach / (beta + c.ach);
            EXPECT_NEAR(r.state.removed_air_change[k] / r.grid.volume_cm3[k], share * removed,
                        1e-12 * n0)
                << k;
            EXPECT_NEAR(r.state.removed_deposition[k] / r.grid.volume_cm3[k], (1 - share) * removed,
                        1e-12 * n0)
                << k;
            if (c.depMethod == 0) {
                EXPECT_EQ(r.state.removed_deposition[k], 0.0);
            }
            if (c.ach == 0) {
                EXPECT_EQ(r.state.removed_air_change[k], 0.0);
            }
        }
    }
}

TEST_F(SolverTest, ZeroRemovalRateLeavesABinUntouched) {
    // A deposition method without rates and no air change: removal runs with zero rates.
    Case run;
    run.kernel = 0;
    run.depMethod = 3;
    solve(run);
    for (int k = 1; k <= run.bins; ++k) {
        EXPECT_NEAR(r.state.number_conc[k], r.state.initial_number[k],
                    1e-15 * r.state.initial_number[k])
            << k;
        EXPECT_EQ(r.state.removed_deposition[k], 0.0) << k;
        EXPECT_EQ(r.state.removed_air_change[k], 0.0) << k;
    }
    const std::string text = r.log;
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    EXPECT_NE(text.find("TotalVolInit/VolFinal 1.00000e+00 "), std::string::npos) << text;
}

TEST_F(SolverTest, NoStepWritesTheStartTwice) {
    Case run;
    run.tStep = 1;
    run.tSim = 0.5;
    solve(run);
    const std::string text = file.str();
    const std::size_t second = text.find("!time(s)", text.find("!time(s)") + 1);
    ASSERT_NE(second, std::string::npos);
    const std::size_t first = text.find("!time(s)");
    EXPECT_EQ(text.substr(first, second - first), text.substr(second));
    EXPECT_EQ(text.substr(first, 11), "!time(s)\n0\n");
    EXPECT_NE(r.log.find("completed 0 of 0 time steps."), std::string::npos);
}

} // namespace

namespace {

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The legacy pass sums what coagulation removes in the same sweep: its state and its count
// keep the bits of the separate coagulation, removal and numbers, step after step, for every
// example (deposition methods, kernels, air change) and chunks of several steps.
TEST(LegacyPass, CountsCoagulationAsTheSeparateStagesDo) {
    for (const char* name : {"room", "classroom", "kitchen-cooking", "constant-kernel"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(QUON_SOURCE_DIR) + "/examples/" + name + ".qprj";
        quon::Context context;
        std::ifstream in(path);
        const quon::Inputs inputs = quon::load_legacy_project(context, in, path);
        quon::Run fused(context, inputs), staged(context, inputs);
        for (quon::Run* run : {&fused, &staged}) {
            run->set_compact(true);
            run->set_accounting(true);
            ASSERT_TRUE(run->prepare());
        }
        quon::Run::Record& a = quon::record_of(fused);
        quon::Run::Record& b = quon::record_of(staged);
        ASSERT_EQ(a.processes.size(), 1u) << "a lone zone without extensions takes the pass";
        double count_a = 0, count_b = 0;
        const int n = inputs.bin_count;
        for (int chunk : {1, 7, 50}) {
            ASSERT_EQ(quon::take_steps(a.coagulation, a.steps[0], chunk, nullptr, &count_a), chunk);
            for (int s = 0; s < chunk; ++s) {
                quon::coagulate(b.coagulation, b.steps[0], &count_b);
                quon::remove_deposited_and_exhausted(b.steps[0]);
                quon::numbers_from_volumes(b.coagulation, b.steps[0]);
            }
            EXPECT_TRUE(same_bits(count_a, count_b)) << count_a << " " << count_b;
            EXPECT_GT(count_a, 0);
            for (int k = 1; k <= n; ++k) {
                EXPECT_TRUE(same_bits(a.steps[0].volume[k], b.steps[0].volume[k])) << k;
                EXPECT_TRUE(same_bits(a.steps[0].number[k - 1], b.steps[0].number[k - 1])) << k;
                EXPECT_TRUE(
                    same_bits(a.steps[0].removed_dep[k - 1], b.steps[0].removed_dep[k - 1]));
                EXPECT_TRUE(
                    same_bits(a.steps[0].removed_air[k - 1], b.steps[0].removed_air[k - 1]));
            }
        }
    }
}

} // namespace
