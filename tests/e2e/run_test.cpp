// Complete runs of the client: run log, diagnostics, exit code and results file together.
#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace quontest;

namespace {

const char* const kAmbient = "298.15 101325";
// Log-normal start around 0.02 um on 70 bins of volume ratio 1.5 from 0.012 um.
const char* const kParticle = "0 70 6e-7 1.5 1.0 0.02 1.4 1e6";
// Room of 10 m2 floor, 40 m2 walls, 30 m3; u* = 1 cm/s, Lchar 2.5 m.
const char* const kZoneStill = "10 40 30 0 0.01 0 2.5";

const std::string kStderr = "NOTE  (file quonLibrary, line 68)\n"
                            " Reading project file: run.qprj and writing via error()\n"
                            "WARNING  (file heap, line 368)\n"
                            " MemNet report - Final\n";

struct Snapshot {
    std::string time;
    std::vector<double> diameter, number;
};

// The two snapshot blocks of a results file, after checking its header lines.
std::vector<Snapshot> snapshots(const std::string& text, const std::string& header) {
    std::istringstream in(text);
    std::string line;
    std::vector<Snapshot> blocks;
    std::getline(in, line);
    EXPECT_EQ(line, "!nBins\tsimTime(s)");
    std::getline(in, line);
    EXPECT_EQ(line, header);
    const int bins = std::atoi(header.c_str());
    while (std::getline(in, line)) {
        EXPECT_EQ(line, "!time(s)");
        Snapshot s;
        std::getline(in, s.time);
        std::getline(in, line);
        EXPECT_EQ(line, "!bin\tD(um)\tN(#/cm3)");
        for (int k = 1; k <= bins && std::getline(in, line); ++k) {
            unsigned bin = 0;
            double d = 0, n = 0;
            EXPECT_EQ(std::sscanf(line.c_str(), "%u\t%le\t%le", &bin, &d, &n), 3) << line;
            EXPECT_EQ(bin, static_cast<unsigned>(k));
            s.diameter.push_back(d);
            s.number.push_back(n);
        }
        blocks.push_back(s);
    }
    EXPECT_EQ(blocks.size(), 2u);
    return blocks;
}

// Volume concentration of a snapshot, um3/cm3.
double volume(const Snapshot& s) {
    double v = 0;
    for (std::size_t k = 0; k < s.number.size(); ++k)
        v += s.number[k] * std::pow(s.diameter[k], 3.0) * 3.14159265358979 / 6.0;
    return v;
}

std::string field_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return "";
    const std::size_t end = text.find('\n', at);
    return text.substr(at + label.size(), end - at - label.size());
}

struct Result {
    RunResult run;
    std::string qsim;
    bool qsimExists = false;
};

Result run_project(const std::string& text, const std::string& mode = "1") {
    TempDir dir;
    write_file(dir.file("run.qprj"), text);
    Result r;
    r.run = run_client({"run", mode}, dir.path);
    r.qsimExists = file_exists(dir.file("run.qsim"));
    if (r.qsimExists) r.qsim = read_file(dir.file("run.qsim"));
    return r;
}

TEST(Run, TheExampleRoomRunsToCompletion) {
    TempDir dir;
    write_file(dir.file("room.qprj"),
               read_file(std::string(QUON_SOURCE_DIR) + "/examples/room.qprj"));
    const RunResult r = run_client({"room"}, dir.path);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "NOTE  (file quonLibrary, line 68)\n"
                     " Reading project file: room.qprj and writing via error()\n"
                     "WARNING  (file heap, line 368)\n"
                     " MemNet report - Final\n");
    EXPECT_NE(r.out.find("\nDeposition rate calculation method = LaiNaz(Numerical)\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n===== solveQuon() completed 3600 of 3600 time steps.\n"),
              std::string::npos);
    EXPECT_EQ(field_after(r.out, "TotalVolInit/VolFinal "),
              "1.00000e+00 \"(1.0 = >Vol conserved exactly)");
    // Model arrays of 70 bins with settling (4306984 bytes), the Brownian work vectors
    // (3 x 560) and the time integration's tables (8 + 72 x 4 + 2 x 8).
    const std::string tail = "Final: 4308976 bytes allocated, 4308976 freed, 0 net\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

    const std::vector<Snapshot> s = snapshots(read_file(dir.file("room.qsim")), "70\t3600");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].time, "0");
    EXPECT_EQ(s[1].time, "3600");
    // Coagulation, deposition and half an air change per hour all remove airborne volume.
    EXPECT_LT(volume(s[1]), 0.8 * volume(s[0]));
}

