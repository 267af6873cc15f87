// The model at measured samples against a closed form: without coagulation, a size-independent
// loss rate k makes every bin decay as exp(-k t), so a channel's mean over a sample [a, b] is
// N_c(0) (exp(-k a) - exp(-k b)) / (k (b - a)) and its value at an instant N_c(0) exp(-k t),
// with N_c(0) the channel's share of the bins at the start (each bin uniform in ln d, summed
// here on its own). Then the refusals of samples the run does not cover.
#include "src/fit/compare.h"

#include "quon/simulation.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quon;
using namespace quon::fit;

namespace {

// 0.5 per hour of deposition and 1 air change per hour: k = 1.5 / 3600 per s.
const char* kDecay = R"(format = 1
[grid]
bins = 30
first_diameter_um = 0.01
volume_ratio = 2.0
[initial]
number_cm3 = 1e4
gmd_um = 0.08
gsd = 1.8
[time]
step_s = 7.0
duration_s = 700.0
[coagulation]
kernel = "none"
[deposition]
model = "rate"
rate_per_h = 0.5
[zone]
volume_m3 = 30
[ventilation]
air_changes_per_h = 1.0
)";
constexpr double k = 1.5 / 3600;

SimulationOptions quiet() {
    SimulationOptions o;
    o.every_s = 0;
    o.keep_distributions = false;
    return o;
}

// The number in [lo, hi] um at the start: each bin's number by the share of its ln width inside.
double start_number(const Simulation& sim, double lo, double hi) {
    const SizeGrid& g = sim.grid();
    const BinValues n = sim.run().number_cm3();
    double sum = 0;
    for (std::size_t b = 0; b < g.size(); ++b) {
        const double a = std::log(g.diameter_lower_um[b]), c = std::log(g.diameter_upper_um[b]);
        const double inside = std::min(c, std::log(hi)) - std::max(a, std::log(lo));
        if (inside > 0) sum += n[b] * inside / (c - a);
    }
    return sum;
}

Data channels_data(const std::vector<std::pair<double, double>>& times) {
    Data d;
    d.file = "decay.csv";
    for (const auto& [t, length] : times) {
        DataSample s;
        s.time_s = t;
        s.sample_s = length;
        s.channels = {{0.03, 0.07}, {0.07, 0.2}};
        s.value = {1, 1};
        s.number_cm3 = {1, 1};
        s.line = {1, 2};
        d.samples.push_back(s);
    }
    return d;
}

TEST(FitCompare, SampleMeansAndInstantsMeetTheExponentialDecay) {
    const Project p = load_project_text(kDecay, "decay.toml", ".");
    Simulation sim(p, quiet());
    const double n1 = start_number(sim, 0.03, 0.07), n2 = start_number(sim, 0.07, 0.2);
    const double w1 = std::log10(0.07 / 0.03), w2 = std::log10(0.2 / 0.07);
    // Samples off the steps, one inside a single step, instants between steps and on one.
    const std::vector<std::pair<double, double>> times = {{33.3, 20.0}, {100.0, 60.0}, {351.5, 3.0},
                                                          {12.25, 0},   {70.0, 0},     {699.0, 0}};
    const Data data = channels_data(times);
    const Comparison c(data, sim.grid(), 7.0, sim.planned_steps(), 0, 0);
    std::vector<double> model;
    ASSERT_TRUE(c.evaluate(sim, model));
    ASSERT_EQ(model.size(), 2 * times.size());
    for (std::size_t s = 0; s < times.size(); ++s) {
        const auto [t, length] = times[s];
        const double a = t - length / 2, b = t + length / 2;
        const double shape =
            length > 0 ? (std::exp(-k * a) - std::exp(-k * b)) / (k * (b - a)) : std::exp(-k * t);
        EXPECT_NEAR(model[2 * s] / (n1 * shape / w1), 1, 1e-11) << t;
        EXPECT_NEAR(model[2 * s + 1] / (n2 * shape / w2), 1, 1e-11) << t;
    }
}

TEST(FitCompare, ATotalNumberIsTheSumOverEveryBin) {
    const Project p = load_project_text(kDecay, "decay.toml", ".");
    Simulation sim(p, quiet());
    const double total = start_number(sim, 1e-9, 1e9);
    Data d;
    d.file = "cpc.csv";
    d.quantity = Quantity::number;
    for (double t : {0.0, 50.0, 333.0}) {
        DataSample s;
        s.time_s = t;
        s.value = {1};
        s.number_cm3 = {1};
        s.line = {1};
        d.samples.push_back(s);
    }
    const Comparison c(d, sim.grid(), 7.0, sim.planned_steps(), 0, 0);
    std::vector<double> model;
    ASSERT_TRUE(c.evaluate(sim, model));
    for (std::size_t i = 0; i < model.size(); ++i)
        EXPECT_NEAR(model[i] / (total * std::exp(-k * d.samples[i].time_s)), 1, 1e-11);
}

TEST(FitCompare, SamplesTheRunDoesNotCoverAreRefusedWithTheirLine) {
    const Project p = load_project_text(kDecay, "decay.toml", ".");
    Simulation sim(p, quiet());
    struct Case {
        double t, length;
        std::vector<measure::Channel> channels;
        measure::DiameterType type;
        const char* message;
    };
    const Case cases[] = {
        {695,
         20,
         {{0.03, 0.07}},
         measure::DiameterType::geometric,
         "decay.csv:9: the sample at 695 s spans 685 to 705 s, outside the simulated time 0 to "
         "700 s"},
        {100,
         0,
         {{0.03, 50.0}},
         measure::DiameterType::geometric,
         "decay.csv:9: the channel 0.03 to 50 um reaches beyond the model's grid"},
        {100,
         0,
         {{0.03, 0.07}},
         measure::DiameterType::optical,
         "decay.csv: the channels are optical"},
        {100,
         0,
         {{0.03, 0.07}},
         measure::DiameterType::mobility,
         "decay.csv: the channels are mobility diameters; give the particles' dynamic shape"},
    };
    for (const Case& c : cases) {
        Data d;
        d.file = "decay.csv";
        d.diameter_type = c.type;
        DataSample s;
        s.time_s = c.t;
        s.sample_s = c.length;
        s.channels = c.channels;
        s.value = {1};
        s.number_cm3 = {1};
        s.line = {9};
        d.samples.push_back(s);
        try {
            Comparison(d, sim.grid(), 7.0, sim.planned_steps(), 0, 0);
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

TEST(FitCompare, SegmentsAreLinearInTheLogarithmOrInTheValueWhereOneIsZero) {
    // exp(x) from 1 at 0 to e at 1.
    EXPECT_NEAR(segment_integral(1, std::exp(1.0), 0.2, 0.7), std::exp(0.7) - std::exp(0.2), 1e-15);
    EXPECT_NEAR(segment_value(1, std::exp(1.0), 0.3), std::exp(0.3), 1e-15);
    EXPECT_NEAR(segment_integral(2, 2, 0.1, 0.6), 1.0, 1e-15);
    // 0 to 4, linear: the integral of 4 x over [0.5, 1] is 1.5.
    EXPECT_NEAR(segment_integral(0, 4, 0.5, 1), 1.5, 1e-15);
    EXPECT_NEAR(segment_value(0, 4, 0.25), 1.0, 1e-15);
}

} // namespace
