// quon end to end: the series of a run, its balance, its agreement with the legacy client's
// results, converted projects, and every error and warning form, each with its exit code.
#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

using namespace quontest;

namespace {

const std::string kSource = QUON_SOURCE_DIR;

RunResult quon(const std::vector<std::string>& args, const std::string& dir) {
    return run_program(QUON_CLI, args, dir);
}

// A CSV file as its header and its rows of fields.
struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::size_t column(const std::string& name) const {
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
    double at(std::size_t row, const std::string& name) const {
        return std::strtod(rows[row][column(name)].c_str(), nullptr);
    }
};

std::vector<std::string> split(const std::string& line, char by) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, by)) out.push_back(field);
    if (!line.empty() && line.back() == by) out.push_back("");
    return out;
}

Csv read_csv(const std::string& path) {
    Csv csv;
    std::istringstream in(read_file(path));
    std::string line;
    if (std::getline(in, line)) csv.header = split(line, ',');
    while (std::getline(in, line)) csv.rows.push_back(split(line, ','));
    return csv;
}

// The final snapshot of a .qsim file: bin -> (diameter, number) as printed.
std::vector<std::pair<std::string, std::string>> final_snapshot(const std::string& qsim) {
    const std::string text = read_file(qsim);
    const std::size_t last = text.rfind("!bin\tD(um)\tN(#/cm3)\n");
    std::istringstream in(text.substr(last));
    std::string line;
    std::getline(in, line);
    std::vector<std::pair<std::string, std::string>> out;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() == 3) out.push_back({f[1], f[2]});
    }
    return out;
}

std::string printed(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6e", v);
    return text;
}

// A number field of a JSON file written by quon ("key": value).
double json_number(const std::string& path, const std::string& key) {
    const std::string text = read_file(path);
    const std::size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + text.find(':', at) + 1, nullptr);
}

void copy_example(const std::string& name, const TempDir& dir) {
    write_file(dir.file(name), read_file(kSource + "/examples/" + name));
}

