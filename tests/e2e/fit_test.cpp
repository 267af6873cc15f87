// quon fit end to end: standard output, standard error, the exit code and the files, on data
// made here from the closed form of a first-order decay (no coagulation, a loss rate of every
// size: each bin decays as exp(-k t)), so the rate the fit must find is known exactly.
#include "support/run.h"

#include "quon/simulation.h"
#include "src/fit/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

using namespace quontest;

namespace {

RunResult quon(const std::vector<std::string>& args, const std::string& dir) {
    return run_program(QUON_CLI, args, dir);
}

// 0.5 per hour of deposition and one air change per hour.
const std::string kDecay = R"(format = 1
[grid]
bins = 50
first_diameter_um = 0.005
volume_ratio = 1.5
[initial]
number_cm3 = 1e4
gmd_um = 0.08
gsd = 1.8
[time]
step_s = 10.0
duration_s = 1800.0
[coagulation]
kernel = "none"
[deposition]
model = "rate"
rate_per_h = 0.2
[zone]
volume_m3 = 30
[ventilation]
air_changes_per_h = 1.0
)";
constexpr double kTrueRate = 0.5; // per h

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The number in [lo, hi] um at the start of the project, each bin uniform in ln d.
double start_number(const std::string& project, double lo, double hi) {
    quon::SimulationOptions o;
    o.every_s = 0;
    quon::Simulation sim(quon::load_project_text(project, "p.toml", "."), o);
    const quon::SizeGrid& g = sim.grid();
    const quon::BinValues n = sim.run().number_cm3();
    double sum = 0;
    for (std::size_t b = 0; b < g.size(); ++b) {
        const double a = std::log(g.diameter_lower_um[b]), c = std::log(g.diameter_upper_um[b]);
        const double inside = std::min(c, std::log(hi)) - std::max(a, std::log(lo));
        if (inside > 0) sum += n[b] * inside / (c - a);
    }
    return sum;
}

// A standard table of two channels, a sample a minute, each the mean of the decay over it
// (times exp(noise e), e standard normal, when noise is above 0).
std::string decay_table(double air_per_h, double scale = 1, double noise = 0) {
    quon::fit::NormalDraws draws(11);
    const double k = (kTrueRate + air_per_h) / 3600;
    const std::pair<double, double> channels[] = {{0.03, 0.07}, {0.07, 0.2}};
    std::string out = "# quon measurements 1\n"
                      "time_s,sample_s,lower_um,upper_um,diameter_type,dN_dlog10Dp_cm3\n";
    for (int i = 0; i < 30; ++i) {
        const double t = 30 + 60 * i, a = t - 30, b = t + 30;
        for (const auto& [lo, hi] : channels) {
            const double n0 = scale * start_number(kDecay, lo, hi);
            const double mean = n0 * (std::exp(-k * a) - std::exp(-k * b)) / (k * (b - a)) *
                                std::exp(noise * draws.next());
            out += number(t) + ",60," + number(lo) + "," + number(hi) + ",geometric," +
                   number(mean / std::log10(hi / lo)) + "\n";
        }
    }
    return out;
}

