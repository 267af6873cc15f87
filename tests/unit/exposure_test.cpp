// Exposure metrics against closed forms (coagulation off): a square-wave source in one room for
// any step and output interval, an occupant moving between two zones and going outdoors, the
// respiratory deposition fit against its published values, and the refusals of inputs the
// metrics cannot use.
#include "quon/dataset.h"
#include "quon/exposure.h"
#include "quon/simulation.h"
#include "src/model/sources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quon::ExposureQuantity;

const quon::ExposureMetrics& metrics(const quon::ExposureSubject& s, ExposureQuantity q) {
    return s.metrics[static_cast<std::size_t>(q)];
}

double rounded(double x, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    return std::stod(text);
}

// Hinds, Aerosol Technology (2nd ed., 1999), eqs 11.1-11.4: the published regional fractions.
TEST(Exposure, RegionalDepositionIsHindssFitOfICRP66) {
    const struct {
        double d_um, head, tracheobronchial, alveolar;
    } cases[] = {{0.001, 0.7912, 0.1977, 0.01588},
                 {0.01, 0.1991, 0.2506, 0.4240},
                 {0.1, 0.02119, 0.02656, 0.1420},
                 {1, 0.2851, 0.02715, 0.1217},
                 {10, 0.8114, 0.01519, 0.01934}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d_um);
        const quon::RespiratoryDeposition r = quon::respiratory_deposition(c.d_um);
        EXPECT_EQ(rounded(r.head_airways, 4), c.head);
        EXPECT_EQ(rounded(r.tracheobronchial, 4), c.tracheobronchial);
        EXPECT_EQ(rounded(r.alveolar, 4), c.alveolar);
    }
    // The sum of the regions, capped at the inhalable fraction where it exceeds it.
    EXPECT_EQ(rounded(quon::respiratory_deposition(0.001).total, 4), 1);
    EXPECT_EQ(rounded(quon::respiratory_deposition(10).total, 4), 0.8379);
    EXPECT_EQ(rounded(quon::respiratory_deposition(0.1).total, 4), 0.1898);
}

// A source of E particles per second on from 255 s to 855 s in a room ventilated at 3 per hour:
// C rises as S (1 - e^(-a (t - on))) and decays from the switch-off. A(t) is its integral from 0.
struct SquareWave {
    double on = 255, off = 855, a = 3.0 / 3600, steady = 0;
    double c_off() const { return steady * -std::expm1(-a * (off - on)); }
    double integral(double t) const {
        if (t <= on) return 0;
        if (t <= off) return steady * ((t - on) + std::expm1(-a * (t - on)) / a);
        return integral(off) + c_off() * -std::expm1(-a * (t - off)) / a;
    }
};

quon::Project square_wave_project(const std::string& step) {
    quon::Project p = quon::load_project_text(
        "format = 1\n[grid]\nbins = 16\nfirst_diameter_um = 0.01\nvolume_ratio = 3\n"
        "[coagulation]\nkernel = \"none\"\n[time]\nduration_s = 3600\nstep_s = " +
            step +
            "\n[zone]\nvolume_m3 = 30\n[ventilation]\nair_changes_per_h = 3\n"
            "[[source]]\nname = \"stove\"\nnumber_rate_per_s = 3e9\ngmd_um = 0.08\ngsd = 1.6\n"
            "start_s = 255\nduration_s = 600\n",
        "t.toml", ".");
    p.inputs.exposure.given = true;
    return p;
}

