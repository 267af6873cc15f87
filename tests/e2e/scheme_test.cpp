// The coagulation scheme through quon run: the cell average against Smoluchowski's
// constant-kernel solution on three grids by every way of giving the key, the dense plume
// non-negative with its volume kept, projects of zones with their balances closed, the key
// as the same run however it is given, sweeps over it, and its refusals.
#include "support/csv.h"
#include "support/run.h"

#include "quon/constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace quontest;

namespace {

const std::string kSource = QUON_SOURCE_DIR;

RunResult quon(const std::vector<std::string>& args, const std::string& dir) {
    return run_program(QUON_CLI, args, dir);
}

std::string real(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// 1e7 /cm3 in bin 1 (2 nm) of `bins` bins up to top_um, in a closed box for duration_s.
struct Box {
    int bins;
    double top_um;
    double step_s;
    double duration_s;
    const char* kernel; // keyword name
    double ratio() const { return std::pow(top_um / 0.002, 3.0 / (bins - 1)); }
};

std::string keyword_box(const Box& b, const std::string& coagulation_extra = "") {
    return "format = 1\n[grid]\nbins = " + std::to_string(b.bins) +
           "\nfirst_diameter_um = 0.002\nvolume_ratio = " + real(b.ratio()) +
           "\n[initial]\ndistribution = \"monodisperse\"\nnumber_cm3 = 1e7\n[time]\nstep_s = " +
           real(b.step_s) + "\nduration_s = " + real(b.duration_s) +
           "\n[coagulation]\nkernel = \"" + b.kernel + "\"\n" + coagulation_extra +
           "[zone]\nvolume_m3 = 30\n";
}

// The same box as a legacy project (distribution type 1 puts every particle in bin 1).
std::string legacy_box(const Box& b) {
    const int kernel = std::string(b.kernel) == "constant" ? 2 : 1;
    return "QUON\n0.4.0\n0\n298.15  101325\n-999\n1\n" + std::to_string(b.bins) + "\n1e-7\n" +
           real(b.ratio()) + "\n1.0\n0.002  1.4\n1e7\n-999\n" + real(b.step_s) + "  " +
           real(b.duration_s) + "\n0\n" + std::to_string(kernel) +
           "\n-999\n0  0  30\n0\n0  0  0\n-999\n";
}

// The constant kernel 8 k T / (3 mu), mu by Sutherland's law, cm3/s.
double constant_kernel(double temperature_k) {
    using namespace quon::constants;
    const double mu = std::pow(temperature_k / sutherland_reference_k, 1.5) *
                      (sutherland_folded / (temperature_k + sutherland_constant_k));
    return 8 * boltzmann * temperature_k / (3 * mu);
}

// How the key reaches the run.
enum class Given { in_the_file, set_on_keyword, set_on_legacy };

// Runs the box with the cell average, rows every 300 s; the summary and the distribution.
struct Outputs {
    Csv summary, size;
};
Outputs run_box(const Box& b, Given given, const std::string& every = "300") {
    TempDir dir;
    const bool legacy = given == Given::set_on_legacy;
    const std::string name = legacy ? "box.qprj" : "box.toml";
    write_file(
        dir.file(name),
        legacy ? legacy_box(b)
               : keyword_box(b, given == Given::in_the_file ? "scheme = \"cell-average\"\n" : ""));
    std::vector<std::string> args = {"run", name, "--every", every, "--quiet"};
    if (given != Given::in_the_file) {
        args.push_back("--set");
        args.push_back("coagulation.scheme=cell-average");
    }
    const RunResult r = quon(args, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    return {parse_csv(read_file(dir.file("box.summary.csv"))),
            parse_csv(read_file(dir.file("box.size.csv")))};
}

// Every bin of every row non-negative and finite; the airborne volume of every row that of
// the first to `tolerance` of it.
void expect_positive_and_volume_kept(const Outputs& o, double tolerance) {
    for (std::size_t i = 0; i < o.size.rows.size(); ++i) {
        const double n = o.size.at(i, "number_cm3");
        ASSERT_TRUE(std::isfinite(n) && n >= 0) << "row " << i << ": " << n;
    }
    const double v0 = o.summary.at(0, "volume_um3_cm3");
    for (std::size_t i = 0; i < o.summary.rows.size(); ++i)
        EXPECT_NEAR(o.summary.at(i, "volume_um3_cm3") / v0, 1, tolerance) << "row " << i;
}

// N0 / (1 + K N0 t / 2) at every output time, on 30, 47 and 70 bins from 2 nm to 1 um, the key
// given in each way; the error is the time integration's alone (the scheme keeps each cell's
// births), second order at every time: at most 6.4e-5 at 10-s steps and 1.7e-5 at 5-s steps
// (at 300 s; 3.5e-5 and 9e-6 at the end, K N0 t / 2 = 5.4).
TEST(QuonScheme, ConstantKernelFollowsSmoluchowskiOnEveryGrid) {
    const struct {
        int bins;
        Given given;
    } cases[] = {{30, Given::in_the_file}, {47, Given::set_on_legacy}, {70, Given::set_on_keyword}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bins);
        std::vector<double> errors[2]; // at 10-s and 5-s steps, every row after the start
        for (const int s : {0, 1}) {
            const double step = s == 0 ? 10 : 5;
            const Outputs o = run_box({c.bins, 1.0, step, 1800, "constant"}, c.given);
            ASSERT_EQ(o.summary.rows.size(), 7u);
            // A legacy project's temperature is the single-precision 298.15.
            const double T = c.given == Given::set_on_legacy ? static_cast<float>(298.15) : 298.15;
            const double K = constant_kernel(T);
            const double n0 = o.summary.at(0, "number_cm3");
            ASSERT_EQ(n0, 1e7);
            for (std::size_t i = 0; i < o.summary.rows.size(); ++i) {
                const double t = o.summary.at(i, "time_s");
                const double error =
                    o.summary.at(i, "number_cm3") / (n0 / (1 + K * n0 * t / 2)) - 1;
                EXPECT_LT(std::fabs(error), s == 0 ? 1e-4 : 2.5e-5) << "t = " << t;
                if (i > 0) errors[s].push_back(error);
                // What the run counts as coagulated is what the number lost.
                EXPECT_NEAR(o.summary.at(i, "coagulated_number_cm3"),
                            n0 - o.summary.at(i, "number_cm3"), 1e-12 * n0);
            }
            expect_positive_and_volume_kept(o, 1e-13);
        }
        ASSERT_EQ(errors[0].size(), errors[1].size());
        for (std::size_t i = 0; i < errors[0].size(); ++i)
            EXPECT_NEAR(std::log2(errors[0][i] / errors[1][i]), 2, 0.2)
                << errors[0][i] << " " << errors[1][i];
    }
}

// 1e7 /cm3 of 2-nm particles, Brownian, one hour in 60-s steps: no bin below zero at any
// minute and the volume kept to 1e-13, on a grid to 1 um and on one whose top (8 nm) the
// growing particles pass, whose volume the top bin keeps.
TEST(QuonScheme, DensePlumeStaysPositiveAndKeepsItsVolume) {
    for (const Box& b :
         {Box{47, 1.0, 60, 3600, "brownian"}, Box{12, 0.008, 60, 3600, "brownian"}}) {
        SCOPED_TRACE(b.bins);
        const Outputs o = run_box(b, Given::set_on_keyword, "60");
        ASSERT_EQ(o.summary.rows.size(), 61u);
        expect_positive_and_volume_kept(o, 1e-13);
        EXPECT_GT(o.summary.at(60, "coagulated_number_cm3"), 0.9e7);
        if (b.top_um < 0.01) {
            // The last row's top bin: its volume share shows the top is reached.
            const std::size_t top = o.size.rows.size() - 1;
            ASSERT_EQ(o.size.at(top, "bin"), b.bins);
            const double d = o.size.at(top, "diameter_um");
            const double v =
                o.size.at(top, "number_cm3") * std::pow(d, 3) * quon::constants::pi_double / 6;
            EXPECT_GT(v, 0.05 * o.summary.at(60, "volume_um3_cm3"));
        }
    }
}

// Zones joined by flows, with sources, filters, a range hood and schedules (home.toml), and
// one room with sources, outdoor air and a filter's schedule (kitchen-event.toml): with the
// cell average every zone's balance and the building's close in number and volume at every
// row, and coagulation differs from the splitting scheme's.
TEST(QuonScheme, ProjectsOfZonesRunAndTheirBalancesClose) {
    for (const char* name : {"home", "kitchen-event"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string project = std::string(name) + ".toml";
        write_file(dir.file(project), read_file(kSource + "/examples/" + project));
        const RunResult split =
            quon({"run", project, "--every", "600", "--quiet", "--out", "split"}, dir.path);
        ASSERT_EQ(split.exitCode, 0) << split.err;
        const RunResult r = quon({"run", project, "--every", "600", "--quiet", "--set",
                                  "coagulation.scheme=cell-average"},
                                 dir.path);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Csv s = parse_csv(read_file(dir.file(std::string(name) + ".summary.csv")));
        const Csv by_split =
            parse_csv(read_file(dir.file("split/" + std::string(name) + ".summary.csv")));
        ASSERT_EQ(s.rows.size(), by_split.rows.size());
        const std::size_t places = s.has("zone") ? 5 : 1; // four zones and the building
        ASSERT_EQ(s.rows.size() % places, 0u);
        const auto amount = [&](std::size_t row, const char* pathway, const char* what) {
            const std::string column = std::string(pathway) + "_" + what;
            return s.has(column) ? s.at(row, column) : 0.0;
        };
        for (std::size_t i = 0; i < s.rows.size(); ++i) {
            SCOPED_TRACE(s.text(i, "zone") + " row " + std::to_string(i));
            const std::size_t first = i % places;
            for (const char* what : {"number_cm3", "volume_um3_cm3"}) {
                const bool number = what[0] == 'n';
                const double airborne0 = s.at(first, number ? "number_cm3" : "volume_um3_cm3");
                double in = airborne0, out = s.at(i, number ? "number_cm3" : "volume_um3_cm3");
                for (const char* p : {"emitted", "infiltrated", "transferred_in"})
                    in += amount(i, p, what);
                for (const char* p :
                     {"deposited", "exhausted", "filtered", "captured", "transferred_out"})
                    out += amount(i, p, what);
                if (number) out += amount(i, "coagulated", what);
                if (in == 0)
                    EXPECT_EQ(out, 0) << what;
                else
                    EXPECT_NEAR(out / in, 1, 1e-9) << what;
            }
        }
        const std::size_t end = s.rows.size() - 1;
        EXPECT_GT(
            std::fabs(
                s.at(end, "coagulated_number_cm3") / by_split.at(end, "coagulated_number_cm3") - 1),
            1e-4)
            << "the scheme took effect";
    }
}

// The key however it is given is one run: the default and "split" are today's bytes, the key
// in the file and --set give the same bytes, a legacy project with --set runs as its
// conversion does, a sweep's cases are the runs themselves; quon check names the scheme.
TEST(QuonScheme, TheKeyIsOneSettingWhereverItIsGiven) {
    TempDir dir;
    const Box b{40, 1.0, 30, 900, "brownian"};
    write_file(dir.file("box.toml"), keyword_box(b));
    write_file(dir.file("keyed.toml"), keyword_box(b, "scheme = \"cell-average\"\n"));
    write_file(dir.file("box.qprj"), legacy_box(b));
    const auto run = [&](const std::string& project, const std::string& out,
                         const std::vector<std::string>& sets) {
        std::vector<std::string> args = {"run", project, "--every", "300", "--quiet", "--out", out};
        for (const std::string& s : sets) args.insert(args.end(), {"--set", s});
        const RunResult r = quon(args, dir.path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string base = project.substr(0, project.find('.'));
        return read_file(dir.file(out + "/" + base + ".summary.csv")) +
               read_file(dir.file(out + "/" + base + ".size.csv"));
    };
    const std::string plain = run("box.toml", "plain", {});
    EXPECT_EQ(run("box.toml", "split", {"coagulation.scheme=split"}), plain);
    EXPECT_EQ(run("box.toml", "split-quoted", {"coagulation.scheme=\"split\""}), plain);
    const std::string cell = run("box.toml", "cell", {"coagulation.scheme=cell-average"});
    EXPECT_NE(cell, plain);
    EXPECT_EQ(run("keyed.toml", "keyed", {}), cell) << "the key in the file is the key by --set";

    // The legacy project with --set and its conversion with --set: the same distribution, to
    // the byte (the conversion holds the legacy record's doubles).
    ASSERT_EQ(quon({"convert", "box.qprj", "-o", "converted.toml"}, dir.path).exitCode, 0);
    run("box.qprj", "legacy", {"coagulation.scheme=cell-average"});
    run("converted.toml", "converted", {"coagulation.scheme=cell-average"});
    EXPECT_EQ(read_file(dir.file("legacy/box.size.csv")),
              read_file(dir.file("converted/converted.size.csv")));
    EXPECT_NE(read_file(dir.file("legacy/box.size.csv")), read_file(dir.file("cell/box.size.csv")))
        << "the legacy record's single-precision grid is not the keyword project's";

    // A sweep over the key: each case is the run with that value.
    const RunResult sweep =
        quon({"sweep", "box.toml", "--vary", "coagulation.scheme=split,cell-average", "--out",
              "sweep", "--every", "300", "--jobs", "2"},
             dir.path);
    ASSERT_EQ(sweep.exitCode, 0) << sweep.err;
    EXPECT_EQ(read_file(dir.file("sweep/case-00000/box.summary.csv")),
              read_file(dir.file("plain/box.summary.csv")));
    EXPECT_EQ(read_file(dir.file("sweep/case-00001/box.summary.csv")),
              read_file(dir.file("cell/box.summary.csv")));

    // quon check says the scheme, a legacy project's among its keys when --set gives it.
    for (const char* project : {"box.toml", "box.qprj"}) {
        SCOPED_TRACE(project);
        const RunResult plain_check = quon({"check", project}, dir.path);
        ASSERT_EQ(plain_check.exitCode, 0) << plain_check.err;
        EXPECT_NE(plain_check.out.find("coagulation\n  kernel \"brownian\", scheme \"split\" ("),
                  std::string::npos)
            << plain_check.out;
        const RunResult c =
            quon({"check", project, "--set", "coagulation.scheme=cell-average"}, dir.path);
        ASSERT_EQ(c.exitCode, 0) << c.err;
        EXPECT_NE(c.out.find("coagulation\n  kernel \"brownian\", scheme \"cell-average\" ("),
                  std::string::npos)
            << c.out;
        EXPECT_NE(c.out.find("  coagulation.scheme = \"cell-average\"\n"), std::string::npos)
            << c.out;
        EXPECT_EQ(plain_check.out.find("coagulation.scheme ="), std::string::npos)
            << "a legacy project's default is no key in play";
    }
}

// What is refused, with exit 2, the message on standard error and nothing written: a legacy
// project's --format qsim with the cell average (its BASE.qsim is quonClient's file), and a
// scheme the key does not know, on either kind of project. A keyword project writes its
// results file with either scheme.
TEST(QuonScheme, RefusalsSayWhyAndWriteNothing) {
    TempDir dir;
    const Box b{20, 1.0, 60, 600, "brownian"};
    write_file(dir.file("box.qprj"), legacy_box(b));
    write_file(dir.file("box.toml"), keyword_box(b));
    const struct {
        const char* project;
        const char* set;
        const char* formats;
        const char* says;
    } refused[] = {
        {"box.qprj", "coagulation.scheme=cell-average", "qsim",
         "quon: error: box.qprj: coagulation.scheme = \"cell-average\" is refused with --format "
         "qsim on a legacy project, whose results file holds quonClient's numbers (the splitting "
         "scheme); leave out qsim, or convert the project (quon convert) and set the scheme "
         "there\n"},
        {"box.qprj", "coagulation.scheme=cell-average", "csv,qsim", "--format qsim on a legacy"},
        {"box.qprj", "coagulation.scheme=sectional", "csv",
         "quon: error: --set coagulation.scheme=sectional: coagulation.scheme = sectional is not "
         "allowed; use \"split\" or \"cell-average\"\n"},
        {"box.toml", "coagulation.scheme=sectional", "csv",
         "coagulation.scheme = \"sectional\" is not allowed; use \"split\" or \"cell-average\""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.project) + " " + c.set + " " + c.formats);
        const RunResult r = quon(
            {"run", c.project, "--set", c.set, "--format", c.formats, "--out", "out"}, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        const bool none = !file_exists(dir.file("out")) ||
                          std::filesystem::is_empty(std::filesystem::path(dir.file("out")));
        EXPECT_TRUE(none) << "nothing written";
    }
    const RunResult legacy_split = quon(
        {"run", "box.qprj", "--set", "coagulation.scheme=split", "--format", "qsim", "--quiet"},
        dir.path);
    EXPECT_EQ(legacy_split.exitCode, 0) << legacy_split.err;
    const RunResult keyword = quon({"run", "box.toml", "--set", "coagulation.scheme=cell-average",
                                    "--format", "qsim", "--quiet"},
                                   dir.path);
    EXPECT_EQ(keyword.exitCode, 0) << keyword.err;
    EXPECT_TRUE(file_exists(dir.file("box.qsim")));
}

} // namespace