TEST(Run, StepCountFromSinglePrecisionTimes) {
    const struct {
        const char* simulation;
        const char* header;
        const char* steps;
        const char* endTime;
    } cases[] = {
        // 0.1 s is 0.10000000149011612 s in single precision: 3600 s hold 35999 whole steps.
        {"0.1 3600 0 0", "2\t3600", "35999 of 35999", "3599.9"},
        {"0.1 1 0 0", "2\t1", "10 of 10", "1"},
        {"60 86400 0 0", "2\t86400", "1440 of 1440", "86400"},
        {"1 0.5 0 0", "2\t0.5", "0 of 0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.simulation);
        const Result r = run_project(
            project_text("0", kAmbient, "1 2 6e-7 1.5 1.0 0.02 1.4 1e3", c.simulation, kZoneStill));
        EXPECT_EQ(r.run.exitCode, 0);
        EXPECT_EQ(r.run.err, kStderr);
        EXPECT_EQ(field_after(r.run.out, "===== solveQuon() completed "),
                  std::string(c.steps) + " time steps.");
        const std::vector<Snapshot> s = snapshots(r.qsim, c.header);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[1].time, c.endTime);
    }
}

TEST(Run, NoStepWritesTheStartTwice) {
    const Result r =
        run_project(project_text("0", kAmbient, kParticle, "1 0.5 2 1", kZoneStill), "0");
    EXPECT_EQ(r.run.exitCode, 0);
    const std::string first = r.qsim.substr(r.qsim.find("!time(s)"));
    const std::size_t second = first.find("!time(s)", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(first.substr(0, second), first.substr(second));
    EXPECT_EQ(first.substr(0, 11), "!time(s)\n0\n");
}

TEST(Run, ResultsHeaderAndRows) {
    // 1000 particles per cm3 of 0.012 um in bin 1.
    const Result r = run_project(project_text("0", kAmbient, "1 70 6e-7 1.5 1.0 0.02 1.4 1000",
                                              "3600 3600 0 0", kZoneStill));
    EXPECT_EQ(r.run.exitCode, 0);
    const std::string start = "!nBins\tsimTime(s)\n70\t3600\n!time(s)\n0\n!bin\tD(um)\tN(#/cm3)\n"
                              "1\t1.200000e-02\t1.000000e+03\n";
    EXPECT_EQ(r.qsim.substr(0, start.size()), start);
    EXPECT_NE(r.qsim.find("\n2\t1.373657e-02\t0.000000e+00\n"), std::string::npos);
}

TEST(Run, LoggingOffStillWritesTheWholeResultsFile) {
    const std::string project = project_text("63", kAmbient, kParticle, "10 600 2 1", kZoneStill);
    const Result logged = run_project(project, "1");
    const Result silent = run_project(project, "0");
    EXPECT_EQ(silent.run.exitCode, 0);
    EXPECT_EQ(silent.run.err, kStderr);
    EXPECT_EQ(silent.run.out.substr(0, 7), "Final: ");
    EXPECT_EQ(silent.run.out.find('\n'), silent.run.out.size() - 1);
    EXPECT_EQ(silent.qsim, logged.qsim);
    EXPECT_EQ(snapshots(silent.qsim, "70\t600").size(), 2u);
}

TEST(Run, VolumeBalanceWithAndWithoutRemoval) {
    const struct {
        const char* name;
        const char* simulation;
        const char* zone;
        const char* header;
        double airborneShare; // final over initial airborne volume
    } cases[] = {
        // Brownian coagulation alone keeps every bit of volume airborne.
        {"no removal", "10 3600 0 1", kZoneStill, "70\t3600", 1.0},
        // 3.6 air changes per hour for 1000 s take exp(-1) of every bin.
        {"air change only", "10 1000 0 0", "10 40 30 3.6 0.01 0 2.5", "70\t1000", std::exp(-1.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run_project(project_text("0", kAmbient, kParticle, c.simulation, c.zone));
        EXPECT_EQ(r.run.exitCode, 0);
        EXPECT_EQ(r.run.err, kStderr);
        EXPECT_EQ(field_after(r.run.out, "TotalVolInit/VolFinal "),
                  "1.00000e+00 \"(1.0 = >Vol conserved exactly)");
        const std::vector<Snapshot> s = snapshots(r.qsim, c.header);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_NEAR(volume(s[1]) / volume(s[0]), c.airborneShare, 1e-5);
        if (c.airborneShare < 1) {
            for (std::size_t k = 0; k < s[0].number.size(); ++k)
                EXPECT_NEAR(s[1].number[k], s[0].number[k] * c.airborneShare,
                            1e-6 * s[0].number[k]);
        }
    }
}

TEST(Run, ZeroRatesWithRemovalOnGiveNoNotANumber) {
    // Deposition method 3 has no rates and there is no air change.
    const Result r = run_project(project_text("0", kAmbient, kParticle, "10 600 3 1", kZoneStill));
    EXPECT_EQ(r.run.exitCode, 0);
    EXPECT_EQ(
        r.run.err,
        "NOTE  (file quonLibrary, line 68)\n"
        " Reading project file: run.qprj and writing via error()\n"
        "WARNING  (file quonLibrary, line 2010)\n"
        " Deposition method 3 (DARVnovent) computes no deposition: every deposition rate is 0.\n"
        "WARNING  (file heap, line 368)\n"
        " MemNet report - Final\n");
    EXPECT_EQ(r.run.out.find("nan"), std::string::npos) << r.run.out;
    EXPECT_EQ(field_after(r.run.out, "TotalVolInit/VolFinal "),
              "1.00000e+00 \"(1.0 = >Vol conserved exactly)");
}

TEST(Run, UnusableTimesAreRefusedBeforeAnyResult) {
    const struct {
        const char* simulation;
        const char* values;
    } cases[] = {
        {"0 3600 0 0", "time step 0 s and simulated time 3600 s"},
        {"-1 3600 0 0", "time step -1 s and simulated time 3600 s"},
        {"1 -5 0 0", "time step 1 s and simulated time -5 s"},
        {"1e-6 1e7 0 0", "time step 1e-06 s and simulated time 1e+07 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.simulation);
        const Result r =
            run_project(project_text("0", kAmbient, kParticle, c.simulation, kZoneStill));
        EXPECT_EQ(r.run.exitCode, 2);
        EXPECT_FALSE(r.qsimExists);
        EXPECT_NE(r.run.err.find("FATAL  (file quonLibrary, line 2008)\n"), std::string::npos)
            << r.run.err;
        EXPECT_NE(r.run.err.find(c.values), std::string::npos) << r.run.err;
        EXPECT_EQ(r.run.out.find("solveQuon() completed"), std::string::npos);
    }
}

TEST(Run, LogSectionsAppearUnderTheirDetailBits) {
    // Bins from 0.006 um, so that method 1 has bins on both sides of 0.01 um.
    const char* const particle = "0 8 3e-7 2.0 1.0 0.02 1.4 1e6";
    const char* const simulation = "10 60 1 1";
    const char* const zone = "10 40 30 0.5 0.01 0 2.5";
    const int anyBit = -1, always = 0;
    const struct {
        const char* text;
        int bits;
    } sections[] = {
        {"\n===== CONSTANTS =====\n", anyBit},
        {"\n===== PROPERTIES OF AIR =====\n", anyBit},
        {"\n===== ZONE PROPERTIES =====\n", anyBit},
        {"NOTE: Array info: _NAERTY = 1 (IAERTY = 10), _IAERO = 9\n\n", 1},
        {"\nquonSolve()\nFRACNAER = 0\n", 1},
        {"\n===== PARTICLE BIN DATA =====\n", 2},
        {"\n\nbin     dia(um) Vthrm(cm/s)    PMFP(cm)\n", 2},
        {"\n===== COAGULATION BIN DATA =====\n", 4},
        {"\nk =  1\n", 4},
        {"\n===== INITIAL PARTICLE DISTRIBUTION DATA (Log Normal) =====\n", 8},
        {"\nbinMax = 3, 0.00952441 (dia >= 0.01 um)\n", 16},
        {"\n4, 0.012 deposition calculation = Analytical\n", 16},
        {"\n  bin       d(um)       rPlus    Integral   Vdv(cm/s)", 16},
        {"\n       Mp   = ", 32},
        {"\n  bin      d(um)     Integral    Vs(cm/s)      VsI/u*\n", 32},
        {"\n===== PARTICLE DEPOSITION DATA =====\n", always},
        {"\nSolution method: ANALYTICAL\n", always},
        {"\n===== solveQuon() completed 6 of 6 time steps.\n", always},
        {"\n\"===== PARTICLE DISTRIBUTION DATA (final) =====\n", always},
    };
    for (int flags : {0, 2, 8, 16, 32, 63}) {
        SCOPED_TRACE(flags);
        const Result r =
            run_project(project_text(std::to_string(flags), kAmbient, particle, simulation, zone));
        EXPECT_EQ(r.run.exitCode, 0);
        EXPECT_EQ(r.run.err, kStderr);
        for (const auto& s : sections) {
            const bool expected =
                s.bits == always || (s.bits == anyBit ? flags != 0 : (flags & s.bits) != 0);
            EXPECT_EQ(r.run.out.find(s.text) != std::string::npos, expected) << s.text;
        }
    }
}

} // namespace