// Peak, time-weighted average, highest 15-minute average and integral of the analytic curve,
// within 1e-9, whatever the output interval; every quantity follows the number by the ratio
// the emitted shape gives it, as every bin decays at the same rate.
TEST(Exposure, ASquareWaveGivesTheMetricsOfItsAnalyticCurve) {
    const struct {
        const char* step;
        double every_s, average_over_s;
    } cases[] = {
        {"1", 1, 28800}, {"1", 600, 0}, {"60", 60, 28800}, {"60", 600, 0}, {"60", 600, 1800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("step ") + c.step + ", every " + std::to_string(c.every_s) +
                     ", over " + std::to_string(c.average_over_s));
        quon::Project p = square_wave_project(c.step);
        p.inputs.exposure.average_over_s = c.average_over_s;
        quon::SimulationOptions options;
        options.every_s = c.every_s;
        quon::Simulation sim(p, options);
        ASSERT_TRUE(sim.advance_to_end());
        sim.finish();
        const quon::Series& s = sim.series();
        ASSERT_TRUE(s.exposure.present);
        ASSERT_EQ(s.exposure.subjects.size(), 1u);
        const quon::ExposureSubject& room = s.exposure.subjects[0];

        SquareWave w;
        const quon::SummaryRow& last = s.rows.back().summary;
        w.steady = last.number_of(quon::Pathway::emitted) / (w.off - w.on) / w.a;
        const double step = std::stod(c.step), run = 3600, window = 900;
        double best = -1, best_start = -1;
        for (double start = 0; start + window <= run + 1e-9; start += step) {
            const double mean = (w.integral(start + window) - w.integral(start)) / window;
            if (mean > best) {
                best = mean;
                best_start = start;
            }
        }
        const double period = c.average_over_s > 0 ? c.average_over_s : run;
        const double twa = w.integral(std::min(period, run)) / period;

        const quon::ExposureMetrics& n = metrics(room, ExposureQuantity::number);
        EXPECT_NEAR(n.peak, w.c_off(), 1e-9 * w.c_off());
        EXPECT_EQ(n.peak_time_s, w.off);
        EXPECT_NEAR(n.twa, twa, 1e-9 * twa);
        EXPECT_NEAR(n.rolling_max, best, 1e-9 * best);
        EXPECT_EQ(n.rolling_max_start_s, best_start);
        EXPECT_NEAR(n.integral_h, w.integral(run) / 3600, 1e-9 * w.integral(run) / 3600);

        // Any row with particles has the emitted shape.
        const quon::SummaryRow& shape = s.rows.back().summary;
        const double per_number[] = {1,
                                     shape.volume_um3_cm3 / shape.number_cm3,
                                     shape.mass_ug_m3 / shape.number_cm3,
                                     shape.pm1_ug_m3 / shape.number_cm3,
                                     shape.pm2_5_ug_m3 / shape.number_cm3,
                                     shape.pm10_ug_m3 / shape.number_cm3,
                                     shape.ldsa_um2_cm3 / shape.number_cm3};
        for (std::size_t q = 1; q < quon::exposure_quantity_count; ++q) {
            SCOPED_TRACE(quon::exposure_quantities[q].name);
            const quon::ExposureMetrics& m = room.metrics[q];
            const double k = per_number[q];
            EXPECT_GT(k, 0);
            EXPECT_NEAR(m.peak, n.peak * k, 1e-9 * n.peak * k);
            EXPECT_NEAR(m.twa, n.twa * k, 1e-9 * n.twa * k);
            EXPECT_NEAR(m.rolling_max, n.rolling_max * k, 1e-9 * n.rolling_max * k);
            EXPECT_NEAR(m.integral_h, n.integral_h * k, 1e-9 * n.integral_h * k);
        }
    }
}

// A window of 15.5 steps takes the half step after its whole steps by the shape of the curve
// through the step's known points.
TEST(Exposure, AWindowOfPartSteps) {
    quon::Project p = square_wave_project("60");
    p.inputs.exposure.rolling_window_s = 930;
    quon::Simulation sim(p, {});
    ASSERT_TRUE(sim.advance_to_end());
    sim.finish();
    SquareWave w;
    w.steady =
        sim.series().rows.back().summary.number_of(quon::Pathway::emitted) / (w.off - w.on) / w.a;
    double best = -1, best_start = -1;
    for (double start = 0; start + 930 <= 3600; start += 60) {
        const double mean = (w.integral(start + 930) - w.integral(start)) / 930;
        if (mean > best) {
            best = mean;
            best_start = start;
        }
    }
    const quon::ExposureMetrics& n =
        metrics(sim.series().exposure.subjects[0], ExposureQuantity::number);
    EXPECT_NEAR(n.rolling_max, best, 1e-5 * best);
    EXPECT_EQ(n.rolling_max_start_s, best_start);
}

