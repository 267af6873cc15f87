// The accuracy estimate: Richardson extrapolation on sequences with known errors, the refined
// grids and steps, the share of a bin above a diameter, the recommendation on a synthetic
// convergence, and the whole estimate on constant-kernel coagulation against Smoluchowski's
// closed form N(t) = N0 / (1 + K N0 t / 2).
#include "quon/accuracy.h"
#include "quon/constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using quon::richardson;

TEST(Richardson, RecoversErrorAndOrderOfCleanSequences) {
    // q(h) = 5 + c h^p at h = 1, 1/2, 1/4: the error of q(1) is c exactly.
    for (const double p : {1.0, 2.0, 3.0}) {
        for (const double c : {0.3, -0.02}) {
            const auto q = [&](double h) { return 5 + c * std::pow(h, p); };
            const auto e = richardson(q(1), q(0.5), q(0.25), 1);
            EXPECT_NEAR(e.error, c, 1e-12) << "p " << p;
            EXPECT_NEAR(e.order, p, 1e-9);
            EXPECT_FALSE(e.assumed);
        }
    }
}

TEST(Richardson, ErraticSequencesTakeTheNominalOrder) {
    struct Case {
        double q1, q2, q4, error;
    };
    // Nominal order 1: error = sign(q1 - q2) max(|q1 - q2|, 2 |q2 - q4|) / (1 - 1/2).
    const Case cases[] = {
        {1.0, 1.1, 1.05, -0.2},    // differences change sign
        {1.0, 0.99, 0.9899, 0.02}, // observed order 6.6, above 4
        {1.0, 0.999, 0.99, 0.036}, // observed order -3.3: the second difference dominates
    };
    for (const Case& c : cases) {
        const auto e = richardson(c.q1, c.q2, c.q4, 1);
        EXPECT_TRUE(e.assumed) << c.q1 << " " << c.q2 << " " << c.q4;
        EXPECT_EQ(e.order, 1);
        EXPECT_NEAR(e.error, c.error, 1e-12);
    }
    // Differences at rounding: converged, no error.
    const auto e = richardson(2.0, 2.0 + 1e-15, 2.0, 1);
    EXPECT_EQ(e.error, 0);
    EXPECT_FALSE(e.assumed);
}

TEST(RefinedRuns, KeepTheDiameterRangeAndTheEndTime) {
    quon::Inputs in;
    in.bin_count = 70;
    in.volume_ratio = 1.5;
    in.first_radius_cm = 1e-7;
    in.step_s = 7;
    in.duration_s = 100; // 14 steps end at 98 s
    const auto top = [](const quon::Inputs& x) {
        return std::pow(x.volume_ratio, (x.bin_count - 1.0) / 3.0) * x.first_radius_cm;
    };
    for (const int m : {2, 4}) {
        const quon::Inputs g = quon::refined_grid(in, m);
        EXPECT_EQ(g.bin_count, 69 * m + 1);
        EXPECT_NEAR(top(g) / top(in), 1, 1e-12);
        EXPECT_EQ(g.first_radius_cm, in.first_radius_cm);
        const quon::Inputs s = quon::refined_step(in, m);
        const int steps = static_cast<int>((s.duration_s + 1e-5) / s.step_s);
        EXPECT_EQ(steps, 14 * m);
        EXPECT_NEAR(steps * s.step_s, 98, 1e-9);
    }
}

TEST(NumberAbove, CountsTheBinHoldingTheDiameterByItsLogShare) {
    // Volume ratio 8: bin bounds d (2/9)^(1/3) and twice that.
    const quon::SizeGrid g = quon::size_grid_from_diameters({0.05, 0.1, 0.2}, 8, 1);
    const std::vector<double> n = {1, 10, 100};
    const double lo = 0.1 * std::cbrt(2.0 / 9.0); // bin 2 spans [lo, 2 lo]
    EXPECT_NEAR(quon::number_above(g, n, lo), 110, 1e-12);
    EXPECT_NEAR(quon::number_above(g, n, lo * std::sqrt(2.0)), 105, 1e-12);
    EXPECT_NEAR(quon::number_above(g, n, 1.0), 0, 1e-12);
}

