// Bad input and faults end to end: values the run cannot compute with are refused before any
// stage, a results file that cannot be written fails the run, and a workspace larger than the
// machine ends in the allocator's failure report instead of the process being killed.
#include "src/model/messages.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUON_ASAN 1
#endif
#endif

using namespace quontest;

namespace {

// A short, complete run: 10 bins, 10 steps of 1 s, Brownian kernel, no deposition.
struct Sections {
    std::string ambient = "298.15 101325";
    std::string particle = "0 10 6e-7 1.5 1.0 0.02 1.4 1e6";
    std::string simulation = "1 10 0 1";
    std::string zone = "10 40 30 0.5 0 0 2.5";
};

std::string project(const Sections& s) {
    return project_text("0", s.ambient, s.particle, s.simulation, s.zone);
}

struct Refusal {
    const char* name;
    Sections sections;
    int line;          // diagnostic line of the refusal
    const char* shown; // the field and its value as the report names them
};

Sections with(std::string Sections::*part, const std::string& text) {
    Sections s;
    s.*part = text;
    return s;
}

Sections with(std::string Sections::*a, const std::string& ta, std::string Sections::*b,
              const std::string& tb) {
    Sections s = with(a, ta);
    s.*b = tb;
    return s;
}

const auto AMB = &Sections::ambient;
const auto PAR = &Sections::particle;
const auto SIM = &Sections::simulation;
const auto ZON = &Sections::zone;

} // namespace