// Two zones without flows between them: "kitchen" decays from its initial particles by its air
// change, "bedroom" fills from a source. One occupant cooks in the kitchen, then sleeps in the
// bedroom; another is outdoors for the first half hour, then away.
quon::Inputs two_rooms(double step_s) {
    const std::string grid = "format = 1\n[grid]\nbins = 14\nfirst_diameter_um = 0.01\n"
                             "volume_ratio = 2\n[coagulation]\nkernel = \"none\"\n[time]\n"
                             "duration_s = 3600\nstep_s = " +
                             std::to_string(step_s) + "\n";
    quon::Inputs kitchen =
        quon::load_project_text(grid + "[initial]\nnumber_cm3 = 2e4\ngmd_um = 0.05\ngsd = 1.5\n"
                                       "[zone]\nvolume_m3 = 20\n[ventilation]\n"
                                       "air_changes_per_h = 2\n",
                                "k.toml", ".")
            .inputs;
    const quon::Inputs bedroom =
        quon::load_project_text(grid + "[zone]\nvolume_m3 = 40\n[ventilation]\n"
                                       "air_changes_per_h = 0.5\n[[source]]\nname = \"s\"\n"
                                       "number_rate_per_s = 2e8\ngmd_um = 0.05\ngsd = 1.5\n",
                                "b.toml", ".")
            .inputs;
    quon::Inputs in = kitchen;
    in.format = 2;
    in.zones = {kitchen.zones[0], bedroom.zones[0]};
    in.zones[0].name = "kitchen";
    in.zones[1].name = "bedroom";
    // Outdoor air that enters nowhere: the zones keep their closed forms.
    in.outdoor.present = true;
    in.outdoor.size.modes = {{3000, 0.04, 1.7}};
    in.outdoor.penetration = 0;
    quon::Occupant cook;
    cook.name = "cook";
    cook.schedule = {{0, 0}, {1200, 1}};
    cook.activity = {{0, quon::Activity::light_exercise}, {1200, quon::Activity::sleeping}};
    quon::Occupant walker;
    walker.name = "walker";
    walker.schedule = {{0, quon::outdoors}, {1800, quon::away}};
    walker.breathing_m3_h = 0.9;
    in.occupants = {cook, walker};
    return in;
}

quon::Series run_series(const quon::Inputs& in) {
    quon::Project p;
    p.path = "two.toml";
    p.inputs = in;
    quon::Simulation sim(p, {});
    EXPECT_TRUE(sim.advance_to_end());
    sim.finish();
    return sim.series();
}

TEST(Exposure, AnOccupantBreathesEachZonesAnalyticIntegral) {
    const quon::Series s = run_series(two_rooms(10));
    const quon::ExposureResults& e = s.exposure;
    ASSERT_EQ(e.subjects.size(), 5u); // kitchen, bedroom, building, cook, walker
    ASSERT_EQ(e.doses.size(), 2u);

    // Kitchen: N0 e^(-a t); bedroom: G / b (1 - e^(-b t)), G its emission per cm3 and second.
    const double a = 2.0 / 3600, b = 0.5 / 3600;
    const double n0 = s.rows.front().zones[0].summary.number_cm3;
    const double g = s.rows.back().zones[1].summary.number_of(quon::Pathway::emitted) / 3600;
    const auto kitchen = [&](double t0, double t1) {
        return n0 * (std::exp(-a * t0) - std::exp(-a * t1)) / a;
    };
    const auto bedroom = [&](double t0, double t1) {
        return g / b * ((t1 - t0) + (std::expm1(-b * t1) - std::expm1(-b * t0)) / b);
    };
    const double cook = (1.5 / 3600) * kitchen(0, 1200) + (0.45 / 3600) * bedroom(1200, 3600);
    const quon::OccupantDose& dose = e.doses[0];
    EXPECT_NEAR(dose.inhaled_number, cook * 1e6, 1e-9 * cook * 1e6);
    EXPECT_NEAR(dose.air_m3, 1.5 / 3 + 0.45 * 2 / 3, 1e-12);
    const quon::ExposureMetrics& cook_n = metrics(e.subjects[3], ExposureQuantity::number);
    const double breathed = kitchen(0, 1200) + bedroom(1200, 3600);
    EXPECT_NEAR(cook_n.integral_h, breathed / 3600, 1e-9 * breathed / 3600);
    EXPECT_NEAR(cook_n.peak, n0, 1e-12 * n0);
    // The building: the zones' integrals weighted by their air.
    const double building = (20 * kitchen(0, 3600) + 40 * bedroom(0, 3600)) / 60;
    EXPECT_NEAR(metrics(e.subjects[2], ExposureQuantity::number).integral_h, building / 3600,
                1e-9 * building / 3600);

    // The walker breathes the outdoor air, constant, for half an hour, and nothing after.
    std::vector<double> radius, diameter, volume, width, log_width;
    const double lo = std::pow(2.0 / 3, 1.0 / 3), hi = std::pow(2.0, 1.0 / 3) * lo;
    for (std::size_t k = 0; k < s.grid.size(); ++k) {
        const double r = s.grid.diameter_um[k] / 2e4;
        radius.push_back(r);
        diameter.push_back(s.grid.diameter_um[k]);
        volume.push_back(s.grid.volume_cm3[k]);
        width.push_back(r * (hi - lo));
        log_width.push_back(std::log(hi / lo));
    }
    const quon::GridView view{14,           radius.data(),   diameter.data(), volume.data(),
                              width.data(), log_width.data()};
    double outdoor = 0;
    for (const double x : quon::distribution_on_grid(view, two_rooms(10).outdoor.size))
        outdoor += x;
    const quon::ExposureMetrics& walk = metrics(e.subjects[4], ExposureQuantity::number);
    EXPECT_NEAR(walk.peak, outdoor, 1e-9 * outdoor);
    EXPECT_NEAR(walk.twa, outdoor / 2, 1e-9 * outdoor);
    EXPECT_NEAR(e.doses[1].inhaled_number, 0.9 / 3600 * 1800 * outdoor * 1e6,
                1e-9 * 0.9 / 2 * outdoor * 1e6);

    // The curve at the output times: where each occupant is and what they breathe there.
    ASSERT_EQ(s.occupants, (std::vector<std::string>{"cook", "walker"}));
    const quon::SeriesRow& end = s.rows.back();
    EXPECT_EQ(end.occupants[0].place, "bedroom");
    EXPECT_EQ(end.occupants[0].breathing_m3_h, 0.45);
    EXPECT_NEAR(end.occupants[0].breathed[0], end.zones[1].summary.number_cm3,
                1e-12 * end.zones[1].summary.number_cm3);
    EXPECT_EQ(end.occupants[1].place, "away");
    EXPECT_TRUE(std::isnan(end.occupants[1].breathed[0]));
    EXPECT_EQ(end.occupants[0].inhaled_number, dose.inhaled_number);
}

