// Measured data as model inputs, run through the library as the front ends run them: a measured
// sample as a zone's start (the number inside the grid kept, what lies outside reported), the
// outdoor air over time from measured samples and from totals with a shape against the closed
// forms of a step and a ramp, a source's mass rate turned into number, and the project's
// refusals of measured inputs and instruments with their key and line.
#include "quon/constants.h"
#include "quon/error.h"
#include "quon/measurements.h"
#include "quon/simulation.h"
#include "src/research/output/columns.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace quontest;

namespace {

// 40 bins from 0.01 um, volume ratio 2: bounds about 0.0087 to 92 um.
const std::string kGrid = "format = 1\n[grid]\nbins = 40\nfirst_diameter_um = 0.01\n"
                          "volume_ratio = 2\n[coagulation]\nkernel = \"none\"\n";

const std::string kTableHeader =
    "# quon measurements 1\ntime_s,sample_s,lower_um,upper_um,diameter_type,dN_dlog10Dp_cm3\n";

quon::Simulation simulate(const TempDir& dir, const std::string& text) {
    const quon::Project p = quon::load_project_text(text, "t.toml", dir.path);
    return quon::Simulation(p, {});
}

void run_to_end(quon::Simulation& sim) {
    ASSERT_TRUE(sim.advance_to_end());
    sim.finish();
}

// The number of channels of dN/dlog10Dp y between lo and hi that lies within [from, to].
double number_within(double lo, double hi, double y, double from, double to) {
    const double a = std::max(lo, from), b = std::min(hi, to);
    return a < b ? y * std::log10(b / a) : 0.0;
}

double initial_total(const quon::Series& s) {
    double total = 0;
    for (double n : s.rows.front().number_cm3) total += n;
    return total;
}

// A sample reaching below and above the grid: the start holds what lies inside the bounds to
// 1e-12, with negatives set to 0; what lies outside is in a warning with its figure and in
// run.json's record.
TEST(MeasuredStart, KeepsTheNumberInsideTheGridAndReportsTheRest) {
    TempDir dir;
    struct Channel {
        double lo, hi, y;
    };
    const Channel sample[] = {{0.004, 0.02, 800}, {0.02, 0.1, -3}, {0.1, 1, 250}, {1, 200, 2}};
    std::string table = kTableHeader + "0,60,0.01,1,geometric,5\n";
    for (const Channel& c : sample)
        table += "60,60," + std::to_string(c.lo) + "," + std::to_string(c.hi) + ",geometric," +
                 std::to_string(c.y) + "\n";
    write_file(dir.file("smps.csv"), table);
    quon::Simulation sim =
        simulate(dir, kGrid + "[time]\nstep_s = 10\nduration_s = 10\n[[measured]]\n"
                              "name = \"smps\"\nfile = \"smps.csv\"\n[initial]\n"
                              "measured = \"smps\"\nat = 45\n");
    run_to_end(sim);
    const quon::Series& s = sim.series();
    const double lower = s.grid.diameter_lower_um.front(), upper = s.grid.diameter_upper_um.back();
    double inside = 0, below = 0, above = 0;
    for (const Channel& c : sample) {
        const double y = std::max(c.y, 0.0);
        inside += number_within(c.lo, c.hi, y, lower, upper);
        below += number_within(c.lo, c.hi, y, 0, lower);
        above += number_within(c.lo, c.hi, y, upper, HUGE_VAL);
    }
    ASSERT_GT(below, 0);
    ASSERT_GT(above, 0);
    EXPECT_NEAR(initial_total(s), inside, 1e-12 * inside);
    ASSERT_EQ(s.measured_starts.size(), 1u);
    const quon::MeasuredStartFacts& f = s.measured_starts[0];
    EXPECT_EQ(f.source, "smps");
    EXPECT_EQ(f.sample_time_s, 60); // the second sample spans 30 to 90 s
    EXPECT_EQ(f.negatives_set_to_0, 1);
    EXPECT_NEAR(f.grid_number_cm3, inside, 1e-12 * inside);
    EXPECT_NEAR(f.below_grid_number_cm3, below, 1e-12 * below);
    EXPECT_NEAR(f.above_grid_number_cm3, above, 1e-12 * above);
    const auto warned = [&](const std::string& part) {
        return std::any_of(s.warnings.begin(), s.warnings.end(),
                           [&](const std::string& w) { return w.find(part) != std::string::npos; });
    };
    char outside[64];
    std::snprintf(outside, sizeof outside, "%.6g #/cm3", below + above);
    EXPECT_TRUE(warned(std::string("of which ") + outside + " (")) << outside;
    EXPECT_TRUE(warned("1 channel value(s) below 0 set to 0 for the start"));
}

// An instrument's export named by the project: an AIM export of an SMPS (64 channels per decade,
// dW/dlogDp of number), placed on the run's clock by time.start; at 100 s the first sample
// (10:00:00 for 135 s, mid-time 67.5 s) is the start, its number the sum of its values over 64.
TEST(MeasuredStart, AnInstrumentsExportOnTheRunsClock) {
    TempDir dir;
    write_file(dir.file("smps.csv"),
               "Instrument Model,SMPS 3938\nSample Length (s),135\nUnits,dW/dlogDp\n"
               "Weight,Number\nDiameter Midpoint (nm),\n"
               "Sample #,Date,Start Time,Total Conc. (#/cm³),10.2,10.6,10.9,11.3,11.8,12.2,12.6,"
               "13.1\n"
               "1,15/03/2024,10:00:00,231.9781,1520.4,1832.7,2101.5,2250.0,2198.3,1987.6,1654.2,"
               "1301.9\n"
               "2,15/03/2024,10:02:15,147.4391,812.3,990.1,1204.8,1399.0,1450.2,1388.8,1210.5,"
               "980.4\n");
    const std::string text = kGrid + "[time]\nstep_s = 10\nduration_s = 10\n"
                                     "start = \"2024-03-15T10:00:00+01:00\"\n"
                                     "[[measured]]\nname = \"smps\"\nfile = \"smps.csv\"\n"
                                     "timezone = \"+01:00\"\ngeometric = true\n"
                                     "[initial]\nmeasured = \"smps\"\nat = ";
    quon::Simulation sim = simulate(dir, text + "100\n");
    run_to_end(sim);
    const double want =
        (1520.4 + 1832.7 + 2101.5 + 2250.0 + 2198.3 + 1987.6 + 1654.2 + 1301.9) / 64;
    EXPECT_NEAR(initial_total(sim.series()), want, 1e-12 * want);
    ASSERT_EQ(sim.series().measured_starts.size(), 1u);
    EXPECT_EQ(sim.series().measured_starts[0].sample_time_s, 67.5);
    // The same sample asked for by its date and time.
    quon::Simulation by_time = simulate(dir, text + "\"2024-03-15T10:01:40+01:00\"\n");
    run_to_end(by_time);
    EXPECT_EQ(initial_total(by_time.series()), initial_total(sim.series()));
}

// The indoor total of one ventilated zone, coagulation off, whose inflow is a P C(t) with the
// outdoor total C piecewise linear through (t0, c0), (t1, c1) and constant outside: the closed
// form of dN/dt = a P C(t) - a N from N(0) = 0.
double ramp_response(double a, double P, double t0, double c0, double t1, double c1, double t) {
    // Constant c0 up to t0, then the ramp, then constant c1: each piece from its start state.
    double n = P * c0 * -std::expm1(-a * std::min(t, t0));
    if (t <= t0) return n;
    if (t1 > t0) {
        const double r = (c1 - c0) / (t1 - t0), tau = std::min(t, t1) - t0;
        // dN/dt = a P (c0 + r s) - a N: N = P (c0 + r s) - P r / a + (n - P c0 + P r / a) e^-as.
        n = P * (c0 + r * tau) - P * r / a + (n - P * c0 + P * r / a) * std::exp(-a * tau);
    }
    if (t <= t1) return n;
    const double e = std::exp(-a * (t - t1));
    return n * e + P * c1 * (1 - e);
}

// A measured step (samples of size distributions, held constant) and a measured ramp (totals
// with a table's shape, linear between samples), each with its change inside a step.
TEST(MeasuredOutdoor, StepAndRampFollowTheClosedForms) {
    TempDir dir;
    const double a = 2.0 / 3600, P = 0.8;
    // The step: 300 #/cm3 over 0.05-0.5 um until 1830 s, then 1200.
    write_file(dir.file("step.csv"), kTableHeader + "0,60,0.05,0.5,geometric,300\n"
                                                    "1830,60,0.05,0.5,geometric,1200\n");
    // The ramp: 100 #/cm3 at 630 s to 1000 at 3030 s.
    write_file(dir.file("ramp.csv"), "time_s,number_cm3\n630,100\n3030,1000\n");
    const std::string room = "[time]\nstep_s = 60\nduration_s = 7200\noutput_every_s = 300\n"
                             "[zone]\nvolume_m3 = 30\n[ventilation]\nair_changes_per_h = 2\n";
    struct Case {
        const char* name;
        std::string outdoor;
        double t0, c0, t1, c1; // the response as a ramp (a step: t1 = t0)
    };
    const Case cases[] = {
        {"step",
         "[outdoor]\ntable_over_time = \"step.csv\"\ninterpolation = \"constant\"\n"
         "penetration = 0.8\n",
         1830, 300, 1830, 1200},
        {"ramp",
         "[outdoor]\ntable_over_time = \"ramp.csv\"\npenetration = 0.8\n"
         "table = { diameter_um = [0.05, 0.1, 0.2], dN_dlog10Dp_cm3 = [1, 3, 1] }\n",
         630, 100, 3030, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quon::Simulation sim = simulate(dir, kGrid + room + c.outdoor);
        run_to_end(sim);
        const quon::Series& s = sim.series();
        ASSERT_EQ(s.rows.size(), 25u);
        for (const quon::SeriesRow& row : s.rows) {
            const double want = ramp_response(a, P, c.t0, c.c0, c.t1, c.c1, row.time_s);
            EXPECT_NEAR(row.summary.number_cm3, want, 1e-9 * want + 1e-12) << row.time_s;
        }
    }
}

// A mass rate with a table's shape and the density: particles per mg from the shape's mean
// particle volume, computed here in closed form for channels of constant dN/dlog10Dp; a mass
// rate over time (a triangle) emits its integral.
TEST(MeasuredSource, MassRateBecomesNumberByTheShapesMeanParticleMass) {
    TempDir dir;
    // A table of two rows: channels [0.1 / sqrt2, sqrt(0.1 x 0.2)] and [that, 0.2 sqrt2] at
    // dN/dlog10Dp 1 and 2.
    const double d0 = 0.1, d1 = 0.2, m = std::sqrt(d0 * d1);
    const double edges[3] = {d0 * d0 / m, m, d1 * d1 / m}, y[2] = {1, 2};
    double number = 0, volume_um3 = 0;
    for (int i = 0; i < 2; ++i) {
        number += y[i] * std::log10(edges[i + 1] / edges[i]);
        // dV/dlog10 d = y pi/6 d^3: its integral is y pi/6 (hi^3 - lo^3) / (3 ln 10).
        volume_um3 += y[i] * quon::constants::pi_double / 6 *
                      (std::pow(edges[i + 1], 3) - std::pow(edges[i], 3)) / (3 * std::log(10.0));
    }
    const double density = 1.8, volume_m3 = 20;
    const double particle_ug = density * volume_um3 / number * 1e-12 * 1e6;
    const double per_mg = 1e3 / particle_ug;
    const std::string shape = "table = { diameter_um = [0.1, 0.2], dN_dlog10Dp_cm3 = [1, 2] }\n"
                              "density_g_cm3 = 1.8\n";
    const std::string room = "[time]\nstep_s = 60\nduration_s = 1200\noutput_every_s = 600\n"
                             "[zone]\nvolume_m3 = 20\n";
    struct Case {
        const char* name;
        std::string source;
        double emitted_mg; // by the end, 1200 s
    };
    const Case cases[] = {
        {"constant", "mass_rate_mg_min = 0.5\n", 0.5 * 20},
        // 0 at 0 s up to 2 mg/min at 600 s and down to 0 at 1200 s: 2 mg/min x 20 min / 2.
        {"triangle", "mass_rate_over_time = [[0, 0], [600, 2], [1200, 0]]\n", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quon::Simulation sim = simulate(dir, kGrid + room + "[[source]]\n" + c.source + shape);
        run_to_end(sim);
        const double want = c.emitted_mg * per_mg / (volume_m3 * 1e6);
        EXPECT_NEAR(sim.series().rows.back().summary.number_cm3, want, 1e-9 * want);
    }
}

// Refusals of measured inputs and instruments name the key and the project's line; negative
// values that feed the model are set to 0 and counted.
TEST(MeasuredInputs, RefusalsNameTheKeyAndLine) {
    TempDir dir;
    write_file(dir.file("smps.csv"), kTableHeader + "30,60,0.05,0.5,geometric,300\n"
                                                    "90,60,0.05,0.5,geometric,200\n");
    write_file(dir.file("ops.csv"), kTableHeader + "30,60,0.3,1,optical,10\n");
    write_file(dir.file("neg.csv"), kTableHeader + "0,60,0.05,0.1,geometric,-2\n"
                                                   "0,60,0.1,0.5,geometric,-1\n"
                                                   "0,60,0.5,1,geometric,4\n");
    const std::string head = kGrid + "[time]\nstep_s = 10\nduration_s = 60\n";
    const int head_lines = static_cast<int>(std::count(head.begin(), head.end(), '\n'));
    const std::string smps = "[[measured]]\nname = \"smps\"\nfile = \"smps.csv\"\n";
    struct Case {
        const char* name;
        std::string text;
        int line; // of text
        const char* message;
    };
    const Case cases[] = {
        {"sample time outside the file", smps + "[initial]\nmeasured = \"smps\"\nat = 500\n", 6,
         "initial.at = 500 s lies outside every sample of smps.csv (the samples span 0 to 120 s"},
        {"unknown preset", "[[instrument]]\npreset = \"smsp\"\n", 2,
         "instrument.preset = \"smsp\" is not allowed; use \"smps\", \"ops\""},
        {"edges not sorted", "[[instrument]]\nedges_um = [0.1, 0.3, 0.2]\n", 2,
         "instrument.edges_um[3] = 0.2 follows 0.3; the edges must increase"},
        {"channels not sorted", "[[instrument]]\nedges_um = [[0.3, 0.5], [0.1, 0.2]]\n", 2,
         "channel 2 (from 0.1 um) lies below channel 1 (from 0.3 um)"},
        {"channels overlapping", "[[instrument]]\nedges_um = [[0.1, 0.3], [0.2, 0.5]]\n", 2,
         "channel 2 starts at 0.2 um, inside channel 1 (up to 0.3 um)"},
        {"optical without a table", "[[instrument]]\npreset = \"ops\"\n", 2,
         "instrument.diameter = \"optical\" needs instrument.optical_table"},
        {"optical start",
         "[[measured]]\nname = \"ops\"\nfile = \"ops.csv\"\n[initial]\n"
         "measured = \"ops\"\n",
         5, "the diameters of ops.csv are optical and the model's are geometric"},
        {"totals as a start", "[initial]\nmeasured = \"totals.csv\"\n", 2,
         "holds totals over time, no size distribution to start from"},
    };
    write_file(dir.file("totals.csv"), "time_s,number_cm3\n0,10\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int line = head_lines + c.line;
        try {
            quon::load_project_text(head + c.text, "t.toml", dir.path);
            ADD_FAILURE() << "accepted";
        } catch (const quon::Error& e) {
            EXPECT_EQ(e.kind, quon::ErrorKind::refused);
            EXPECT_EQ(e.project_line, line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("t.toml:" + std::to_string(line) + ":", 0), 0u)
                << e.what();
        }
    }
    // Negatives of a sample that feeds the model: set to 0, counted in a warning.
    const quon::Project p =
        quon::load_project_text(head + "[initial]\nmeasured = \"neg.csv\"\n", "t.toml", dir.path);
    const quon::ZoneInputs& z = p.inputs.zones[0];
    EXPECT_EQ(z.measured_start.negatives, 2);
    EXPECT_EQ(z.initial.dN_dlog10Dp_cm3, (std::vector<double>{0, 0, 4}));
    ASSERT_FALSE(p.warnings.empty());
    EXPECT_NE(p.warnings[0].find("2 channel value(s) below 0 set to 0"), std::string::npos)
        << p.warnings[0];
    // The same where they feed the outdoor air, as channels and as totals.
    write_file(dir.file("negative_totals.csv"), "time_s,number_cm3\n0,10\n60,-1\n");
    struct Outdoor {
        const char* keys;
        const char* said;
    };
    for (const Outdoor& o :
         {Outdoor{"table_over_time = \"neg.csv\"\n",
                  "neg.csv: 2 channel value(s) below 0 set to 0 for the outdoor air"},
          Outdoor{"table_over_time = \"negative_totals.csv\"\ngmd_um = 0.1\ngsd = 1.5\n",
                  "negative_totals.csv: 1 total(s) below 0 set to 0 for the outdoor air"}}) {
        const quon::Project q = quon::load_project_text(
            head + "[ventilation]\nair_changes_per_h = 1\n[outdoor]\n" + o.keys, "t.toml",
            dir.path);
        const bool said = std::any_of(q.warnings.begin(), q.warnings.end(), [&](const auto& w) {
            return w.find(o.said) != std::string::npos;
        });
        EXPECT_TRUE(said) << o.said;
        for (const quon::SizeDistribution& size : q.inputs.outdoor.over_time.sizes)
            for (double v : size.dN_dlog10Dp_cm3) EXPECT_GE(v, 0);
        for (double v : q.inputs.outdoor.over_time.total_cm3) EXPECT_GE(v, 0);
    }
}

} // namespace

namespace {

// The share of [lo, hi]'s ln-width that lies within [from, to].
double ln_share(double lo, double hi, double from, double to) {
    const double a = std::max(lo, from), b = std::min(hi, to);
    return a < b ? std::log(b / a) / std::log(hi / lo) : 0.0;
}

// The number a channel of dW/dlog10Dp values holds (number weight).
double channel_number(const quon::InstrumentSeries& ins, const std::vector<double>& dw,
                      std::size_t c) {
    return dw[c] * std::log10(ins.upper_um[c] / ins.lower_um[c]);
}

// The model in an instrument's channels: the number series sums to the number of the bins' parts
// inside the channels' span to 1e-12; a weight is the number times the weight of the channel's
// midpoint sphere; aerodynamic channels hold what geometric channels at the converted edges
// hold; an open preset channel is left out unless its edge is given.
TEST(Instruments, ChannelsHoldTheModelsNumberAndWeights) {
    TempDir dir;
    const double density = 2.0, chi = 1.3;
    const double lambda = quon::measure::mean_free_path_um(298.15, 101325);
    quon::measure::SlipCorrection slip;
    slip.mean_free_path_um = lambda;
    const double aero[4] = {0.3, 0.8, 2, 6};
    std::string geometric_edges = "[";
    for (int i = 0; i < 4; ++i) {
        char edge[32];
        std::snprintf(edge, sizeof edge, "%.17g",
                      quon::measure::geometric_from_aerodynamic(aero[i], density, chi, slip));
        geometric_edges += (i ? ", " : "") + std::string(edge);
    }
    geometric_edges += "]";
    char text[2048];
    std::snprintf(text, sizeof text,
                  "[time]\nstep_s = 30\nduration_s = 600\noutput_every_s = 300\n"
                  "[coagulation]\nkernel = \"brownian\"\n[initial]\nnumber_cm3 = 1e5\n"
                  "gmd_um = 0.2\ngsd = 2.2\n"
                  "[[instrument]]\nname = \"wide\"\nedges_um = [0.001, 0.05, 0.3, 1, 200]\n"
                  "[[instrument]]\nname = \"surface\"\nedges_um = [[0.05, 0.3], [0.5, 1]]\n"
                  "weight = \"surface\"\n"
                  "[[instrument]]\nname = \"aero\"\nedges_um = [0.3, 0.8, 2, 6]\n"
                  "diameter = \"aerodynamic\"\ndensity_g_cm3 = %g\nshape_factor = %g\n"
                  "weight = \"mass\"\n"
                  "[[instrument]]\nname = \"geo\"\nedges_um = %s\n"
                  "[[instrument]]\nname = \"pms\"\npreset = \"pms5003\"\ndiameter = \"geometric\"\n"
                  "[[instrument]]\nname = \"pms_top\"\npreset = \"pms5003\"\n"
                  "diameter = \"geometric\"\nopen_edge_um = 30\n",
                  density, chi, geometric_edges.c_str());
    std::string grid = kGrid;
    grid.replace(grid.find("[coagulation]"), std::string::npos, ""); // coagulation on here
    quon::Simulation sim = simulate(dir, grid + text);
    run_to_end(sim);
    const quon::Series& s = sim.series();
    ASSERT_EQ(s.instruments.size(), 6u);
    const quon::InstrumentSeries &wide = s.instruments[0], &surface = s.instruments[1],
                                 &aero_ins = s.instruments[2], &geo = s.instruments[3],
                                 &pms = s.instruments[4], &pms_top = s.instruments[5];
    EXPECT_EQ(wide.units, "#/cm3");
    EXPECT_EQ(surface.units, "um2/cm3");
    EXPECT_EQ(aero_ins.units, "ug/m3");
    EXPECT_EQ(pms.lower_um.size() + 1, pms_top.lower_um.size()); // the top channel with its edge
    EXPECT_EQ(pms_top.upper_um.back(), 30);
    ASSERT_EQ(s.rows.size(), 3u);
    for (const quon::SeriesRow& row : s.rows) {
        SCOPED_TRACE(row.time_s);
        // Independently: each bin's number times the share of its ln-width in the span.
        for (const quon::InstrumentSeries* ins : {&wide, &pms_top}) {
            const std::size_t i = static_cast<std::size_t>(ins - &s.instruments[0]);
            double inside = 0, in_channels = 0;
            for (std::size_t k = 0; k < s.grid.size(); ++k)
                inside += row.number_cm3[k] * ln_share(s.grid.diameter_lower_um[k],
                                                       s.grid.diameter_upper_um[k],
                                                       ins->lower_um.front(), ins->upper_um.back());
            for (std::size_t c = 0; c < ins->lower_um.size(); ++c)
                in_channels += channel_number(*ins, row.instruments[i], c);
            EXPECT_NEAR(in_channels, inside, 1e-12 * inside) << ins->name;
        }
        // Surface: pi d_mid^2 times the number of the same channels counted by number.
        for (std::size_t c = 0; c < surface.lower_um.size(); ++c) {
            double number = 0;
            for (std::size_t k = 0; k < s.grid.size(); ++k)
                number += row.number_cm3[k] * ln_share(s.grid.diameter_lower_um[k],
                                                       s.grid.diameter_upper_um[k],
                                                       surface.lower_um[c], surface.upper_um[c]);
            const double mid = std::sqrt(surface.lower_um[c] * surface.upper_um[c]);
            const double want = quon::constants::pi_double * mid * mid * number /
                                std::log10(surface.upper_um[c] / surface.lower_um[c]);
            EXPECT_NEAR(row.instruments[1][c], want, 1e-12 * want) << c;
        }
        // Aerodynamic channels: the number of the geometric channels at the converted edges, a
        // mass of the midpoint's sphere each.
        for (std::size_t c = 0; c < 3; ++c) {
            const double mid = std::sqrt(aero_ins.lower_um[c] * aero_ins.upper_um[c]);
            const double mass_per_number =
                density * quon::constants::pi_double / 6 * mid * mid * mid;
            const double number = row.instruments[2][c] / mass_per_number *
                                  std::log10(aero_ins.upper_um[c] / aero_ins.lower_um[c]);
            const double want = channel_number(geo, row.instruments[3], c);
            EXPECT_NEAR(number, want, 1e-12 * want) << c;
        }
    }
}

} // namespace

namespace {

// PM by aerodynamic diameter beside the physical PM: unit-density spheres with sharp cuts are
// the physical PM (d_a = d_p); with the ISO 7708 conventions each bin passes as a fine sum over
// its ln-width of the convention at each diameter's aerodynamic diameter; a project without
// [pm] has no such columns.
TEST(AerodynamicPm, BesideThePhysicalPmWithItsConventionInItsName) {
    TempDir dir;
    const std::string run = "[time]\nstep_s = 60\nduration_s = 60\n[initial]\nnumber_cm3 = 1e4\n"
                            "gmd_um = 1.5\ngsd = 2.5\n";
    const auto names = [](const quon::Series& s) {
        std::vector<std::string> out;
        for (const quon::output::Column& c : quon::output::columns(s)) out.push_back(c.name);
        return out;
    };
    quon::Simulation plain = simulate(dir, kGrid + run);
    const std::vector<std::string> physical = names(plain.series());
    EXPECT_EQ(std::count_if(physical.begin(), physical.end(),
                            [](const std::string& n) { return n.find("aero") != n.npos; }),
              0);

    quon::Simulation sharp =
        simulate(dir, kGrid + run + "[pm]\ndiameter = \"aerodynamic\"\nconvention = \"sharp\"\n");
    const quon::SummaryRow& s = sharp.series().rows[0].summary;
    EXPECT_NEAR(s.pm1_aero_ug_m3, s.pm1_ug_m3, 1e-12 * s.pm1_ug_m3);
    EXPECT_NEAR(s.pm2_5_aero_ug_m3, s.pm2_5_ug_m3, 1e-12 * s.pm2_5_ug_m3);
    EXPECT_NEAR(s.pm10_aero_ug_m3, s.pm10_ug_m3, 1e-12 * s.pm10_ug_m3);
    std::vector<std::string> with_sharp = physical;
    with_sharp.insert(with_sharp.begin() + 6,
                      {"pm1_aero_ug_m3", "pm2_5_aero_ug_m3", "pm10_aero_ug_m3"});
    EXPECT_EQ(names(sharp.series()), with_sharp);

    const double density = 2.2, chi = 1.2;
    quon::Simulation iso =
        simulate(dir, kGrid + run +
                          "[pm]\ndiameter = \"aerodynamic\"\ndensity_g_cm3 = 2.2\n"
                          "shape_factor = 1.2\n");
    const quon::Series& series = iso.series();
    const std::vector<std::string> named = names(series);
    EXPECT_EQ(std::vector<std::string>(named.begin() + 6, named.begin() + 9),
              (std::vector<std::string>{"pm1_aero_ug_m3", "pm2_5_aero_high_risk_respirable_ug_m3",
                                        "pm10_aero_thoracic_ug_m3"}));
    quon::measure::SlipCorrection slip;
    slip.mean_free_path_um = quon::measure::mean_free_path_um(298.15, 101325);
    double thoracic = 0, respirable = 0;
    const quon::SizeGrid& g = series.grid;
    for (std::size_t k = 0; k < g.size(); ++k) {
        // The bin's mass at its particle diameter, spread evenly over its ln-width.
        const double mass = series.rows[0].number_cm3[k] * density * quon::constants::pi_double /
                            6 * std::pow(g.diameter_um[k], 3);
        const int steps = 400;
        for (int i = 0; i < steps; ++i) {
            const double d =
                g.diameter_lower_um[k] *
                std::pow(g.diameter_upper_um[k] / g.diameter_lower_um[k], (i + 0.5) / steps);
            const double da = quon::measure::aerodynamic_from_geometric(d, density, chi, slip);
            thoracic += mass / steps *
                        quon::measure::penetration(quon::measure::Convention::iso7708_thoracic, da);
            respirable += mass / steps *
                          quon::measure::penetration(
                              quon::measure::Convention::iso7708_high_risk_respirable, da);
        }
    }
    const quon::SummaryRow& r = series.rows[0].summary;
    EXPECT_NEAR(r.pm10_aero_ug_m3, thoracic, 1e-6 * thoracic);
    EXPECT_NEAR(r.pm2_5_aero_ug_m3, respirable, 1e-6 * respirable);
    EXPECT_LT(r.pm2_5_aero_ug_m3, r.pm2_5_ug_m3 * density); // denser: aerodynamically larger
}

} // namespace

namespace {

// Optical channels reach the model through the user's table: with optical diameters twice the
// geometric ones, an optical channel of 0.6-1.2 um holds what a geometric one of 0.3-0.6 holds.
TEST(Instruments, OpticalChannelsThroughTheUsersTable) {
    TempDir dir;
    write_file(dir.file("optical.csv"), "optical_um,geometric_um\n0.2,0.1\n20,10\n");
    quon::Simulation sim =
        simulate(dir, kGrid + "[time]\nstep_s = 60\nduration_s = 60\n[initial]\nnumber_cm3 = 1e4\n"
                              "gmd_um = 0.4\ngsd = 1.8\n"
                              "[[instrument]]\nname = \"opc\"\nedges_um = [0.6, 1.2]\n"
                              "diameter = \"optical\"\noptical_table = \"optical.csv\"\n"
                              "[[instrument]]\nname = \"geo\"\nedges_um = [0.3, 0.6]\n");
    run_to_end(sim);
    const quon::SeriesRow& row = sim.series().rows.back();
    EXPECT_NEAR(row.instruments[0][0], row.instruments[1][0], 1e-12 * row.instruments[1][0]);
}

} // namespace