// From 0.012 um on a grid of ratio 3 the first bin reaches down to 0.0095 um, past 0.01 um; on
// the refined ratio 3^(1/2) it starts at 0.0108 um. Both keep the first and last diameters, so
// both must have the same quantities: no number above 0.01 um on one and not the other.
TEST(Headline, SameQuantitiesOnGridsWhoseEdgesCrossADecade) {
    const auto names = [](double v, int bins) {
        quon::AccuracyRun r;
        std::vector<double> d;
        for (int k = 0; k < bins; ++k) d.push_back(0.012 * std::pow(v, k / 3.0));
        r.grid = quon::size_grid_from_diameters(d, v, 1);
        r.end.number_cm3.assign(d.size(), 1.0);
        std::vector<std::string> n;
        for (const quon::Quantity& q : quon::headline_quantities(r)) n.push_back(q.name);
        return n;
    };
    ASSERT_LT(quon::size_grid_from_diameters({0.012}, 3, 1).diameter_lower_um[0], 0.01);
    ASSERT_GT(quon::size_grid_from_diameters({0.012}, std::sqrt(3.0), 1).diameter_lower_um[0],
              0.01);
    const std::vector<std::string> coarse = names(3, 20), fine = names(std::sqrt(3.0), 39);
    EXPECT_EQ(coarse, fine);
    EXPECT_EQ(std::count(coarse.begin(), coarse.end(), "number_above_0.1um"), 1);
}

// A convergence made up: number = 1000 (1 + 0.04 ln v / ln 1.5 + 0.001 dt / 60), exactly first
// order in both, so the estimate must give 40 and 1 of the 1041 (3.842 % and 0.096 %), and the
// recommendation must bring (40/mg + 1/ms) / 1000, relative to the converged 1000, under half
// the 1 % threshold at least cost (1e-9 s x bins^3 + 1e-9 s x bins^2 x steps, bins 69 mg + 1,
// steps 60 ms): mg = 8 cannot, mg = 9 with ms = 2 (0.287 s) beats mg = 10, ms = 1 (0.359 s).
quon::AccuracyRun made_up_run(const quon::Project& p) {
    quon::AccuracyRun r;
    r.bins = p.inputs.bin_count;
    r.volume_ratio = p.inputs.volume_ratio;
    r.step_s = p.inputs.step_s;
    r.steps = static_cast<int>((p.inputs.duration_s + 1e-5) / p.inputs.step_s);
    r.setup_s = 1e-9 * r.bins * r.bins * r.bins;
    r.loop_s = 1e-9 * r.bins * r.bins * r.steps;
    r.grid = quon::size_grid_from_diameters({0.02, 0.03}, r.volume_ratio, 1); // no decade inside
    const double n =
        1000 * (1 + 0.04 * std::log(r.volume_ratio) / std::log(1.5) + 0.001 * r.step_s / 60);
    r.start.summary.number_cm3 = 2000;
    r.end.summary.number_cm3 = n;
    r.end.summary.volume_um3_cm3 = 1;
    r.end.summary.gmd_um = 0.02;
    r.end.summary.gsd = 1.4;
    r.end.summary.mass_ug_m3 = 1;
    r.end.summary.pm1_ug_m3 = 1;
    r.end.summary.pm2_5_ug_m3 = 1;
    r.end.summary.pm10_ug_m3 = 1;
    r.end.number_cm3 = {n, 0};
    return r;
}

// The project the made-up runs refine: 70 bins of ratio 1.5, 60 steps of 60 s.
quon::Project made_up_project() {
    quon::Project p;
    p.inputs.bin_count = 70;
    p.inputs.volume_ratio = 1.5;
    p.inputs.step_s = 60;
    p.inputs.duration_s = 3600;
    return p;
}