// What deposits: every bin of these zones is below 0.5 um, so its physical diameter is the
// fit's; the kitchen and the bedroom hold the same shape, so the share deposited is the shape's
// mean of the fit, and the regions add up to the total.
TEST(Exposure, TheDepositedDoseIsTheInhaledDoseByTheFit) {
    const quon::Series s = run_series(two_rooms(10));
    const quon::OccupantDose& dose = s.exposure.doses[0];
    const quon::SeriesRow& row = s.rows.back();
    double number = 0, weighted[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < s.grid.size(); ++k) {
        ASSERT_LT(s.grid.diameter_upper_um[k], 0.5);
        const double n = row.zones[1].number_cm3[k];
        const quon::RespiratoryDeposition r = quon::respiratory_deposition(s.grid.diameter_um[k]);
        const double scale = r.total / (r.head_airways + r.tracheobronchial + r.alveolar);
        number += n;
        weighted[0] += n * r.head_airways * scale;
        weighted[1] += n * r.tracheobronchial * scale;
        weighted[2] += n * r.alveolar * scale;
        weighted[3] += n * r.total;
    }
    double regions = 0;
    for (std::size_t r = 0; r < quon::region_count; ++r) {
        SCOPED_TRACE(quon::region_names[r]);
        const double share = weighted[r] / number;
        EXPECT_NEAR(dose.deposited_number[r] / dose.inhaled_number, share, 1e-9 * share);
        if (r < 3) regions += dose.deposited_number[r];
    }
    EXPECT_NEAR(regions, dose.deposited_number[3], 1e-12 * regions);
    EXPECT_GT(dose.deposited_mass_ug[2], 0);
}