// A total number at instants on the minute (on steps), over a counter's background.
std::string total_series(double background = 0) {
    const double k = (kTrueRate + 1.0) / 3600, n0 = start_number(kDecay, 1e-9, 1e9);
    std::string out = "# a counter of the total number\ntime_s,number_cm3\n";
    for (int i = 0; i <= 30; ++i)
        out += number(60 * i) + "," + number(n0 * std::exp(-k * 60 * i) + background) + "\n";
    return out;
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream l(line);
        for (std::string f; std::getline(l, f, ',');) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

TEST(QuonFit, ALossRateIsRecoveredAndTheFittedProjectReproducesTheModel) {
    TempDir dir;
    write_file(dir.file("decay.toml"), kDecay);
    write_file(dir.file("cpc.csv"), total_series());
    const RunResult r = quon({"fit", "decay.toml", "--data", "cpc.csv,column=number_cm3", "--free",
                              "deposition.rate_per_h=0.2:0.01:10", "--out", "out"},
                             dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("quon fit: 31 points of 1 experiment, 1 free parameter, noise relative\n"
                          "  stop: ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("deposition.rate_per_h  0.5 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  wrote out/fit.csv out/fitted.toml out/fit.json\n"), std::string::npos);
    const std::string json = read_file(dir.file("out/fit.json"));
    EXPECT_NE(json.find("\"converged\": true"), std::string::npos);
    EXPECT_NE(json.find("\"identifiable\": true"), std::string::npos);
    const std::size_t at = json.find("\"estimate\": ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(json.substr(at + 12)), kTrueRate, 1e-8);
    EXPECT_EQ(temporaries_in(dir.file("out")), 0);

    // quon run on fitted.toml: its summary at the samples' times is fit.csv's model, bit for bit.
    const RunResult run = quon({"run", "out/fitted.toml", "--every", "60", "--quiet"}, dir.path);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto fit = csv_rows(read_file(dir.file("out/fit.csv")));
    const auto summary = csv_rows(read_file(dir.file("out/fitted.summary.csv")));
    ASSERT_EQ(fit.size(), 32u);
    ASSERT_EQ(summary.size(), 32u);
    EXPECT_EQ(fit[0][8], "model");
    EXPECT_EQ(summary[0][1], "number_cm3");
    for (std::size_t i = 1; i < fit.size(); ++i) {
        EXPECT_EQ(fit[i][2], summary[i][0]);
        EXPECT_EQ(fit[i][8], summary[i][1]) << i;
    }
}

TEST(QuonFit, TwoLossesThatActAlikeAreNotIdentifiableAndGetNoInterval) {
    TempDir dir;
    write_file(dir.file("decay.toml"), kDecay);
    write_file(dir.file("decay.measured.csv"), decay_table(1.0));
    const RunResult r = quon({"fit", "decay.toml", "--data", "decay.measured.csv", "--free",
                              "deposition.rate_per_h", "--free", "ventilation.air_changes_per_h=2"},
                             dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("NOT IDENTIFIABLE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ventilation.air_changes_per_h: not identifiable: "), std::string::npos);
    EXPECT_NE(r.out.find("It trades with deposition.rate_per_h; no interval is given. Data that "
                         "would separate them: a tracer-gas decay"),
              std::string::npos)
        << r.out;
    const std::string json = read_file(dir.file("decay-fit/fit.json"));
    EXPECT_NE(json.find("\"identifiable\": false"), std::string::npos);
    EXPECT_NE(json.find("\"interval_95\": null"), std::string::npos);
    EXPECT_EQ(json.find("\"interval_95\": ["), std::string::npos);
}

TEST(QuonFit, AGlobalFitSharesOneKeyAndFitsAnotherPerExperimentFromTheFitTable) {
    // Two decays of one room: one air change each (set per experiment), the deposition rate
    // shared, each starting from its own level (initial.number_cm3 fitted per experiment).
    TempDir dir;
    write_file(dir.file("decay.toml"),
               kDecay + "\n[fit]\nnoise = \"relative:0.01\"\n"
                        "free = [\"deposition.rate_per_h=0.2\", \"initial.number_cm3=5000\"]\n"
                        "[[fit.experiment]]\nname = \"slow\"\ndata = \"slow.csv\"\n"
                        "own = [\"initial.number_cm3\"]\n"
                        "[[fit.experiment]]\nname = \"fast\"\ndata = \"fast.csv\"\n"
                        "set = {\"ventilation.air_changes_per_h\" = 3}\n"
                        "own = [\"initial.number_cm3\"]\n");
    write_file(dir.file("slow.csv"), decay_table(1.0));
    write_file(dir.file("fast.csv"), decay_table(3.0, 2.0));
    const RunResult r = quon({"fit", "decay.toml", "--quiet"}, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string json = read_file(dir.file("decay-fit/fit.json"));
    for (const char* name :
         {"deposition.rate_per_h", "initial.number_cm3@slow", "initial.number_cm3@fast"})
        EXPECT_NE(json.find(std::string("{\"name\": \"") + name + "\""), std::string::npos) << name;
    // The estimates in order: the rate, then the two starts.
    std::vector<double> estimates;
    for (std::size_t at = json.find("\"estimate\": "); at != std::string::npos;
         at = json.find("\"estimate\": ", at + 1))
        estimates.push_back(std::stod(json.substr(at + 12)));
    ASSERT_EQ(estimates.size(), 3u);
    EXPECT_NEAR(estimates[0], kTrueRate, 1e-7);
    EXPECT_NEAR(estimates[1], 1e4, 1e-3);
    EXPECT_NEAR(estimates[2], 2e4, 2e-3);
    EXPECT_TRUE(file_exists(dir.file("decay-fit/fitted-slow.toml")));
    EXPECT_NE(read_file(dir.file("decay-fit/fitted-fast.toml")).find("air_changes_per_h = 3"),
              std::string::npos);
}

TEST(QuonFit, RefusalsNameTheirPlaceAndWriteNothing) {
    TempDir dir;
    write_file(dir.file("decay.toml"), kDecay);
    write_file(dir.file("room.qprj"), "QUON\n");
    write_file(dir.file("decay.measured.csv"), decay_table(1.0));
    write_file(dir.file("cpc.csv"), total_series());
    std::string late = total_series();
    late += "1900,100\n";
    write_file(dir.file("late.csv"), late);
    std::string nan = total_series();
    nan.insert(nan.find("\n60,") + 1, "30,nan\n");
    write_file(dir.file("nan.csv"), nan);
    std::string zero = total_series();
    zero.insert(zero.find("\n60,") + 1, "30,0\n");
    write_file(dir.file("zero.csv"), zero);
    const std::string rate = "deposition.rate_per_h";
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err; // the start of standard error
    };
    const Case cases[] = {
        {{"--data", "decay.measured.csv", "--free", "deposition.rate_per_hh"},
         2,
         "quon: error: --free deposition.rate_per_hh: deposition.rate_per_hh is not a known key; "
         "did you mean deposition.rate_per_h?"},
        {{"--data", "decay.measured.csv", "--free", rate + "=1:5:0.1"},
         2,
         "quon: error: --free deposition.rate_per_h=1:5:0.1: the bounds are inverted"},
        {{"--data", "decay.measured.csv", "--free", rate + ":1:5"},
         2,
         "quon: error: --free deposition.rate_per_h:1:5: the start 0.2 (the project's value) "
         "lies outside its bounds 1 to 5"},
        {{"--data", "late.csv,column=number_cm3", "--free", rate},
         2,
         "quon: error: late.csv:34: the sample at 1900 s, outside the simulated time 0 to 1800 s"},
        {{"--data", "nan.csv,column=number_cm3", "--free", rate},
         2,
         "quon: error: nan.csv:4:4: number_cm3 has no value (NaN or empty); give --skip-nan"},
        {{"--data", "zero.csv,column=number_cm3", "--free", rate},
         2,
         "quon: error: zero.csv:4: the value 0 at 30 s cannot be weighed under relative noise"},
        {{"--data", "cpc.csv", "--free", rate},
         2,
         "quon: error: cpc.csv:1: not quon's standard table of measurements"},
        {{"--data", "decay.measured.csv", "--free", rate + "=0.2", "--free", "initial.gmd_um",
          "--free", "initial.gsd", "--data", "cpc.csv,column=number_cm3,time.duration_s=0"},
         2,
         "quon: error: cpc.csv:4: the sample at 60 s, outside the simulated time 0 to 0 s"},
        {{"--data", "missing.csv", "--free", rate}, 1, "quon: error: missing.csv: cannot be read"},
        {{"--data", "decay.measured.csv", "--free", rate, "--noise", "poisson"},
         2,
         "quon: error: --noise poisson: the noise is relative:R"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"fit", "decay.toml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = quon(args, dir.path);
        EXPECT_EQ(r.exitCode, c.exit) << c.err << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir.file("decay-fit")));
    }
    const RunResult legacy = quon(
        {"fit", "room.qprj", "--data", "cpc.csv,column=number_cm3", "--free", "zone.volume_m3=30"},
        dir.path);
    EXPECT_EQ(legacy.exitCode, 2);
    EXPECT_EQ(legacy.err.rfind("quon: error: room.qprj: a legacy project holds its values in "
                               "single precision",
                               0),
              0u)
        << legacy.err;
    // More free parameters than points.
    write_file(dir.file("two.csv"), "time_s,number_cm3\n0,100\n60,90\n");
    const RunResult few = quon({"fit", "decay.toml", "--data", "two.csv,column=number_cm3",
                                "--free", rate, "--free", "ventilation.air_changes_per_h"},
                               dir.path);
    EXPECT_EQ(few.exitCode, 2);
    EXPECT_EQ(few.err, "quon: error: --free: 2 data point(s) for 2 free parameter(s): a fit needs "
                       "more points than parameters, so that the residuals leave a variance to "
                       "estimate\n");
}

TEST(QuonFit, MissingValuesAreSkippedOnRequestAndZerosKeptUnderAbsoluteNoise) {
    TempDir dir;
    write_file(dir.file("decay.toml"), kDecay);
    std::string series = total_series();
    series.insert(series.find("\n60,") + 1, "30,NaN\n45,0\n");
    write_file(dir.file("cpc.csv"), series);
    const RunResult r =
        quon({"fit", "decay.toml", "--data", "cpc.csv,column=number_cm3", "--free",
              "deposition.rate_per_h", "--skip-nan", "--noise", "absolute:10", "--quiet"},
             dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The zero among values near 10^4 is kept, and stands out as the misfit it is.
    EXPECT_EQ(r.err.rfind("quon: warning: cpc.csv: 1 row(s) with a missing value left out\n"
                          "quon: warning: the residuals scatter ",
                          0),
              0u)
        << r.err;
    const std::string json = read_file(dir.file("decay-fit/fit.json"));
    EXPECT_NE(json.find("\"samples\": 32, \"points\": 32, \"skipped_nan\": 1"), std::string::npos)
        << json;
}

// The log residuals of this decay are nearly linear in the rate r itself, so its profile-
// likelihood interval (which no change of scale alters) is the t interval in r,
// r (1 +- t se) with se that of ln r, not the one the fit gives on its log scale,
// exp(ln r +- t se); a bootstrap's percentiles come near the latter (their Monte Carlo error is
// about a tenth of the standard error at 400 replicates).
TEST(QuonFit, ProfileAndBootstrapIntervalsAgreeWithTheTIntervalOfANearlyLinearFit) {
    TempDir dir;
    write_file(dir.file("decay.toml"), kDecay);
    write_file(dir.file("decay.measured.csv"), decay_table(1.0, 1, 0.05));
    const RunResult r = quon({"fit", "decay.toml", "--data", "decay.measured.csv", "--free",
                              "deposition.rate_per_h", "--noise", "relative:0.05", "--profile",
                              "all", "--bootstrap", "400", "--seed", "5", "--quiet"},
                             dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = read_file(dir.file("decay-fit/fit.json"));
    const auto pair = [&](const std::string& key) {
        const std::size_t at = json.find("\"" + key + "\": [");
        EXPECT_NE(at, std::string::npos) << key;
        const std::size_t open = json.find('[', at);
        const double lo = std::stod(json.substr(open + 1));
        const double hi = std::stod(json.substr(json.find(',', open) + 1));
        return std::make_pair(lo, hi);
    };
    const auto [lo, hi] = pair("interval_95");
    const auto [plo, phi] = pair("profile_95");
    const auto [blo, bhi] = pair("bootstrap_95");
    const double se = std::stod(json.substr(json.find("\"standard_error\": ") + 18));
    const double rate = std::stod(json.substr(json.find("\"estimate\": ") + 12));
    const double t = std::stod(json.substr(json.find("\"t_0975\": ") + 10));
    EXPECT_NEAR(std::log(lo), std::log(rate) - t * se, 1e-12);
    EXPECT_NEAR(std::log(hi), std::log(rate) + t * se, 1e-12);
    EXPECT_NEAR(plo, rate * (1 - t * se), 0.01 * rate * t * se);
    EXPECT_NEAR(phi, rate * (1 + t * se), 0.01 * rate * t * se);
    EXPECT_NEAR(std::log(blo), std::log(lo), 0.4 * se);
    EXPECT_NEAR(std::log(bhi), std::log(hi), 0.4 * se);
    EXPECT_NE(json.find("\"bootstrap\": {\"replicates\": 400, \"failed\": 0, \"seed\": 5}"),
              std::string::npos);
}

TEST(QuonFit, ACountersBackgroundIsFittedBesideTheRateUnderCountingNoise) {
    TempDir dir;
    write_file(dir.file("decay.toml"), kDecay);
    write_file(dir.file("cpc.csv"), total_series(150.0));
    const RunResult r =
        quon({"fit", "decay.toml", "--data", "cpc.csv,column=number_cm3", "--free",
              "deposition.rate_per_h", "--background", "--noise", "counting:1:60", "--quiet"},
             dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = read_file(dir.file("decay-fit/fit.json"));
    std::vector<double> estimates;
    for (std::size_t at = json.find("\"estimate\": "); at != std::string::npos;
         at = json.find("\"estimate\": ", at + 1))
        estimates.push_back(std::stod(json.substr(at + 12)));
    ASSERT_EQ(estimates.size(), 2u);
    EXPECT_NEAR(estimates[0], kTrueRate, 1e-7);
    EXPECT_NEAR(estimates[1], 150.0, 1e-4);
    EXPECT_NE(json.find("{\"name\": \"background\", \"key\": \"\", \"experiment\": \"cpc\", "
                        "\"scale\": \"linear\""),
              std::string::npos)
        << json;
    // fit.csv: the model holds the background, and its column gives it.
    const auto rows = csv_rows(read_file(dir.file("decay-fit/fit.csv")));
    EXPECT_EQ(rows[0][9], "background");
    EXPECT_NEAR(std::stod(rows[1][9]), 150.0, 1e-4);
    EXPECT_NEAR(std::stod(rows[1][8]), std::stod(rows[1][7]), 1e-6 * std::stod(rows[1][7]));
}

TEST(QuonFit, ASearchThatDoesNotMeetItsStopRuleExitsWithThreeAndSaysSo) {
    TempDir dir;
    write_file(dir.file("decay.toml"), kDecay);
    write_file(dir.file("decay.measured.csv"), decay_table(1.0));
    const RunResult r = quon({"fit", "decay.toml", "--data", "decay.measured.csv", "--free",
                              "deposition.rate_per_h=0.01", "--max-iterations", "1"},
                             dir.path);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.out.find("  stop: not converged: 1 iterations without meeting the stop rule"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The stop rule was not met"), std::string::npos);
    EXPECT_NE(read_file(dir.file("decay-fit/fit.json")).find("\"converged\": false"),
              std::string::npos);
}

} // namespace