TEST(Estimate, FlagsAndRecommendsOnAKnownConvergence) {
    const quon::Project p = made_up_project();
    quon::AccuracyOptions o;
    o.runner = made_up_run;
    const quon::AccuracyReport r = quon::estimate_accuracy(p, o);
    ASSERT_EQ(r.runs.size(), 5u);
    EXPECT_EQ(r.runs[2].bins, 277);
    EXPECT_EQ(r.runs[4].steps, 240);
    const quon::AccuracyRow* number = nullptr;
    for (const auto& row : r.rows) {
        if (row.quantity == "number") number = &row;
        if (row.quantity == "volume" || row.quantity == "deposited_share") {
            EXPECT_FALSE(row.flagged) << row.quantity;
        }
    }
    ASSERT_NE(number, nullptr);
    const double value = 1000 * 1.041;
    EXPECT_NEAR(number->grid_error, 40 / value, 1e-9);
    EXPECT_NEAR(number->step_error, 1 / value, 1e-9);
    EXPECT_NEAR(number->grid_order, 1, 1e-6);
    EXPECT_TRUE(number->flagged);
    EXPECT_TRUE(r.rows.back().negligible) << "nothing is filtered";
    const quon::AccuracyRecommendation& rec = r.recommendation;
    EXPECT_TRUE(rec.needed);
    EXPECT_TRUE(rec.feasible);
    EXPECT_EQ(rec.grid_refinement, 9);
    EXPECT_EQ(rec.step_refinement, 2);
    EXPECT_EQ(rec.bins, 69 * rec.grid_refinement + 1);
    const std::string table = quon::format_accuracy_table(r);
    EXPECT_NE(table.find("FLAG"), std::string::npos);
    const std::string json = quon::accuracy_json(r);
    EXPECT_NE(json.find("\"rows\": [{\"quantity\": \"number\""), std::string::npos);
    EXPECT_NE(json.find("\"flagged\": true"), std::string::npos);
}

// Two made-up sweep cases of 70 bins and 60 steps: A as above (3.8 % grid, 0.1 % step error of
// the number), B mostly step error (0.1 % grid, 2 % step). The worst of them takes each row
// from the case with the larger error and asks every case for A's grid and B's step, at the
// cost of the made-up model there: 1e-9 s x (bins^3 + bins^2 x steps).
TEST(Estimate, WorstOfCasesTakesTheLargerErrorAndTheFinerOfEachRefinement) {
    const quon::Project p = made_up_project();
    quon::AccuracyOptions o;
    o.runner = made_up_run;
    quon::AccuracyReport a = quon::estimate_accuracy(p, o);
    a.project = "case-00000";
    o.runner = [](const quon::Project& q) {
        quon::AccuracyRun r = made_up_run(q);
        r.end.summary.number_cm3 =
            1000 * (1 + 0.001 * std::log(r.volume_ratio) / std::log(1.5) + 0.02 * r.step_s / 60);
        return r;
    };
    quon::AccuracyReport b = quon::estimate_accuracy(p, o);
    b.project = "case-00001";
    ASSERT_TRUE(a.recommendation.needed && b.recommendation.needed);
    ASSERT_GT(a.recommendation.grid_refinement, b.recommendation.grid_refinement);
    ASSERT_GT(b.recommendation.step_refinement, a.recommendation.step_refinement);

    const quon::AccuracyReport w = quon::worst_of({a, b});
    EXPECT_EQ(w.merged, 2);
    ASSERT_EQ(w.rows.size(), a.rows.size());
    const quon::AccuracyRow& number = w.rows.front();
    ASSERT_EQ(number.quantity, "number");
    EXPECT_EQ(number.from, "case-00000");
    EXPECT_EQ(number.grid_error, a.rows.front().grid_error);
    const quon::AccuracyRecommendation& rec = w.recommendation;
    EXPECT_TRUE(rec.needed && rec.feasible);
    EXPECT_EQ(rec.grid_refinement, a.recommendation.grid_refinement);
    EXPECT_EQ(rec.step_refinement, b.recommendation.step_refinement);
    const double bins = 69 * rec.grid_refinement + 1, steps = 60 * rec.step_refinement;
    EXPECT_EQ(rec.bins, bins);
    EXPECT_EQ(rec.steps, steps);
    EXPECT_NEAR(rec.estimated_wall_s, 1e-9 * (bins * bins * bins + bins * bins * steps),
                1e-6 * rec.estimated_wall_s);
    const std::string table = quon::format_accuracy_table(w);
    EXPECT_NE(table.find("2 cases"), std::string::npos);
    EXPECT_NE(table.find("FLAG  case-00000"), std::string::npos);
    EXPECT_NE(table.find("Recommended for every case"), std::string::npos);
}