// Moves and activities inside a step split the step's integral by the shape of the curve through
// its known points: close to the closed form, not exact.
TEST(Exposure, AMoveInsideAStepSplitsItsIntegral) {
    quon::Inputs in = two_rooms(60);
    in.occupants[0].schedule = {{0, 0}, {1230, 1}};
    in.occupants[0].activity = {{0, quon::Activity::light_exercise},
                                {1230, quon::Activity::sleeping}};
    const quon::Series s = run_series(in);
    const double a = 2.0 / 3600, b = 0.5 / 3600;
    const double n0 = s.rows.front().zones[0].summary.number_cm3;
    const double g = s.rows.back().zones[1].summary.number_of(quon::Pathway::emitted) / 3600;
    const double kitchen = n0 * -std::expm1(-a * 1230) / a;
    const double bedroom =
        g / b * ((3600 - 1230) + (std::expm1(-b * 3600) - std::expm1(-b * 1230)) / b);
    const double cook = ((1.5 / 3600) * kitchen + (0.45 / 3600) * bedroom) * 1e6;
    EXPECT_NEAR(s.exposure.doses[0].inhaled_number, cook, 1e-5 * cook);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The files of a run of two zones and two occupants: the rows of the metrics and the doses, the
// occupants' curves at every output time, and the netCDF description, whose every variable fills
// its dimensions.
TEST(Exposure, TheFilesHoldTheMetricsTheDosesAndTheCurves) {
    quon::Inputs in = two_rooms(10);
    in.output_every_s = 600;
    const quon::Series s = run_series(in);
    std::ostringstream metric_file, curves;
    quon::write_exposure_csv(s, metric_file);
    quon::write_occupants_csv(s, curves);
    const std::vector<std::string> m = lines_of(metric_file.str());
    ASSERT_EQ(m.size(), 1u + 5 * 7 * 6 + 2 * 16)
        << "5 subjects x 7 quantities x 6 metrics, 2 doses";
    EXPECT_EQ(m[0], "zone,occupant,quantity,metric,value,unit,period_s");
    // Each line's value reads back as the metric's double; the units and periods as documented.
    const auto fields = [&](std::size_t i) {
        std::vector<std::string> f;
        std::istringstream in(m[i]);
        for (std::string x; std::getline(in, x, ',');) f.push_back(x);
        if (!m[i].empty() && m[i].back() == ',') f.push_back("");
        return f;
    };
    const quon::ExposureMetrics& kitchen =
        metrics(s.exposure.subjects[0], ExposureQuantity::number);
    const std::vector<std::vector<std::string>> want = {
        {"kitchen", "", "number_cm3", "peak", "", "#/cm3", "3600"},
        {"kitchen", "", "number_cm3", "peak_time", "0", "s", "3600"},
        {"kitchen", "", "number_cm3", "twa", "", "#/cm3", "3600"},
        {"kitchen", "", "number_cm3", "rolling_15min_max", "", "#/cm3", "900"},
        {"kitchen", "", "number_cm3", "rolling_15min_max_start", "0", "s", "900"},
        {"kitchen", "", "number_cm3", "integral", "", "#/cm3 h", "3600"}};
    const double values[] = {kitchen.peak,        0, kitchen.twa,
                             kitchen.rolling_max, 0, kitchen.integral_h};
    for (std::size_t i = 0; i < want.size(); ++i) {
        std::vector<std::string> f = fields(1 + i);
        ASSERT_EQ(f.size(), 7u) << m[1 + i];
        if (want[i][4].empty()) {
            EXPECT_EQ(std::stod(f[4]), values[i]) << m[1 + i];
            f[4] = "";
        }
        EXPECT_EQ(f, want[i]);
    }
    EXPECT_EQ(fields(1 + 2 * 42)[0], "building");
    EXPECT_EQ(fields(1 + 4 * 42 - 1)[1], "cook");
    const std::vector<std::string> air = fields(1 + 4 * 42);
    EXPECT_EQ(air[1] + " " + air[2] + " " + air[3] + " " + air[5], "cook air inhaled m3");
    EXPECT_NEAR(std::stod(air[4]), 1.5 / 3 + 0.45 * 2 / 3, 1e-12);
    const std::vector<std::string> last = fields(m.size() - 1);
    EXPECT_EQ(last[1] + " " + last[2] + " " + last[3] + " " + last[5],
              "walker mass deposited_total ug");
    EXPECT_EQ(std::stod(last[4]), s.exposure.doses[1].deposited_mass_ug[3]);
    const std::vector<std::string> c = lines_of(curves.str());
    ASSERT_EQ(c.size(), 1u + 7 * 2) << "7 output times, 2 occupants";
    EXPECT_EQ(c[0], "time_s,occupant,place,breathing_m3_h,number_cm3,volume_um3_cm3,mass_ug_m3,"
                    "pm1_ug_m3,pm2_5_ug_m3,pm10_ug_m3,ldsa_um2_cm3,inhaled_number,inhaled_mass_ug,"
                    "deposited_number,deposited_mass_ug");
    EXPECT_EQ(c[1].substr(0, 19), "0,cook,kitchen,1.5,");
    EXPECT_EQ(c[2].substr(0, 22), "0,walker,outdoors,0.9,");
    EXPECT_EQ(c.back().substr(0, 26), "3600,walker,away,0.9,,,,,,") << c.back();

    const quon::Dataset d = quon::describe_series(s);
    quon::check_dataset(d);
    const auto dim = [&](const std::string& name) {
        for (const quon::DatasetDimension& x : d.dims)
            if (x.name == name) return x.size;
        return std::size_t(0);
    };
    EXPECT_EQ(dim("subject"), 5u);
    EXPECT_EQ(dim("occupant"), 2u);
    EXPECT_EQ(dim("region"), 4u);
    bool twa = false;
    for (const quon::DatasetVariable& v : d.variables)
        if (v.name == "pm2_5_ug_m3_twa") {
            twa = true;
            EXPECT_EQ(v.values[3], s.exposure.subjects[3].metrics[4].twa);
        }
    EXPECT_TRUE(twa);
}

// What the metrics cannot use is refused where the run starts, naming the occupant and field.
TEST(Exposure, RefusesWhatTheMetricsCannotUse) {
    const struct {
        const char* what;
        void (*change)(quon::Inputs&);
        const char* says;
    } cases[] = {
        {"a place that is no zone", [](quon::Inputs& in) { in.occupants[0].schedule[1].place = 2; },
         "occupant cook: schedule at 1200 s names place 2, which is no zone, outdoors or away"},
        {"a negative breathing rate", [](quon::Inputs& in) { in.occupants[1].breathing_m3_h = -1; },
         "occupant walker: breathing_m3_h = -1 is not allowed"},
        {"a window longer than the run",
         [](quon::Inputs& in) { in.exposure.rolling_window_s = 3700; },
         "exposure.rolling_window_s = 3700 is not allowed; it must be at least the step (10 s) "
         "and at most the run (3600 s)"},
        {"a window shorter than a step", [](quon::Inputs& in) { in.exposure.rolling_window_s = 5; },
         "exposure.rolling_window_s = 5 is not allowed"},
        {"a negative period", [](quon::Inputs& in) { in.exposure.average_over_s = -1; },
         "exposure.average_over_s = -1 is not allowed"},
        {"the same name twice", [](quon::Inputs& in) { in.occupants[1].name = "cook"; },
         "occupant cook: name is the name of an occupant before it"},
        {"no name", [](quon::Inputs& in) { in.occupants[1].name = ""; },
         "occupant 2: name is empty"},
        {"a schedule that does not start at 0",
         [](quon::Inputs& in) { in.occupants[0].schedule[0].from_s = 5; },
         "occupant cook: schedule entry 1 at 5 s is not allowed"},
        {"times out of order", [](quon::Inputs& in) { in.occupants[0].activity[1].from_s = 0; },
         "occupant cook: activity entry 2 at 0 s is not allowed"},
        {"an activity that is no level",
         [](quon::Inputs& in) { in.occupants[0].activity[1].level = quon::Activity(7); },
         "occupant cook: activity at 1200 s is no level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quon::Project p;
        p.path = "two.toml";
        p.inputs = two_rooms(10);
        c.change(p.inputs);
        try {
            quon::Simulation sim(p, {});
            ADD_FAILURE() << "not refused";
        } catch (const quon::Error& e) {
            EXPECT_EQ(e.source, "exposure");
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// The default window of 15 minutes gives no rolling maximum to a shorter run, which is not
// refused; a format-1 project that asks for nothing measures nothing.
TEST(Exposure, DefaultsNeverRefuseAndMeasureOnlyWhenAsked) {
    quon::Project p = square_wave_project("10");
    p.inputs.duration_s = 600;
    quon::Simulation sim(p, {});
    ASSERT_TRUE(sim.advance_to_end());
    sim.finish();
    const quon::ExposureMetrics& n =
        metrics(sim.series().exposure.subjects[0], ExposureQuantity::number);
    EXPECT_TRUE(std::isnan(n.rolling_max));
    EXPECT_GT(n.peak, 0);

    p.inputs.exposure.given = false;
    quon::Simulation plain(p, {});
    ASSERT_TRUE(plain.advance_to_end());
    plain.finish();
    EXPECT_FALSE(plain.series().exposure.present);
    EXPECT_TRUE(plain.series().grid.alveolar_deposition.empty());
    EXPECT_TRUE(std::isnan(plain.series().rows[0].summary.ldsa_um2_cm3));
}

} // namespace
