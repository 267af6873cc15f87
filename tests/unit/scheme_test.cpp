// The cell-average scheme as a run's coagulation: against Smoluchowski's solution for the
// constant kernel, its volume kept on the grid, its coagulated count, and the memory estimate
// that holds what its tables and work take.
#include "quon/run.h"
#include "quon/simulation.h"
#include "src/model/run_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

quon::Inputs constant_kernel(double step_s) {
    quon::Inputs in = quon::load_project_text(
                          "format = 1\n[grid]\nbins = 40\nfirst_diameter_um = 0.005\n"
                          "volume_ratio = 2\n[initial]\ndistribution = \"monodisperse\"\n"
                          "number_cm3 = 1e7\n[time]\nduration_s = 3600\nstep_s = " +
                              std::to_string(step_s) +
                              "\n[coagulation]\nkernel = \"constant\"\n[zone]\nvolume_m3 = 30\n",
                          "t.toml", ".")
                          .inputs;
    in.scheme = quon::CoagulationScheme::cell_average;
    return in;
}

double sum(const quon::BinValues& v) {
    double s = 0;
    for (const double x : v) s += x;
    return s;
}

TEST(CellAverageRun, FollowsSmoluchowskiAndKeepsTheVolume) {
    for (const double step : {5.0, 60.0}) {
        SCOPED_TRACE(step);
        quon::Context c;
        quon::Run run(c, constant_kernel(step));
        run.set_accounting(true);
        ASSERT_TRUE(run.prepare());
        const double n0 = sum(run.number_cm3()), v0 = sum(run.volume_cm3_cm3());
        ASSERT_TRUE(run.advance(run.planned_steps()));
        // The constant kernel of the run: 8 k T / (3 mu), cm3/s.
        const quon::SetupFacts f = run.setup_facts();
        const double K =
            8 * 1.380658e-16 * run.inputs().temperature_k / (3 * f.air_viscosity_g_cm_s);
        const double exact = n0 / (1 + K * n0 * 3600 / 2);
        const double n = sum(run.number_cm3());
        // The scheme's second-order step error: about 1e-5 at 5 s, 1e-3 at 60 s.
        EXPECT_NEAR(n / exact, 1, step < 10 ? 1e-4 : 3e-3);
        EXPECT_NEAR(sum(run.volume_cm3_cm3()) / v0, 1, 1e-13);
        const double coagulated =
            run.accounts().amount[static_cast<std::size_t>(quon::Pathway::coagulated)].number_cm3;
        EXPECT_NEAR(coagulated, n0 - n, 1e-12 * n0);
        run.finish();
    }
}

// The run's memory estimate is what a run may take before it starts: the record's arrays (the
// ledger) and the cell average's tables and each zone's work, which it holds with room to
// spare but not twice over; no splitting lists are made for it.
TEST(CellAverageRun, TheMemoryEstimateHoldsItsTablesAndWork) {
    for (const int bins : {30, 300}) {
        SCOPED_TRACE(bins);
        quon::Inputs in = constant_kernel(60);
        in.bin_count = bins;
        in.volume_ratio = std::pow(500.0, 3.0 / (bins - 1));
        quon::Context c;
        quon::Run run(c, in);
        run.set_compact(true);
        ASSERT_TRUE(run.prepare());
        const quon::Run::Record& r = quon::record_of(run);
        EXPECT_TRUE(r.coagulation.gains.empty() && r.coagulation.loss_rate.empty());
        const quon::CellAverageTables& t = r.cell_average;
        std::size_t taken = c.ledger.allocated + 8 * t.kernel_cm3_s.capacity() +
                            sizeof(quon::PartnerSegment) * t.segments.capacity() +
                            8 * t.kernel_cm3_s.capacity(); // the kernel's copy while built
        for (const quon::CellAverageWork& w : r.cell_average_work)
            for (const quon::CellAverageRates* e : {&w.start, &w.middle})
                taken += 8 * (e->rate.capacity() + e->born_number.capacity() * 6);
        const std::size_t estimate = quon::estimate_memory_bytes(in, true);
        EXPECT_GE(estimate, taken);
        EXPECT_LT(estimate, 2 * taken) << "an estimate far above the run refuses runs that fit";
        run.finish();
    }
}

} // namespace