// A step sequence whose differences change sign (q1 - q2 = 2, q2 - q4 = -1.5): the nominal
// order is assumed, and the error is the larger difference, max(2, 2^p 1.5), over 1 - 2^-p. The
// cell average's step is second order where coagulation alone changes the state; anything
// else in the step is split from it, first order.
TEST(Estimate, TheNominalStepOrderIsTheSchemesWhereNothingButCoagulationActs) {
    const struct {
        quon::CoagulationScheme scheme;
        double deposited; // the number the run deposits, #/cm3
        double order;
    } cases[] = {{quon::CoagulationScheme::split, 0, 1},
                 {quon::CoagulationScheme::cell_average, 0, 2},
                 {quon::CoagulationScheme::cell_average, 5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        quon::Project p = made_up_project();
        p.inputs.scheme = c.scheme;
        quon::AccuracyOptions o;
        o.runner = [&c](const quon::Project& q) {
            quon::AccuracyRun r = made_up_run(q);
            const double dt = q.inputs.step_s;
            r.end.summary.number_cm3 = 1000 + (dt == 60 ? 1.0 : dt == 30 ? -1.0 : 0.5);
            r.end.summary.pathway_number_cm3[static_cast<std::size_t>(quon::Pathway::deposited)] =
                c.deposited;
            return r;
        };
        const quon::AccuracyReport r = quon::estimate_accuracy(p, o);
        const quon::AccuracyRow& n = r.rows.front();
        ASSERT_EQ(n.quantity, "number");
        EXPECT_TRUE(n.step_order_assumed);
        EXPECT_EQ(n.step_order, c.order);
        const double f = std::pow(2.0, c.order);
        EXPECT_NEAR(n.step_error, std::max(2.0, f * 1.5) / (1 - 1 / f) / 1001, 1e-12);
        EXPECT_NE(quon::format_accuracy_table(r).find(c.order == 2 ? "or 2 (step)" : "or 1 (step)"),
                  std::string::npos);
    }
}

TEST(Estimate, RefusesAFinestGridAboveTheBinLimit) {
    quon::Project p;
    p.inputs.bin_count = 400;
    p.inputs.step_s = 1;
    p.inputs.duration_s = 1;
    quon::AccuracyOptions o;
    o.runner = made_up_run;
    EXPECT_THROW(quon::estimate_accuracy(p, o), quon::Error);
}

// Constant kernel from every particle in bin 1: the split conserves number below the last
// bin, so the grid error of the number is small and its step error nearly the whole error
// against the closed form, known exactly here.
TEST(Estimate, ConstantKernelNumberErrorMatchesTheClosedForm) {
    quon::Project p = quon::load_project(QUON_SOURCE_DIR "/examples/constant-kernel.qprj");
    p.inputs.step_s = 60; // 60 steps: a step error of a few 1e-3
    // K from the run log ("SMOLK = 5.9587e-10"): 5 digits, 1e-5 of K, far below the error.
    std::string log;
    quon::SimulationOptions so;
    so.sinks.out = [&](std::string_view t) { log += t; };
    so.log_mode = 1;
    { quon::Simulation sim(p, so); }
    const auto at = log.find("SMOLK =");
    ASSERT_NE(at, std::string::npos);
    const double K = std::stod(log.substr(at + 7));
    const double N0 = p.inputs.zones[0].number_cm3;
    const double exact = N0 / (1 + K * N0 * 3600 / 2);

    const quon::AccuracyReport r = quon::estimate_accuracy(p, {});
    const quon::AccuracyRow& n = r.rows.front();
    ASSERT_EQ(n.quantity, "number");
    const double truth = (n.value - exact) / n.value;
    ASSERT_GT(std::fabs(truth), 1e-3);
    EXPECT_NEAR(n.grid_error + n.step_error, truth, 0.05 * std::fabs(truth));
    EXPECT_LT(std::fabs(n.grid_error), 0.05 * std::fabs(truth));
    std::printf("true %.4e, estimated grid %.4e step %.4e\n", truth, n.grid_error, n.step_error);
    EXPECT_NEAR(n.step_order, 1, 0.1);

    // The cell average keeps every cell's births: its number error is its step's alone, of
    // second order, and the estimate finds it so. Its error, 3e-5, needs K to all its digits:
    // 8 k T / (3 mu) from the set-up's viscosity.
    p.inputs.scheme = quon::CoagulationScheme::cell_average;
    const double mu = quon::Simulation(p, {}).setup().air_viscosity_g_cm_s;
    const double K_exact = 8 * quon::constants::boltzmann * p.inputs.temperature_k / (3 * mu);
    ASSERT_NEAR(K_exact / K, 1, 1e-4);
    const double cell_exact = N0 / (1 + K_exact * N0 * 3600 / 2);
    const quon::AccuracyReport c = quon::estimate_accuracy(p, {});
    const quon::AccuracyRow& m = c.rows.front();
    const double cell_truth = (m.value - cell_exact) / m.value;
    ASSERT_GT(std::fabs(cell_truth), 1e-5);
    EXPECT_LT(std::fabs(cell_truth), 0.3 * std::fabs(truth));
    EXPECT_NEAR(m.step_order, 2, 0.15);
    EXPECT_FALSE(m.step_order_assumed);
    EXPECT_NEAR(m.grid_error + m.step_error, cell_truth, 0.1 * std::fabs(cell_truth));
}

} // namespace