TEST(QuonRun, RoomEverySixtySecondsHasItsRowsItsBalanceAndTheLegacyFinalState) {
    TempDir dir;
    copy_example("room.qprj", dir);
    const RunResult r =
        quon({"run", "room.qprj", "--every", "60", "--format", "csv,netcdf"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("3600 s simulated"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lost to coagulation"), std::string::npos) << r.out;
    for (const char* f : {"room.summary.csv", "room.size.csv", "room.nc", "room.run.json"})
        EXPECT_TRUE(file_exists(dir.file(f))) << f;

    const Csv s = read_csv(dir.file("room.summary.csv"));
    ASSERT_EQ(s.rows.size(), 61u) << "0, 60, ..., 3600 s, the end not repeated";
    for (std::size_t i = 0; i < s.rows.size(); ++i)
        EXPECT_DOUBLE_EQ(s.at(i, "time_s"), 60.0 * static_cast<double>(i));
    // Every particle is airborne, coagulated, deposited or exhausted; volume is not lost to
    // coagulation.
    const double n0 = s.at(0, "number_cm3"), v0 = s.at(0, "volume_um3_cm3");
    double worst_n = 0, worst_v = 0;
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const double n = s.at(i, "number_cm3") + s.at(i, "coagulated_number_cm3") +
                         s.at(i, "deposited_number_cm3") + s.at(i, "exhausted_number_cm3");
        const double v = s.at(i, "volume_um3_cm3") + s.at(i, "deposited_volume_um3_cm3") +
                         s.at(i, "exhausted_volume_um3_cm3");
        worst_n = std::max(worst_n, std::fabs(n - n0) / n0);
        worst_v = std::max(worst_v, std::fabs(v - v0) / v0);
        const double surfaces = s.at(i, "deposited_floor_number_cm3") +
                                s.at(i, "deposited_wall_number_cm3") +
                                s.at(i, "deposited_ceiling_number_cm3");
        EXPECT_NEAR(surfaces, s.at(i, "deposited_number_cm3"),
                    1e-12 * s.at(i, "deposited_number_cm3") + 1e-300);
    }
    EXPECT_LT(worst_n, 1e-12);
    EXPECT_LT(worst_v, 1e-12);
    EXPECT_GT(s.at(60, "coagulated_number_cm3"), 0.5 * n0) << "a dense ultrafine aerosol";

    // The last rows of the size series are the legacy client's final snapshot.
    ASSERT_EQ(run_client({"room", "0"}, dir.path).exitCode, 0);
    const auto legacy = final_snapshot(dir.file("room.qsim"));
    const Csv size = read_csv(dir.file("room.size.csv"));
    ASSERT_EQ(size.rows.size(), 61u * 70u);
    ASSERT_EQ(legacy.size(), 70u);
    for (std::size_t k = 0; k < 70; ++k) {
        const std::size_t row = 60 * 70 + k;
        EXPECT_EQ(printed(size.at(row, "diameter_um")), legacy[k].first) << k;
        EXPECT_EQ(printed(size.at(row, "number_cm3")), legacy[k].second) << k;
    }
}

// Every legacy example through quon gives the client's results file byte for byte.
TEST(QuonRun, LegacyExamplesAndBenchCasesWriteTheClientsResultsFile) {
    for (const char* name : {"examples/room", "examples/office-printer", "examples/kitchen-cooking",
                             "examples/classroom", "examples/constant-kernel", "bench/cases/room70",
                             "bench/cases/grid150", "bench/cases/grid300"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = name;
        write_file(dir.file(path.substr(path.rfind('/') + 1) + ".qprj"),
                   read_file(kSource + "/" + path + ".qprj"));
        name = name + path.rfind('/') + 1;
        const RunResult client = run_client({name, "0"}, dir.path);
        ASSERT_EQ(client.exitCode, 0);
        const std::string expected = read_file(dir.file(std::string(name) + ".qsim"));
        std::remove(dir.file(std::string(name) + ".qsim").c_str());
        const RunResult r =
            quon({"run", std::string(name) + ".qprj", "--format", "qsim,csv", "--quiet"}, dir.path);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "") << "--quiet";
        EXPECT_EQ(read_file(dir.file(std::string(name) + ".qsim")), expected);
        // The last rows of the size series print as the results file's final snapshot.
        const auto legacy = final_snapshot(dir.file(std::string(name) + ".qsim"));
        const Csv size = read_csv(dir.file(std::string(name) + ".size.csv"));
        ASSERT_GE(size.rows.size(), legacy.size());
        const std::size_t first = size.rows.size() - legacy.size();
        for (std::size_t k = 0; k < legacy.size(); ++k) {
            EXPECT_EQ(printed(size.at(first + k, "diameter_um")), legacy[k].first) << k;
            EXPECT_EQ(printed(size.at(first + k, "number_cm3")), legacy[k].second) << k;
        }
    }
}

// A converted project runs as its legacy original: the same steps, the same series.
TEST(QuonConvert, ConvertedExamplesRunAsTheirOriginals) {
    for (const char* name :
         {"room", "office-printer", "kitchen-cooking", "classroom", "constant-kernel"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string legacy = std::string(name) + ".qprj";
        copy_example(legacy, dir);
        ASSERT_EQ(quon({"convert", legacy, "-o", "converted.toml"}, dir.path).exitCode, 0);
        ASSERT_EQ(quon({"run", legacy, "--every", "600", "--quiet"}, dir.path).exitCode, 0);
        const RunResult r = quon({"run", "converted.toml", "--every", "600", "--quiet"}, dir.path);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Csv a = read_csv(dir.file(std::string(name) + ".summary.csv"));
        const Csv b = read_csv(dir.file("converted.summary.csv"));
        ASSERT_EQ(a.rows.size(), b.rows.size());
        for (std::size_t i = 0; i < a.rows.size(); ++i)
            for (const std::string& column : a.header) {
                const double x = a.at(i, column), y = b.at(i, column);
                EXPECT_NEAR(x, y, 1e-6 * std::fabs(x) + 1e-300) << column << " row " << i;
            }
        EXPECT_EQ(json_number(dir.file(std::string(name) + ".run.json"), "steps_planned"),
                  json_number(dir.file("converted.run.json"), "steps_planned"));
        const RunResult again = quon({"convert", legacy, "-o", "converted.toml"}, dir.path);
        EXPECT_EQ(again.exitCode, 2) << "an existing file is not replaced without --force";
    }
}

// A keyword project upgraded to format 2 runs as the original: the same inputs but the name.
TEST(QuonConvert, UpgradedToFormatTwoRunsAsTheOriginal) {
    TempDir dir;
    copy_example("kitchen-event.toml", dir);
    ASSERT_EQ(quon({"convert", "kitchen-event.toml", "--zone-name", "kitchen"}, dir.path).exitCode,
              0);
    const std::string upgraded = read_file(dir.file("kitchen-event.format2.toml"));
    EXPECT_NE(upgraded.find("[[zone]]\nname = \"kitchen\"\n"), std::string::npos) << upgraded;
    EXPECT_NE(upgraded.find("# The stove: on at 5 minutes"), std::string::npos) << "comments kept";
    ASSERT_EQ(quon({"run", "kitchen-event.toml", "--quiet"}, dir.path).exitCode, 0);
    const RunResult r = quon({"run", "kitchen-event.format2.toml", "--quiet"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Format 2 has a zone axis: each time has the zone's row and the building's, both the
    // original's row bit for bit.
    const Csv a = read_csv(dir.file("kitchen-event.summary.csv"));
    const Csv b = read_csv(dir.file("kitchen-event.format2.summary.csv"));
    ASSERT_EQ(2 * a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < b.rows.size(); ++i) {
        EXPECT_EQ(b.rows[i][b.column("zone")], i % 2 == 0 ? "kitchen" : "building");
        for (const std::string& column : a.header)
            EXPECT_EQ(a.at(i / 2, column), b.at(i, column)) << column << " row " << i;
    }
    EXPECT_EQ(quon({"convert", "kitchen-event.toml", "--to", "1"}, dir.path).exitCode, 2);
    EXPECT_EQ(quon({"convert", "kitchen-event.format2.toml", "-o", "-"}, dir.path).exitCode, 2)
        << "format 2 is not upgraded again";
}

// A near field around a source, run from its project: at steady state the far field holds
// G / Q and the near field G / Q + G / beta, so their ratio is 1 + Q / beta = 1 + 1200 / 300.
TEST(QuonRun, NearFieldReachesItsClosedFormSteadyState) {
    TempDir dir;
    write_file(dir.file("nf.toml"),
               read_file(kSource + "/tests/fixtures/keyword/near-field-closed-form.toml"));
    const RunResult r = quon({"run", "nf.toml", "--every", "600", "--quiet"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Csv s = read_csv(dir.file("nf.summary.csv"));
    const auto row = [&](double t, const std::string& zone) {
        for (std::size_t i = 0; i < s.rows.size(); ++i)
            if (s.at(i, "time_s") == t && s.rows[i][s.column("zone")] == zone) return i;
        ADD_FAILURE() << "no row " << zone << " at " << t;
        return std::size_t{0};
    };
    const std::size_t near = row(7200, "near_field"), far = row(7200, "room");
    EXPECT_NEAR(s.at(near, "number_cm3") / s.at(far, "number_cm3"), 5, 1e-9);
    // The emission the grid holds, per second into the near field's 2.0944 m3: the far field
    // carries it out with the room's 1200 m3/h.
    const double v_near_cm3 = 2.0 / 3 * 3.14159265358979323846 * 1e6;
    const double g_per_s =
        (s.at(near, "emitted_number_cm3") - s.at(row(6600, "near_field"), "emitted_number_cm3")) *
        v_near_cm3 / 600;
    EXPECT_NEAR(g_per_s, 1e8 / 60, 1e8 / 60 * 0.02) << "most of the source is on the grid";
    EXPECT_NEAR(s.at(far, "number_cm3"), g_per_s / (1200e6 / 3600), 1e-9 * s.at(far, "number_cm3"));
}

// quon check of a project of several zones: the zones by name, the flows, the exhausts and the
// air balance at every change; quon run runs it.
TEST(QuonCheck, ZonesFlowsExhaustsAndTheAirBalance) {
    TempDir dir;
    copy_example("home.toml", dir);
    const RunResult r = quon({"check", "home.toml"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* line :
         {"  1 bathroom: 10 m3", "  3 kitchen: 25 m3", "    air change 0.3 per hour: 7.5 m3/h",
          "  kitchen_door_out: kitchen to living, 150 m3/h",
          "  hood: 300 m3/h out of kitchen to outdoors, make-up from outdoors; off from 0 s, on "
          "from 600 s, off from 2400 s; captures 60 % of frying",
          // The kitchen while the hood runs: 7.5 + 150 + 300 in, as much out.
          "; kitchen 457.5 in, 457.5 out;", "  largest residual of the typed flows 0 m3/h",
          "keys in play", "  zone.kitchen.volume_m3 = 25 m³"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The run: the building's account closes, with the hood's capture a loss and the
    // transfers between rooms none.
    const RunResult run = quon({"run", "home.toml", "--quiet"}, dir.path);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Csv s = read_csv(dir.file("home.summary.csv"));
    std::size_t first = s.rows.size(), last = 0;
    for (std::size_t i = 0; i < s.rows.size(); ++i)
        if (s.rows[i][s.column("zone")] == "building") {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_GT(last, first);
    const double in = s.at(first, "number_cm3") + s.at(last, "emitted_number_cm3") +
                      s.at(last, "infiltrated_number_cm3");
    const double out = s.at(last, "number_cm3") + s.at(last, "coagulated_number_cm3") +
                       s.at(last, "deposited_number_cm3") + s.at(last, "exhausted_number_cm3") +
                       s.at(last, "filtered_number_cm3") + s.at(last, "captured_number_cm3");
    EXPECT_NEAR(out / in, 1, 1e-9);
    EXPECT_GT(s.at(last, "captured_number_cm3"), 0);
    EXPECT_NEAR(s.at(last, "transferred_in_number_cm3") / s.at(last, "transferred_out_number_cm3"),
                1, 1e-9);
}

// The cooking event: the full balance with sources, outdoor air and a filter closes.
TEST(QuonRun, KitchenEventBalanceCloses) {
    TempDir dir;
    copy_example("kitchen-event.toml", dir);
    const RunResult r =
        quon({"run", "kitchen-event.toml", "--quiet", "--report", "--accuracy"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(read_file(dir.file("kitchen-event.run.json")).find("\"rows\": ["), std::string::npos)
        << "the accuracy estimate goes into the provenance";
    EXPECT_NE(read_file(dir.file("kitchen-event.report.html")).find("<svg"), std::string::npos)
        << "--report writes the page after the run";
    // Without --quiet, the list of the files written names the page too.
    const RunResult said = quon({"run", "kitchen-event.toml", "--report", "--out", "r"}, dir.path);
    ASSERT_EQ(said.exitCode, 0) << said.err;
    EXPECT_NE(said.out.find("wrote r/kitchen-event.size.csv r/kitchen-event.run.json "
                            "r/kitchen-event.summary.csv r/kitchen-event.report.html\n"),
              std::string::npos)
        << said.out;
    const Csv s = read_csv(dir.file("kitchen-event.summary.csv"));
    ASSERT_EQ(s.rows.size(), 61u);
    const double v0 = s.at(0, "volume_um3_cm3"), n0 = s.at(0, "number_cm3");
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const double in =
            v0 + s.at(i, "emitted_volume_um3_cm3") + s.at(i, "infiltrated_volume_um3_cm3");
        const double out = s.at(i, "volume_um3_cm3") + s.at(i, "deposited_volume_um3_cm3") +
                           s.at(i, "exhausted_volume_um3_cm3") + s.at(i, "filtered_volume_um3_cm3");
        EXPECT_NEAR(out, in, 1e-9 * in) << "row " << i;
        const double n_in = n0 + s.at(i, "emitted_number_cm3") + s.at(i, "infiltrated_number_cm3");
        const double n_out = s.at(i, "number_cm3") + s.at(i, "coagulated_number_cm3") +
                             s.at(i, "deposited_number_cm3") + s.at(i, "exhausted_number_cm3") +
                             s.at(i, "filtered_number_cm3");
        EXPECT_NEAR(n_out, n_in, 1e-9 * n_in) << "row " << i;
    }
    // The stove is off until 300 s and the cleaner until 1800 s.
    EXPECT_EQ(s.at(5, "emitted_number_cm3"), 0);
    EXPECT_GT(s.at(6, "emitted_number_cm3"), 0);
    EXPECT_EQ(s.at(30, "filtered_number_cm3"), 0);
    EXPECT_GT(s.at(31, "filtered_number_cm3"), 0);
}

// --exposure: the metrics from every step, the same bytes at every output interval; the peak
// the highest of the rows when a row comes at every step, the average their trapezoid's.
TEST(QuonRun, ExposureMetricsDoNotDependOnTheOutputInterval) {
    TempDir dir;
    copy_example("kitchen-event.toml", dir);
    const RunResult each =
        quon({"run", "kitchen-event.toml", "--exposure", "--every", "2", "--out", "a"}, dir.path);
    const RunResult ten =
        quon({"run", "kitchen-event.toml", "--exposure", "--every", "600", "--out", "b"}, dir.path);
    for (const RunResult* r : {&each, &ten}) {
        ASSERT_EQ(r->exitCode, 0) << r->err;
        EXPECT_EQ(r->err, "");
        EXPECT_NE(r->out.find("  exposure, from every step: TWA over 1 h, highest 15 min "
                              "average\n    room, number:         peak "),
                  std::string::npos)
            << r->out;
    }
    EXPECT_NE(each.out.find("wrote a/kitchen-event.size.csv a/kitchen-event.exposure.csv "
                            "a/kitchen-event.run.json a/kitchen-event.summary.csv\n"),
              std::string::npos)
        << each.out;
    const std::string metrics = read_file(dir.file("a/kitchen-event.exposure.csv"));
    EXPECT_EQ(metrics, read_file(dir.file("b/kitchen-event.exposure.csv")));
    EXPECT_NE(read_file(dir.file("a/kitchen-event.run.json"))
                  .find("\"files\": [\"kitchen-event.size.csv\", \"kitchen-event.exposure.csv\", "
                        "\"kitchen-event.run.json\", \"kitchen-event.summary.csv\"]"),
              std::string::npos);

    const Csv e = read_csv(dir.file("a/kitchen-event.exposure.csv"));
    ASSERT_EQ(e.header, (std::vector<std::string>{"zone", "occupant", "quantity", "metric", "value",
                                                  "unit", "period_s"}));
    ASSERT_EQ(e.rows.size(), 7u * 6u) << "one zone, seven quantities, six metrics";
    std::map<std::string, double> number;
    for (const auto& row : e.rows)
        if (row[2] == "number_cm3") number[row[3]] = std::strtod(row[4].c_str(), nullptr);
    const Csv s = read_csv(dir.file("a/kitchen-event.summary.csv"));
    ASSERT_EQ(s.rows.size(), 1801u);
    double highest = 0, highest_t = 0, trapezoid = 0;
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        if (s.at(i, "number_cm3") > highest) {
            highest = s.at(i, "number_cm3");
            highest_t = s.at(i, "time_s");
        }
        if (i > 0) trapezoid += (s.at(i - 1, "number_cm3") + s.at(i, "number_cm3")) * 0.5 * 2;
    }
    EXPECT_NEAR(number["peak"], highest, 1e-12 * highest);
    EXPECT_EQ(number["peak_time"], highest_t);
    EXPECT_NEAR(number["twa"], trapezoid / 3600, 1e-3 * trapezoid / 3600);
    EXPECT_NEAR(number["integral"], trapezoid / 3600, 1e-3 * trapezoid / 3600) << "#/cm3 h";
    EXPECT_GT(s.at(100, "ldsa_um2_cm3"), 0) << "the lung-deposited surface area as a series";
}

// A keyword project of the linear part alone against its closed form, through the program.
TEST(QuonRun, MeasuredRateDecaysExponentially) {
    TempDir dir;
    write_file(dir.file("office.toml"), "format = 1\n"
                                        "[grid]\nbins = 10\nfirst_diameter_um = 0.05\n"
                                        "volume_ratio = 2\n"
                                        "[initial]\nnumber_cm3 = 1e4\ngmd_um = 0.1\ngsd = 1.5\n"
                                        "[time]\nstep_s = 600\nduration_s = 7200\n"
                                        "[coagulation]\nkernel = \"none\"\n"
                                        "[zone]\nvolume_m3 = 30\n"
                                        "[deposition]\nmodel = \"rate\"\nrate_per_h = 2.1\n");
    ASSERT_EQ(quon({"run", "office.toml", "--every", "600", "--quiet"}, dir.path).exitCode, 0);
    const Csv s = read_csv(dir.file("office.summary.csv"));
    ASSERT_EQ(s.rows.size(), 13u);
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const double t = s.at(i, "time_s");
        const double expected = s.at(0, "number_cm3") * std::exp(-2.1 * t / 3600);
        EXPECT_NEAR(s.at(i, "number_cm3"), expected, 1e-9 * expected) << t;
    }
}

// Each refusal: its exit code and the message a user reads.
TEST(QuonErrors, EveryFormHasItsCodeAndMessage) {
    const std::string good = read_file(kSource + "/examples/room.qprj");
    const auto replace_line = [&](int line, const std::string& text) {
        std::istringstream in(good);
        std::string out, l;
        for (int n = 1; std::getline(in, l); ++n) out += (n == line ? text : l) + "\n";
        return out;
    };
    // The line numbers of room.qprj's tokens.
    std::map<std::string, int> line_of;
    {
        std::istringstream in(good);
        std::string l;
        int n = 0, tokens = 0;
        while (std::getline(in, l)) {
            ++n;
            if (l.empty() || l[0] == '!') continue;
            ++tokens;
            if (tokens == 5) line_of["terminator"] = n;
        }
    }
    struct Case {
        const char* name;
        std::string project; // written as p.qprj or t.toml; empty: none
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string toml = read_file(kSource + "/examples/room.toml");
    const std::vector<Case> cases = {
        {"missing project", "", {"run", "none.qprj"}, 1, "quon: error: none.qprj: cannot be read"},
        {"terminator written as a real",
         replace_line(line_of["terminator"], "-999.0"),
         {"run", "p.qprj"},
         2,
         "p.qprj:" + std::to_string(line_of["terminator"]) +
             ": found \"-999.0\" where the terminator of the Ambient section belongs"},
        {"unknown --set key",
         good,
         {"run", "p.qprj", "--set", "ventilation.air_change_per_h=4"},
         2,
         "did you mean ventilation.air_changes_per_h?"},
        {"keyword refusal names file and line",
         toml + "\n",
         {"run", "t.toml", "--set", "zone.volume_m3=-3"},
         2,
         "zone.volume_m3"},
        {"bad format",
         good,
         {"run", "p.qprj", "--format", "xlsx"},
         2,
         "--format xlsx is not a format"},
        {"unknown option",
         good,
         {"run", "p.qprj", "--fast"},
         2,
         "usage: quon run PROJECT [OPTIONS] (quon run --help lists them)"},
        {"an unknown option and no project",
         "",
         {"run", "--fast"},
         2,
         "quon: error: The following argument was not expected: --fast\nusage: quon run PROJECT"},
        {"no project", "", {"run"}, 2, "quon: error: PROJECT is required\nusage: quon run"},
        {"no subcommand", "", {}, 2, "usage: quon SUBCOMMAND [OPTIONS] (quon --help lists them)"},
        {"a value every case refuses",
         toml,
         {"sweep", "t.toml", "--vary", "ventilation.air_changes_per_h=1,-1", "--out", "s"},
         2,
         "every case with this value is refused"},
        {"every zero", good, {"run", "p.qprj", "--every", "0"}, 2, "--every 0 is not allowed"},
        {"check refused", good, {"check", "p.qprj", "--set", "grid.bins=0"}, 2, "quon: error:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.project.empty())
            write_file(dir.file(c.project.rfind("format", 0) == 0 || c.project[0] == '#'
                                    ? "t.toml"
                                    : "p.qprj"),
                       c.project);
        const RunResult r = quon(c.args, dir.path);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir.file("p.summary.csv")));
    }
}

// A quon without its netCDF writer (none beside it, or one that does not load) refuses netCDF
// output before it runs anything, says what to install, and still runs without it.
TEST(QuonErrors, WithoutTheNetcdfWriterNetcdfIsRefusedBeforeTheRun) {
    const struct {
        const char* name;
        const char* module; // written beside the copy of quon; null: none
        std::string message;
    } cases[] = {
        {"no writer", nullptr, "libquon_netcdf.so is not installed (looked for "},
        {"a writer that does not load", "not a shared object", "cannot be loaded ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string program = dir.file("quon");
        std::filesystem::copy_file(QUON_CLI, program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        if (c.module != nullptr) write_file(dir.file("libquon_netcdf.so"), c.module);
        write_file(dir.file("p.qprj"), read_file(kSource + "/examples/room.qprj"));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"run", "p.qprj", "--format", "csv,netcdf"},
              {"sweep", "p.qprj", "--vary", "ventilation.air_changes_per_h=1,2", "--format",
               "netcdf", "--out", "s"}}) {
            const RunResult r = run_program(program, args, dir.path);
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_EQ(r.err.rfind("quon: error: --format netcdf: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Debian: apt-get install "), std::string::npos) << r.err;
        }
        EXPECT_FALSE(file_exists(dir.file("p.run.json")));
        EXPECT_FALSE(file_exists(dir.file("s")));
        EXPECT_EQ(run_program(program, {"run", "p.qprj", "--quiet"}, dir.path).exitCode, 0);
        EXPECT_TRUE(file_exists(dir.file("p.summary.csv")));
    }
}

// Each plausibility warning: said on standard error, the run still done.
TEST(QuonWarnings, EachWarningIsSaidAndTheRunGoesOn) {
    const std::string base = "format = 1\n[grid]\nbins = 30\nfirst_diameter_um = 0.01\n"
                             "volume_ratio = 2\n[time]\nstep_s = 60\nduration_s = 600\n"
                             "[coagulation]\nkernel = \"none\"\n";
    const std::string initial = "[initial]\nnumber_cm3 = 1e4\ngmd_um = 0.1\ngsd = 1.5\n";
    struct Case {
        const char* name;
        std::string project;
        std::string message;
    } cases[] = {
        {"cold air", base + initial + "[air]\ntemperature_K = 25\n", "250 to 330 K"},
        {"thin air", base + initial + "[air]\npressure_Pa = 1000\n", "50 to 110 kPa"},
        {"fast friction velocity",
         base + initial +
             "[zone]\nvolume_m3 = 30\nfloor_m2 = 10\nwall_m2 = 40\n[deposition]\n"
             "model = \"lai-nazaroff\"\nfriction_velocity_m_s = 1.5\n",
         "above 0.2 m/s"},
        {"grid too narrow", base + "[initial]\nnumber_cm3 = 1e4\ngmd_um = 0.01\ngsd = 2\n",
         "of the requested initial number"},
        {"largest bin full",
         "format = 1\n[grid]\nbins = 8\nfirst_diameter_um = 0.01\nvolume_ratio = 2\n"
         "[time]\nstep_s = 60\nduration_s = 600\n[coagulation]\nkernel = \"none\"\n"
         "[initial]\nnumber_cm3 = 1e4\ngmd_um = 0.05\ngsd = 1.5\n",
         "the largest bin ends the run holding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("w.toml"), c.project);
        const RunResult r = quon({"run", "w.toml", "--quiet"}, dir.path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("quon: warning: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(file_exists(dir.file("w.summary.csv")));
        const RunResult check = quon({"check", "w.toml"}, dir.path);
        EXPECT_EQ(check.exitCode, 0);
        if (std::string(c.name) != "largest bin full") {
            EXPECT_NE(check.err.find(c.message), std::string::npos) << check.err;
        }
    }
    // The legacy integer token read in part.
    TempDir dir;
    std::string legacy = read_file(kSource + "/examples/room.qprj");
    const std::size_t bins = legacy.find("\n70");
    ASSERT_NE(bins, std::string::npos);
    legacy.replace(bins, 3, "\n7e1");
    write_file(dir.file("p.qprj"), legacy);
    const RunResult r = quon({"check", "p.qprj"}, dir.path);
    EXPECT_NE(r.err.find("the token \"7e1\" was read as the integer 7"), std::string::npos)
        << r.err;
}

TEST(QuonCommandLine, HelpVersionAndCheck) {
    TempDir dir;
    copy_example("room.qprj", dir);
    const RunResult help = quon({"--help"}, dir.path);
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"run", "check", "convert"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const RunResult version = quon({"--version"}, dir.path);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("quon ", 0), 0u) << version.out;
    const RunResult check = quon({"check", "room.qprj"}, dir.path);
    EXPECT_EQ(check.exitCode, 0) << check.err;
    for (const char* word :
         {"mean free path", "70 bins from 0.012 um", "3600 steps of 1 s", "deposition (1/h)",
          "of the requested initial number", "memory: at most"})
        EXPECT_NE(check.out.find(word), std::string::npos) << word << "\n" << check.out;
    EXPECT_FALSE(file_exists(dir.file("room.summary.csv"))) << "check runs nothing";
}

// The numbers on the line of `quon check` that begins with prefix, as printed.
std::vector<double> numbers_after(const std::string& out, const std::string& prefix) {
    std::istringstream lines(out);
    std::string l;
    while (std::getline(lines, l)) {
        const std::size_t at = l.find(prefix);
        if (at == std::string::npos) continue;
        std::istringstream words(l.substr(at + prefix.size()));
        std::vector<double> values;
        double v = 0;
        while (words >> v) values.push_back(v);
        return values;
    }
    return {};
}

// The rows of quon check's table of rates at the start: diameter, deposition, filters.
std::vector<std::vector<double>> rate_rows(const std::string& out) {
    std::vector<std::vector<double>> rows;
    const std::size_t head = out.find("filters (1/h)");
    if (head == std::string::npos) return rows;
    std::istringstream lines(out.substr(head));
    std::string l;
    std::getline(lines, l);
    double d = 0, dep = 0, filt = 0;
    while (std::getline(lines, l) && std::istringstream(l) >> d >> dep >> filt)
        rows.push_back({d, dep, filt});
    return rows;
}

// What quon check says about what enters and about every schedule, each line against a hand
// calculation from the project's own values.
TEST(QuonCheck, SaysWhatEntersEveryScheduleAndWhereTheRunEnds) {
    const std::string base =
        "format = 1\n[grid]\nbins = 40\nfirst_diameter_um = 0.01\nvolume_ratio = 2\n"
        "[time]\nstep_s = 0.1\nduration_s = 3600\n[coagulation]\nkernel = \"none\"\n"
        "[zone]\nvolume_m3 = 30\nfloor_m2 = 10\nwall_m2 = 40\n";
    struct Case {
        const char* name;
        std::string project;
        std::vector<std::string> lines; // each printed somewhere
        std::string rates_prefix;       // a line of rates per bin; empty: none checked
        std::vector<double> rates;      // its values; empty: from the table below
    };
    const std::vector<Case> cases = {
        {"keyword steps end at the duration",
         base,
         {"36000 steps of 0.1 s, 3600 s simulated"},
         "",
         {}},
        {"ventilation schedule",
         base + "[ventilation]\nschedule = [[0, 0.5], [1800, 4]]\n",
         {"ventilation 0.5 air changes per hour",
          "ventilation schedule (per hour): 0.5 from 0 s, 4 from 1800 s"},
         "",
         {}},
        // 300 m3/h x 0.9 / 30 m3 = 9 per hour, off at the start; 100 x 0.5 / 30 and 60 x 1 / 30.
        {"filters and their schedules",
         base + "[[filter]]\nname = \"cleaner\"\nflow_m3_h = 300\nefficiency = 0.9\n"
                "schedule = [[0, 0], [1800, 1]]\n[[filter]]\nname = \"hood\"\nflow_m3_h = 100\n"
                "efficiency = 0.5\n[[filter]]\nname = \"fan\"\nflow_m3_h = 60\n"
                "efficiency = 1\nschedule = [[0, 1], [600, 0]]\n",
         {"cleaner: 300 m3/h, efficiency 0.9; off from 0 s, on from 1800 s",
          "hood: 100 m3/h, efficiency 0.5; always on",
          "fan: 60 m3/h, efficiency 1; on from 0 s, off from 600 s"},
         "rate while on:",
         {9, 9, 9, 9}},
        {"a source that repeats",
         base + "[[source]]\nname = \"kettle\"\nnumber_rate_per_s = 6e9\ngmd_um = 0.05\n"
                "gsd = 1.8\nstart_s = 60\nduration_s = 60\nrepeat_every_s = 1000\n"
                "repeat_count = 3\n",
         // 6e9 per second into 30e6 cm3: 200 /cm3 per second.
         {"kettle: 6e+09 particles per second into 30 m3 (200 /cm3 per second), GMD 0.05 um, "
          "GSD 1.8",
          "on from 60 s to 120 s, 3 times every 1000 s (the last from 2060 s)"},
         "",
         {}},
        {"outdoor air",
         base + "[ventilation]\nair_changes_per_h = 2\n[outdoor]\npenetration = 0.5\n"
                "[[outdoor.mode]]\nnumber_cm3 = 3000\ngmd_um = 0.05\ngsd = 2\n"
                "[[outdoor.mode]]\nnumber_cm3 = 1000\ngmd_um = 0.5\ngsd = 1.5\n",
         // 2 per hour x 0.5 x (3000 + 1000) /cm3.
         {"4000 /cm3 outdoors, GMD 0.05 um, GSD 2 + GMD 0.5 um, GSD 1.5",
          "penetration 0.5: 4000 /cm3 per hour come in at the start"},
         "",
         {}},
        {"a deposition multiplier",
         base + "[deposition]\nmodel = \"lai-nazaroff\"\nfriction_velocity_m_s = 0.01\n"
                "multiplier = 1.5\n",
         {"the computed rates times deposition.multiplier = 1.5, as below"},
         "",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("c.toml"), c.project);
        const RunResult r = quon({"check", "c.toml"}, dir.path);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (const std::string& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << l;
        EXPECT_EQ(r.out.find("the run ends at"), std::string::npos) << r.out;
        if (!c.rates_prefix.empty()) {
            EXPECT_EQ(numbers_after(r.out, c.rates_prefix), c.rates) << r.out;
        }
    }

    // Two filters at once: each line holds that filter's own rate.
    {
        TempDir dir;
        write_file(dir.file("c.toml"), cases[2].project);
        const RunResult r = quon({"check", "c.toml"}, dir.path);
        const std::size_t hood = r.out.find("hood:"), fan = r.out.find("fan:");
        ASSERT_NE(hood, std::string::npos);
        ASSERT_NE(fan, std::string::npos);
        const double hood_rate = 100 * 0.5 / 30, fan_rate = 60 * 1.0 / 30;
        for (const double v : numbers_after(r.out.substr(hood), "rate while on:"))
            EXPECT_NEAR(v, hood_rate, 1e-3 * hood_rate);
        for (const double v : numbers_after(r.out.substr(fan), "rate while on:"))
            EXPECT_NEAR(v, fan_rate, 1e-3 * fan_rate);
        // At the start the cleaner is off: the table of rates adds the hood's and the fan's.
        const auto rows = rate_rows(r.out);
        ASSERT_EQ(rows.size(), 4u) << r.out; // the grid reaches 82 um: all four sizes
        for (const auto& row : rows)
            EXPECT_NEAR(row[2], hood_rate + fan_rate, 1e-3 * (hood_rate + fan_rate));
    }

    // An efficiency table: linear in ln(diameter), from 0.2 at 0.01 um to 0.8 at 1 um.
    {
        TempDir dir;
        write_file(dir.file("eff.csv"), "diameter_um,efficiency\n0.01,0.2\n1,0.8\n");
        write_file(dir.file("c.toml"), base + "[[filter]]\nname = \"f\"\nflow_m3_h = 30\n"
                                              "efficiency = \"eff.csv\"\n");
        const RunResult r = quon({"check", "c.toml"}, dir.path);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto rows = rate_rows(r.out);
        const std::vector<double> rates = numbers_after(r.out, "rate while on:");
        ASSERT_EQ(rates.size(), rows.size());
        ASSERT_GE(rates.size(), 2u);
        for (std::size_t i = 0; i < rates.size(); ++i) {
            // 30 m3/h over 30 m3: the rate is the efficiency, per hour.
            const double x = std::log(rows[i][0] / 0.01) / std::log(100.0);
            const double want = 0.2 + 0.6 * std::min(1.0, std::max(0.0, x));
            EXPECT_NEAR(rates[i], want, 2e-3 * want) << rows[i][0];
            EXPECT_EQ(rows[i][2], rates[i]); // always on: the same at the start
        }
    }

    // The multiplier scales the computed rates it says it scales.
    {
        TempDir dir;
        write_file(dir.file("a.toml"), cases.back().project);
        const std::string plain = base + "[deposition]\nmodel = \"lai-nazaroff\"\n"
                                         "friction_velocity_m_s = 0.01\n";
        write_file(dir.file("b.toml"), plain);
        const RunResult a = quon({"check", "a.toml"}, dir.path);
        const RunResult b = quon({"check", "b.toml"}, dir.path);
        EXPECT_EQ(b.out.find("multiplier"), std::string::npos);
        const auto with = rate_rows(a.out), without = rate_rows(b.out);
        ASSERT_EQ(with.size(), 4u) << a.out;
        ASSERT_EQ(without.size(), with.size()) << b.out;
        for (std::size_t i = 0; i < with.size(); ++i)
            EXPECT_NEAR(with[i][1], 1.5 * without[i][1], 1e-3 * with[i][1]) << with[i][0];
    }

    // A legacy step in single precision: 35999 steps of 0.1 s end short of 3600 s.
    {
        TempDir dir;
        std::string legacy = read_file(kSource + "/examples/room.qprj");
        const std::size_t time = legacy.find("\n1  3600");
        ASSERT_NE(time, std::string::npos);
        legacy.replace(time, 8, "\n0.1  3600");
        write_file(dir.file("p.qprj"), legacy);
        const RunResult r = quon({"check", "p.qprj"}, dir.path);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("35999 steps of 0.1 s"), std::string::npos) << r.out;
        const std::vector<double> end = numbers_after(r.out, "the run ends at");
        ASSERT_EQ(end.size(), 1u) << r.out;
        EXPECT_EQ(end[0], 35999 * static_cast<double>(0.1f));
    }
}

// The version comes from CMake, the revision from the build. Only --version and run.json carry
// the revision: the series files of one release must not change from commit to commit.
TEST(QuonCommandLine, VersionAndRevisionAreSaidWhereTheyBelong) {
    TempDir dir;
    copy_example("room.toml", dir);
    const RunResult version = quon({"--version"}, dir.path);
    ASSERT_EQ(version.exitCode, 0);
    const std::string said = "quon " QUON_VERSION " (revision ";
    ASSERT_EQ(version.out.rfind(said, 0), 0u) << version.out;
    ASSERT_EQ(version.out.substr(version.out.size() - 2), ")\n") << version.out;
    const std::string revision =
        version.out.substr(said.size(), version.out.size() - said.size() - 2);
    const std::string commit = revision.substr(0, 12);
    const bool hex =
        commit.size() == 12 && commit.find_first_not_of("0123456789abcdef") == std::string::npos;
    EXPECT_TRUE(revision == "unknown" ||
                (hex && (revision.size() == 12 || revision.substr(12) == "-dirty")))
        << revision;

    const RunResult r = quon({"run", "room.toml", "--format", "csv,netcdf", "--quiet"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = read_file(dir.file("room.run.json"));
    const std::string lines =
        "\"version\": \"" QUON_VERSION "\",\n  \"revision\": \"" + revision + "\",\n";
    EXPECT_NE(json.find(lines), std::string::npos) << json;
    EXPECT_NE(read_file(dir.file("room.nc")).find(QUON_VERSION), std::string::npos);
    for (const char* f : {"room.summary.csv", "room.size.csv", "room.nc"}) {
        const std::string data = read_file(dir.file(f));
        EXPECT_EQ(data.find(revision), std::string::npos) << f;
        EXPECT_EQ(data.find("revision"), std::string::npos) << f;
    }
}

// An interrupted run dies by its signal and leaves the previous results as they were.
TEST(QuonRun, InterruptedRunKeepsThePreviousResults) {
    TempDir dir;
    write_file(dir.file("long.toml"), "format = 1\n[grid]\nbins = 60\nfirst_diameter_um = 0.01\n"
                                      "volume_ratio = 1.5\n[time]\nstep_s = 0.001\n"
                                      "duration_s = 100000\n"
                                      "[initial]\nnumber_cm3 = 1e5\ngmd_um = 0.05\ngsd = 1.5\n");
    write_file(dir.file("long.summary.csv"), "previous\n");
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(QUON_CLI, QUON_CLI, "run", "long.toml", static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(400000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(dir.file("long.summary.csv")), "previous\n");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

} // namespace

namespace {

// The deposition table's rate column of bin 1 in a run log, and whether it is labelled.
std::pair<double, bool> first_rate(const std::string& log) {
    const std::size_t header = log.find("beta(1/s)\n");
    std::istringstream row(log.substr(header + 10));
    std::string field;
    for (int i = 0; i < 8; ++i) row >> field;
    return {std::strtod(field.c_str(), nullptr),
            log.find("after deposition.multiplier = 2.5") != std::string::npos};
}

// The run log's deposition table shows the rates the run uses: after a multiplier, and says so.
TEST(QuonRun, DepositionTableShowsTheRatesAfterTheMultiplier) {
    TempDir dir;
    const std::string project = kSource + "/examples/kitchen-event.toml";
    const std::vector<std::string> base = {"run",     project,    "--out", dir.path,
                                           "--quiet", "--detail", "16"};
    std::vector<std::string> plain = base, scaled = base;
    plain.insert(plain.end(), {"--log", dir.file("plain.log")});
    scaled.insert(scaled.end(),
                  {"--log", dir.file("scaled.log"), "--set", "deposition.multiplier=2.5"});
    ASSERT_EQ(quon(plain, dir.path).exitCode, 0);
    const RunResult r = quon(scaled, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto [rate, plain_labelled] = first_rate(read_file(dir.file("plain.log")));
    const auto [scaled_rate, labelled] = first_rate(read_file(dir.file("scaled.log")));
    EXPECT_FALSE(plain_labelled);
    EXPECT_TRUE(labelled);
    EXPECT_NEAR(scaled_rate, 2.5 * rate, 1e-5 * scaled_rate); // both printed to six digits
}

} // namespace
