// The library in one process: runs one after the other and on two threads at once give the
// bytes two quonClient processes give, and a refused project comes back as quon::Error with
// its line while the process goes on to run a valid one; a sweep's accuracy sample on threads
// gives each case's estimate as if made alone, a sweep's cases on threads write the netCDF
// files of one thread, and a fit's forward runs, profiles and bootstrap on threads give the fit
// of one thread.
#include "quon/fit.h"
#include "quon/run.h"
#include "quon/series.h"
#include "quon/sweep.h"
#include "src/run_record.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quontest;

namespace {

// Every output of one run: standard output, standard error, results file, run log file.
struct Outputs {
    std::string out, err, results, xlog;
    int exit_code = -1;
};

// The examples as quonClient runs them: in a fresh directory, log mode 3.
Outputs client_outputs(const std::string& base) {
    TempDir dir;
    std::filesystem::copy_file(std::string(QUON_SOURCE_DIR) + "/examples/" + base + ".qprj",
                               dir.file(base + ".qprj"));
    const RunResult r = run_client({base, "3"}, dir.path);
    return {r.out, r.err, read_file(dir.file(base + ".qsim")),
            read_file(dir.file("quonLibrary.xlog")), r.exitCode};
}

// The same run through the library, its sinks into strings; the project is named as the
// client names it.
Outputs library_outputs(const std::string& base) {
    Outputs o;
    quon::Context context;
    context.sinks.out = [&o](std::string_view t) { o.out += t; };
    context.sinks.err = [&o](std::string_view t) { o.err += t; };
    context.sinks.log_file = [&o](std::string_view t) { o.xlog += t; };
    context.log_mode = 3;
    std::ifstream project(std::string(QUON_SOURCE_DIR) + "/examples/" + base + ".qprj");
    std::ostringstream results;
    try {
        quon::Run run(context, quon::load_legacy_project(context, project, base + ".qprj"));
        run.add_observer(quon::results_observer(results));
        run.prepare();
        EXPECT_TRUE(run.advance(run.planned_steps()));
        run.finish();
        o.exit_code = 0;
    } catch (const quon::Error&) {
        o.exit_code = 2;
    }
    o.results = results.str();
    return o;
}

void expect_same(const Outputs& library, const Outputs& client) {
    EXPECT_EQ(library.exit_code, client.exit_code);
    EXPECT_EQ(library.out, client.out);
    EXPECT_EQ(library.err, client.err);
    EXPECT_EQ(library.results, client.results);
    EXPECT_EQ(library.xlog, client.xlog);
}

const char* const first = "room";
const char* const second = "kitchen-cooking";

TEST(Library, TwoRunsOneAfterTheOtherGiveTheClientsBytes) {
    const Outputs a = library_outputs(first);
    const Outputs b = library_outputs(second);
    expect_same(a, client_outputs(first));
    expect_same(b, client_outputs(second));
    ASSERT_NE(a.results, b.results);
}

TEST(Library, TwoRunsOnTwoThreadsGiveTheClientsBytes) {
    Outputs a, b;
    std::thread one([&a] { a = library_outputs(first); });
    std::thread two([&b] { b = library_outputs(second); });
    one.join();
    two.join();
    expect_same(a, client_outputs(first));
    expect_same(b, client_outputs(second));
}

TEST(Library, RefusedProjectComesBackWithItsLineThenAValidOneRuns) {
    quon::Context context;
    std::string err;
    context.sinks.err = [&err](std::string_view t) { err += t; };
    // The air temperature on line 4 is no number.
    std::istringstream project("QUON\n0.4.0\n0\nwarm 101325\n-999\n");
    try {
        quon::load_legacy_project(context, project, "bad.qprj");
        ADD_FAILURE() << "the project was accepted";
    } catch (const quon::Error& e) {
        EXPECT_EQ(e.source, "src/quonLibrary.cpp");
        EXPECT_EQ(e.line, 2001);
        EXPECT_EQ(e.project_line, 4);
        EXPECT_EQ(e.text, "Cannot read project file bad.qprj (Ambient section, air temperature): "
                          "invalid stof argument");
    }
    EXPECT_EQ(err.substr(err.find("FATAL")),
              "FATAL  (file quonLibrary, line 2001)\n Cannot read project file bad.qprj "
              "(Ambient section, air temperature): invalid stof argument\n");
    ASSERT_EQ(context.diagnostics.size(), 2u); // the reading NOTE, then the FATAL
    EXPECT_EQ(context.diagnostics[1].level, quon::Level::fatal);

    expect_same(library_outputs(first), client_outputs(first));
}

TEST(Library, RefusedValueNamesTheLineOfItsToken) {
    const struct {
        const char* project;
        int line, project_line;
    } cases[] = {
        // Distribution type 5 on line 7, after a comment line.
        {"QUON\n0.4.0\n0\n298 101325\n-999\n! particles\n5 70 0.006 1.5 1 0.02 1.4 1e6\n-999\n",
         2004, 7},
        // A missing section terminator: the token read in its place.
        {"QUON\n0.4.0\n0\n298 101325\n\n42\n", 155, 6},
        // Version 0.5.0 on line 2.
        {"QUON\n0.5.0\n", 2003, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        quon::Context context;
        std::istringstream project(c.project);
        try {
            quon::load_legacy_project(context, project, "p.qprj");
            ADD_FAILURE() << "the project was accepted";
        } catch (const quon::Error& e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_EQ(e.project_line, c.project_line);
        }
    }
}

// An observer sees the start, every k steps and the last step, then the finish.
TEST(Library, ObserversSeeStartOutputsAndFinishInOrder) {
    quon::Context context;
    std::ifstream project(std::string(QUON_SOURCE_DIR) + "/examples/room.qprj");
    quon::Run run(context, quon::load_legacy_project(context, project, "room.qprj"));
    std::vector<std::string> events;
    quon::Observer o;
    o.every_steps = 1000;
    o.on_start = [&](const quon::Run& r) {
        events.push_back("start " + std::to_string(r.completed_steps()));
    };
    o.on_output = [&](const quon::Run& r) {
        events.push_back("output " + std::to_string(r.completed_steps()));
    };
    o.on_finish = [&](const quon::Run& r, const quon::Balance& b) {
        events.push_back("finish " + std::to_string(b.completed_steps) + " of " +
                         std::to_string(b.planned_steps));
        // Volume airborne, deposited and exhausted adds up to the initial volume.
        EXPECT_NEAR(b.volume_final[0] / b.volume_initial[0], 1.0, 1e-9);
        EXPECT_EQ(r.number_cm3().size(), 70u);
    };
    run.add_observer(o);
    run.prepare();
    EXPECT_EQ(run.planned_steps(), 3600);
    EXPECT_TRUE(run.advance(2500));
    EXPECT_EQ(run.time_s(), 2500.0);
    EXPECT_TRUE(run.advance(5000)); // never past the planned count
    run.finish();
    EXPECT_EQ(events,
              (std::vector<std::string>{"start 0", "output 1000", "output 2000", "output 3000",
                                        "output 3600", "finish 3600 of 3600"}));
    EXPECT_EQ(context.ledger.allocated, context.ledger.freed);
}

TEST(Library, AStopFlagEndsTheRunAtAStepBoundary) {
    quon::Context context;
    std::ifstream project(std::string(QUON_SOURCE_DIR) + "/examples/room.qprj");
    quon::Run run(context, quon::load_legacy_project(context, project, "room.qprj"));
    std::atomic<bool> stop{false};
    run.set_stop_flag(&stop);
    quon::Observer o;
    o.every_steps = 100;
    o.on_output = [&](const quon::Run& r) {
        if (r.completed_steps() == 300) stop = true;
    };
    run.add_observer(o);
    run.prepare();
    EXPECT_FALSE(run.advance(run.planned_steps()));
    EXPECT_TRUE(run.stopped());
    EXPECT_EQ(run.completed_steps(), 300);
    const quon::Balance b = run.finish();
    EXPECT_EQ(b.completed_steps, 300);
    EXPECT_EQ(context.ledger.allocated, context.ledger.freed);
}

// A flag set during a setup stage ends the setup before the next stage: here the deposition
// stage sets it as it logs, so the deposition rates are there and the initial numbers (the
// stage after the next) are not; no observer starts, and every array is given back.
TEST(Library, AStopFlagEndsTheSetupBetweenStages) {
    quon::Context context;
    std::atomic<bool> stop{false};
    context.sinks.out = [&stop](std::string_view t) {
        if (t.find("PARTICLE DEPOSITION DATA") != std::string_view::npos) stop = true;
    };
    context.log_mode = 1;
    std::ifstream project(std::string(QUON_SOURCE_DIR) + "/examples/room.qprj");
    quon::Run run(context, quon::load_legacy_project(context, project, "room.qprj"));
    EXPECT_EQ(run.planned_steps(), 3600) << "known before the stages";
    run.set_stop_flag(&stop);
    bool started = false;
    quon::Observer o;
    o.on_start = [&](const quon::Run&) { started = true; };
    run.add_observer(o);
    EXPECT_FALSE(run.prepare());
    EXPECT_TRUE(run.stopped());
    EXPECT_FALSE(started);
    EXPECT_GT(run.deposition_rate_per_s()[0], 0.0);
    const quon::Run::Record& record = quon::record_of(run);
    EXPECT_EQ(record.zones[0].state.initial_number[1], 0.0);
    EXPECT_EQ(record.zones[0].state.initial_number[10], 0.0);
    EXPECT_FALSE(run.advance(run.planned_steps()));
    EXPECT_EQ(run.completed_steps(), 0);
    run.finish();
    EXPECT_GT(context.ledger.allocated, 0u);
    EXPECT_EQ(context.ledger.allocated, context.ledger.freed);
}

// Four cases, three sampled on three threads: each estimate is bit for bit the one of the
// case's project made alone, since the runs share nothing.
TEST(Library, AccuracySampleOnThreadsEqualsEachCaseAlone) {
    TempDir dir;
    quon::SweepSetup setup;
    setup.base = std::string(QUON_SOURCE_DIR) + "/tests/fixtures/sweep/small.toml";
    setup.plan = quon::full_grid({quon::parse_vary("ventilation.air_changes_per_h=0.5,1,2,4")});
    quon::prepare_sweep(dir.path, setup);
    const quon::SweepAccuracy a = quon::check_sweep_accuracy(dir.path, setup, 3, {}, 3);
    ASSERT_EQ(a.cases, (std::vector<int>{0, 2, 3}));
    ASSERT_EQ(a.estimated, a.cases);
    ASSERT_TRUE(a.refused.empty());
    std::size_t rows = 0;
    for (std::size_t i = 0; i < a.cases.size(); ++i) {
        const std::string value = setup.plan.values[a.cases[i]][0];
        const quon::Project p =
            quon::load_project(setup.base, {"ventilation.air_changes_per_h=" + value});
        const quon::AccuracyReport alone = quon::estimate_accuracy(p, {});
        const quon::AccuracyReport& r = a.reports[i];
        EXPECT_EQ(r.project, quon::case_dir_name(a.cases[i]));
        ASSERT_EQ(r.rows.size(), alone.rows.size());
        for (std::size_t k = 0; k < r.rows.size(); ++k) {
            EXPECT_EQ(r.rows[k].value, alone.rows[k].value) << value << " " << r.rows[k].quantity;
            EXPECT_EQ(r.rows[k].grid_error, alone.rows[k].grid_error) << r.rows[k].quantity;
            EXPECT_EQ(r.rows[k].step_error, alone.rows[k].step_error) << r.rows[k].quantity;
        }
        rows += r.rows.size();
    }
    const std::string csv = read_file(dir.file("accuracy.csv"));
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')), 1 + rows);
    EXPECT_EQ(read_file(dir.file("accuracy.txt")), a.text);
}

// netCDF-C is not thread-safe: cases on eight threads that each write BASE.nc must write it one
// at a time, and every file must be the one a single thread writes.
TEST(Library, SweepCasesOnThreadsWriteTheNetcdfFilesOfOneThread) {
    if (!quon::netcdf_available()) GTEST_SKIP() << "built without netCDF";
    quon::SweepSetup setup;
    setup.base = std::string(QUON_SOURCE_DIR) + "/tests/fixtures/sweep/small.toml";
    setup.netcdf = true;
    setup.plan = quon::full_grid({quon::parse_vary("ventilation.air_changes_per_h=lin:0.1:5:24")});
    TempDir one, eight;
    quon::prepare_sweep(one.path, setup);
    quon::prepare_sweep(eight.path, setup);
    const auto done = std::vector<quon::CaseOutcome>(24, quon::CaseOutcome::done);
    ASSERT_EQ(quon::run_sweep_local(one.path, setup, 1), done);
    ASSERT_EQ(quon::run_sweep_local(eight.path, setup, 8), done);
    for (int c = 0; c < 24; ++c) {
        const std::string nc = quon::case_dir_name(c) + "/small.nc";
        const std::string expected = read_file(one.file(nc));
        EXPECT_GT(expected.size(), 1000u) << nc;
        EXPECT_TRUE(read_file(eight.file(nc)) == expected) << nc;
    }
}

// Cases on four threads through the run sequence, each into its staging directory and renamed
// whole, then merged as one set: every case is done, equal to itself run alone on one thread,
// and nothing of the staging is left (under ThreadSanitizer too).
TEST(Library, SweepCasesOnThreadsAreWholeAndEqualToOneThreads) {
    TempDir four, one;
    quon::SweepSetup setup;
    setup.base = std::string(QUON_SOURCE_DIR) + "/tests/fixtures/sweep/small.toml";
    setup.plan = quon::full_grid({quon::parse_vary("ventilation.air_changes_per_h=lin:0.1:4:8")});
    for (const TempDir* d : {&four, &one}) quon::prepare_sweep(d->path, setup);
    const auto outcomes = quon::run_sweep_local(four.path, setup, 4);
    quon::run_sweep_local(one.path, setup, 1);
    for (std::size_t c = 0; c < outcomes.size(); ++c) {
        EXPECT_EQ(outcomes[c], quon::CaseOutcome::done);
        const std::string name = quon::case_dir_name(static_cast<int>(c)) + "/small.summary.csv";
        EXPECT_EQ(read_file(four.file(name)), read_file(one.file(name))) << name;
    }
    const quon::CollectResult r = quon::collect_sweep(four.path);
    EXPECT_EQ(r.done, 8);
    EXPECT_EQ(temporaries_in(four.path), 0);
}

// A fit's runs are independent: on four threads (the Jacobian's columns, the profiles' sides,
// the bootstrap's replicates) every number is the one a single thread gives.
TEST(Library, AFitOnThreadsEqualsTheFitOnOne) {
    TempDir dir;
    write_file(dir.file("room.toml"), R"(format = 1
[grid]
bins = 40
first_diameter_um = 0.01
volume_ratio = 2.0
density_g_cm3 = 1.5
[initial]
number_cm3 = 2e4
gmd_um = 0.08
gsd = 2.2
[time]
step_s = 10.0
duration_s = 7200.0
[coagulation]
kernel = "brownian"
[deposition]
model = "lai-nazaroff"
friction_velocity_m_s = 0.01
[zone]
floor_m2 = 12.0
wall_m2 = 42.0
volume_m3 = 33.0
[ventilation]
air_changes_per_h = 0.5
)");
    quon::fit::FitOptions o;
    o.project = dir.file("room.toml");
    o.experiments.resize(1);
    o.experiments[0].data =
        std::string(QUON_SOURCE_DIR) + "/examples/python/measured_decay.measured.csv";
    o.free = {quon::fit::parse_free("deposition.multiplier=1:0.01:20"),
              quon::fit::parse_free("ventilation.air_changes_per_h=0.5:0.01:20")};
    o.noise = quon::fit::parse_noise("relative:0.03");
    o.profile = {"all"};
    o.bootstrap = 6;
    o.jobs = 1;
    const quon::fit::FitResult a = quon::fit::fit(o);
    o.jobs = 4;
    const quon::fit::FitResult b = quon::fit::fit(o);
    ASSERT_TRUE(a.converged);
    EXPECT_EQ(a.runs, b.runs);
    EXPECT_EQ(a.sum_squares, b.sum_squares);
    ASSERT_EQ(a.parameters.size(), 2u);
    for (std::size_t j = 0; j < 2; ++j) {
        const quon::fit::ParameterResult &p = a.parameters[j], &q = b.parameters[j];
        EXPECT_EQ(p.estimate, q.estimate);
        EXPECT_EQ(p.se, q.se);
        EXPECT_EQ(p.profile.lower, q.profile.lower);
        EXPECT_EQ(p.profile.upper, q.profile.upper);
        EXPECT_EQ(p.bootstrap.lower, q.bootstrap.lower);
        EXPECT_EQ(p.bootstrap.upper, q.bootstrap.upper);
        EXPECT_TRUE(p.profile.given && p.bootstrap.given);
    }
}

} // namespace