// Exposure made up on the same refinements: the building's PM2.5 TWA 50 (1 + 0.02 ln v / ln 1.5)
// (first order in the grid, none in the step), a zone's peak number with an error of the step
// alone, the occupant's inhaled mass 10 (1 + 0.003 dt / 60); the times of peaks are no
// quantity, nor an amount of air.
TEST(Estimate, CoversEveryExposureMetricByItsSweepColumnName) {
    const quon::Project p = made_up_project();
    quon::AccuracyOptions o;
    o.runner = [](const quon::Project& q) {
        quon::AccuracyRun r = made_up_run(q);
        const double g = std::log(r.volume_ratio) / std::log(1.5), s = r.step_s / 60;
        quon::ExposureResults& e = r.exposure;
        e.present = true;
        e.rolling_window_s = 900;
        e.subjects.resize(3);
        e.subjects[0].zone = "kitchen";
        e.subjects[1].zone = "building";
        e.subjects[2].occupant = "cook";
        for (auto& subject : e.subjects)
            for (auto& m : subject.metrics) m.peak = m.twa = m.rolling_max = m.integral_h = 1;
        const std::size_t pm = 4, number = 0; // the order of the summary's quantities
        e.subjects[1].metrics[pm].twa = 50 * (1 + 0.02 * g);
        e.subjects[1].metrics[pm].peak_time_s = 600 * g; // would be flagged, were it counted
        e.subjects[0].metrics[number].peak = 2e4 * (1 + 0.02 * s);
        e.doses.resize(1);
        e.doses[0].inhaled_mass_ug = 10 * (1 + 0.003 * s);
        e.doses[0].air_m3 = 1 + g;
        return r;
    };
    ASSERT_EQ(std::string(quon::exposure_quantities[4].name), "pm2_5_ug_m3");
    const quon::AccuracyReport r = quon::estimate_accuracy(p, o);
    std::map<std::string, const quon::AccuracyRow*> rows;
    for (const auto& row : r.rows) rows[row.quantity] = &row;
    for (const char* name :
         {"peak_number_cm3", "twa_pm2_5_ug_m3", "rolling_15min_max_pm2_5_ug_m3",
          "integral_number_cm3", "kitchen.peak_number_cm3", "kitchen.twa_pm2_5_ug_m3",
          "cook.rolling_15min_max_number_cm3", "cook.integral_pm2_5_ug_m3", "cook.inhaled_number",
          "cook.inhaled_mass_ug", "cook.deposited_total_number", "cook.deposited_total_mass_ug"})
        EXPECT_EQ(rows.count(name), 1u) << name;
    for (const char* name : {"peak_time_pm2_5_ug_m3", "cook.inhaled_air_m3",
                             "rolling_15min_max_start_number_cm3", "twa_mass_ug_m3"})
        EXPECT_EQ(rows.count(name), 0u) << name;
    const quon::AccuracyRow& twa = *rows.at("twa_pm2_5_ug_m3");
    EXPECT_NEAR(twa.grid_error, 0.02 / 1.02, 1e-9);
    EXPECT_NEAR(twa.step_error, 0, 1e-12);
    EXPECT_TRUE(twa.flagged);
    const quon::AccuracyRow& peak = *rows.at("kitchen.peak_number_cm3");
    EXPECT_NEAR(peak.step_error, 0.02 / 1.02, 1e-9);
    EXPECT_TRUE(peak.flagged);
    const quon::AccuracyRow& dose = *rows.at("cook.inhaled_mass_ug");
    EXPECT_NEAR(dose.step_error, 0.003 / 1.003, 1e-9);
    EXPECT_FALSE(dose.flagged); // 0.3 % under the 1 % threshold
    EXPECT_NE(quon::format_accuracy_table(r).find("cook.deposited_total_mass_ug"),
              std::string::npos);
}