TEST(Refusals, EachUnusableValueStopsTheRunBeforeAnyStage) {
    const Refusal cases[] = {
        {"nan", with(AMB, "nan 101325"), quon::line_not_finite, "air temperature (K) nan"},
        {"inf, even where unused", with(ZON, "10 40 30 0.5 0 0 inf"), quon::line_not_finite,
         "characteristic length (m) inf"},
        {"temperature 0", with(AMB, "0 101325"), quon::line_temperature, "air temperature (K) 0"},
        {"pressure below 0", with(AMB, "298.15 -5"), quon::line_pressure, "air pressure (Pa) -5"},
        {"first radius 0", with(PAR, "0 10 0 1.5 1.0 0.02 1.4 1e6"), quon::line_first_radius,
         "first-bin radius (cm) 0"},
        {"volume ratio 1", with(PAR, "0 10 6e-7 1 1.0 0.02 1.4 1e6"), quon::line_volume_ratio,
         "volume ratio 1"},
        {"log-normal mean 0", with(PAR, "0 10 6e-7 1.5 1.0 0 1.4 1e6"), quon::line_gmd,
         "geometric mean diameter (um) 0"},
        {"log-normal spread 1", with(PAR, "0 10 6e-7 1.5 1.0 0.02 1 1e6"), quon::line_gsd,
         "geometric standard deviation 1"},
        {"number below 0", with(PAR, "1 10 6e-7 1.5 1.0 0.02 1.4 -1"), quon::line_number,
         "number concentration (#/cm3) -1"},
        {"density 0, Brownian", with(PAR, "0 10 6e-7 1.5 0 0.02 1.4 1e6"), quon::line_density,
         "particle density (g/cm3) 0"},
        {"density 0, deposition", with(PAR, "0 10 6e-7 1.5 0 0.02 1.4 1e6", SIM, "1 10 2 2"),
         quon::line_density, "particle density (g/cm3) 0"},
        {"volume 0 with a length", with(SIM, "1 10 1 1", ZON, "10 40 0 0.5 0.01 0 2.5"),
         quon::line_zone_volume, "zone volume (m3) 0"},
        {"floor below 0", with(SIM, "1 10 1 1", ZON, "-1 40 30 0.5 0.01 0 2.5"),
         quon::line_floor_area, "floor area (m2) -1"},
        {"wall below 0", with(SIM, "1 10 2 1", ZON, "10 -1 30 0.5 0.01 0 2.5"),
         quon::line_wall_area, "wall area (m2) -1"},
        {"air change below 0", with(ZON, "10 40 30 -1 0 0 2.5"), quon::line_air_change,
         "air-change rate (1/h) -1"},
        // (2^(1/3))^1289 x 6e-7 cm is about 1e123 cm: the cube is beyond the double range.
        {"top bin beyond the number range", with(PAR, "1 1290 6e-7 2 1.0 0.02 1.4 1e6"),
         quon::line_grid_overflow, "1290 bins with volume ratio 2"},
        {"huge volume ratio", with(PAR, "1 20 6e-7 3e38 1.0 0.02 1.4 1e6"),
         quon::line_grid_overflow, "20 bins with volume ratio 3e+38"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("bad.qprj"), project(c.sections));
        const RunResult r = run_client({"bad", "0"}, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("FATAL  (file quonLibrary, line " + std::to_string(c.line) + ")\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(r.out, ""); // not even the allocation balance: no stage ran
        EXPECT_FALSE(file_exists(dir.file("bad.qsim")));
    }
}

TEST(Refusals, ZerosTheRunDoesNotUseStayLegal) {
    const struct {
        const char* name;
        Sections sections;
    } cases[] = {
        {"zone of zeros, no deposition", with(ZON, "0 0 0 0 0 0 0")},
        {"density 0, constant kernel, no deposition",
         with(PAR, "0 10 6e-7 1.5 0 0.02 1.4 1e6", SIM, "1 10 0 2")},
        {"mean 0 and spread 1 with a monodisperse start", with(PAR, "1 10 6e-7 1.5 1.0 0 1 1e6")},
        {"no particles", with(PAR, "0 10 6e-7 1.5 1.0 0.02 1.4 0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("ok.qprj"), project(c.sections));
        const RunResult r = run_client({"ok", "0"}, dir.path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(" freed, 0 net\n"), std::string::npos) << r.out;
        const std::string results = read_file(dir.file("ok.qsim"));
        EXPECT_NE(results.find("!bin\tD(um)\tN(#/cm3)"), std::string::npos);
        EXPECT_EQ(results.find("nan"), std::string::npos) << results;
        EXPECT_EQ(results.find("inf"), std::string::npos) << results;
    }
}

// Without a characteristic length a zone volume of 0 is the zone stage's own refusal.
TEST(Refusals, MissingVolumeAndLengthIsLeftToTheZoneStage) {
    TempDir dir;
    write_file(dir.file("bad.qprj"), project(with(SIM, "1 10 1 1", ZON, "10 40 0 0.5 0.01 0 0")));
    const RunResult r = run_client({"bad", "0"}, dir.path);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(
        r.err.find("FATAL  (file quonLibrary, line 484)\n"
                   " Cannot calculate Lai/Nazaroff deposition rates. Need zone Vol or Lchar."),
        std::string::npos)
        << r.err;
}

TEST(ResultsFile, AFullDeviceFailsTheRunNamingTheFile) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    TempDir dir;
    write_file(dir.file("full.qprj"), project(Sections{}));
    ASSERT_EQ(symlink("/dev/full", dir.file("full.qsim").c_str()), 0);
    const RunResult r = run_client({"full", "0"}, dir.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ERROR  (file quonLibrary, line " +
                         std::to_string(quon::line_results_write) + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("full.qsim"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
}

// 1290 bins ask for about 25.8 GB: _jbinik 8586756000 bytes of elements, _fink 17173512000.
// The machine (RAM and swap) refuses the block that does not fit; nothing is touched before.
TEST(Memory, AWorkspaceBeyondTheMachineEndsInTheAllocationFailure) {
    // Live bytes when each block is asked for (method 0): 8 vectors of 10320, _jbins 10320 +
    // 6656400, _floss 10320 + 13312800, the table's own plane vector 10320 and row vector
    // 13312800; _fink also follows all of _jbinik. Printed as their low 32 bits.
    const struct {
        const char* label;
        const char* report;
    } failures[] = {
        {"_jbinik", "alc_e error: 33395520 bytes allocated, 0 freed, 33395520 net\n"
                    "Attempting to allocate 8586756000 bytes\n"},
        {"_fink", "alc_e error: 43540048 bytes allocated, 0 freed, 43540048 net\n"
                  "Attempting to allocate 17173512000 bytes\n"},
    };
    std::string launch = "exec \"$0\" big 0";
#ifdef QUON_ASAN
    // AddressSanitizer's allocator writes shadow for every block it grants (1 GB for the 8.6 GB
    // _jbinik) and its leak check reads every live block at exit: a per-block cap makes the
    // first large table fail, through the same report, without touching either.
    launch = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:"
             "max_allocation_size_mb=4096\" " +
             launch;
#else
    constexpr double kWorkspaceBytes = 25.83e9;
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    const double machine = (double(info.totalram) + double(info.totalswap)) * info.mem_unit;
    // On a machine that could hold the whole workspace the run would go on and fill it: cap the
    // address space so that the same failure shows there.
    if (machine >= kWorkspaceBytes) launch = "ulimit -v 4194304 && " + launch;
#endif

    TempDir dir;
    write_file(dir.file("big.qprj"),
               project(with(PAR, "0 1290 6e-7 1.5 1.0 0.02 1.4 1e6", SIM, "1 10 0 1")));
    const RunResult r = run_program("/bin/sh", {"-c", launch, QUON_CLIENT}, dir.path);
    EXPECT_EQ(r.exitCode, 2) << r.err; // 137 would be the system's kill
    bool matched = false;
    for (const auto& f : failures) {
        const std::string fatal =
            std::string("FATAL  (file heap, line 144)\n Failed allocation for ") + f.label + "\n";
        if (r.err.size() < fatal.size() ||
            r.err.compare(r.err.size() - fatal.size(), fatal.size(), fatal) != 0)
            continue;
        matched = true;
        EXPECT_EQ(r.out, f.report);
        EXPECT_NE(r.err.find("WARNING  (file heap, line 368)\n MemNet report - alc_e error\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(matched) << "stderr does not end with the allocation failure:\n" << r.err;
}
