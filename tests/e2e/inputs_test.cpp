// quon's inputs at their edges: output intervals beyond any run, a grid too large for the
// memory, files that never end or are no files, options out of range, messages that echo what
// they were given, values a room never has, and rates that overflow.
#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/resource.h>

using namespace quontest;
namespace fs = std::filesystem;

namespace {

const std::string kSource = QUON_SOURCE_DIR;

RunResult quon(const std::vector<std::string>& args, const std::string& dir) {
    return run_program(QUON_CLI, args, dir);
}

const std::string kMode = "number_cm3 = 1e4\ngmd_um = 0.05\ngsd = 1.5\n";

// A keyword project of 20 bins and 10 steps of 10 s; extra goes at its end, initial replaces
// its initial mode.
std::string small_project(const std::string& extra = "", const std::string& initial = kMode) {
    return "format = 1\n[grid]\nbins = 20\nfirst_diameter_um = 0.01\nvolume_ratio = 2\n"
           "[time]\nstep_s = 10\nduration_s = 100\n[initial]\n" +
           initial + extra;
}

int lines_of(const std::string& path) {
    const std::string text = read_file(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

// An interval longer than any run gives the start and the end only; one that is no number of
// seconds is refused.
TEST(QuonInputs, OutputIntervalsBeyondTheRunGiveTheStartAndTheEnd) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string project_extra;
        int code;
        int rows; // summary rows, header left out
    } cases[] = {
        {"--every 3e9", {"--every", "3e9"}, "", 0, 2},
        {"--every 1e300", {"--every", "1e300"}, "", 0, 2},
        {"--every 2147483647 (the int's top)", {"--every", "21474836470"}, "", 0, 2},
        {"time.output_every_s = 1e12", {}, "", 0, 2},
        {"--every 30 (three steps)", {"--every", "30"}, "", 0, 5},
        {"--every inf", {"--every", "inf"}, "", 2, 0},
        {"--every nan", {"--every", "nan"}, "", 2, 0},
        {"--every -1e-9", {"--every", "-1e-9"}, "", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string project = small_project();
        if (std::string(c.name).rfind("time.", 0) == 0)
            project.replace(project.find("duration_s = 100\n"), 17,
                            "duration_s = 100\noutput_every_s = 1e12\n");
        write_file(dir.file("p.toml"), project);
        std::vector<std::string> args = {"run", "p.toml", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = quon(args, dir.path);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        if (c.code == 0) {
            EXPECT_EQ(lines_of(dir.file("p.summary.csv")) - 1, c.rows);
        } else {
            EXPECT_NE(r.err.find("--every"), std::string::npos) << r.err;
        }
    }
}

// The memory a grid needs is asked before anything is allocated, against the least the
// process may take (here its address space, limited to 4 GB for the test).
TEST(QuonInputs, AGridTooLargeForTheMemoryIsRefusedBeforeItAllocates) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a limited address space";
#endif
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"run",
         {"run", "p.toml", "--set", "grid.bins=30000", "--set", "grid.volume_ratio=1.01"},
         "grid.bins = 30000 needs about 43.2 GB"},
        {"check",
         {"check", "p.toml", "--set", "grid.bins=30000", "--set", "grid.volume_ratio=1.01"},
         "needs about 43.2 GB"},
        {"sweep",
         {"sweep", "p.toml", "--vary", "grid.bins=20,30000", "--vary", "grid.volume_ratio=1.01",
          "--out", "s"},
         "case-00001 (grid.bins = 30000) needs about 43.2 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("p.toml"), small_project());
        char err_name[] = "/tmp/quon-err-XXXXXX";
        const int err_fd = mkstemp(err_name);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(127);
            const struct rlimit r = {rlim_t(4) << 30, rlim_t(4) << 30};
            setrlimit(RLIMIT_AS, &r);
            dup2(err_fd, 2);
            std::vector<char*> argv{const_cast<char*>(QUON_CLI)};
            for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(QUON_CLI, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(err_fd);
        const std::string err = read_file(err_name);
        unlink(err_name);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("RLIMIT_AS"), std::string::npos)
            << "the machine's memory is said: " << err;
        EXPECT_FALSE(fs::exists(dir.file("p.summary.csv")));
        EXPECT_FALSE(fs::exists(dir.file("s/sweep.txt"))) << "a sweep is refused before any file";
    }
}

// Inputs that are no project file: a file that never ends, a folder, a file behind a
// byte-order mark, a legacy grid past the legacy limit.
TEST(QuonInputs, FilesThatAreNoProjectAreRefusedAndAMarkIsRead) {
    const std::string table_project = small_project("", "table = \"/dev/zero\"\n");
    const struct {
        const char* name;
        std::string file, text;
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        // Its outputs in the test's folder: /dev is no place a user may write to.
        {"/dev/zero as the project",
         "",
         "",
         {"run", "/dev/zero", "--out", "."},
         1,
         "holds more than 64 MB"},
        {"/dev/zero as a table",
         "p.toml",
         table_project,
         {"run", "p.toml"},
         2,
         "holds more than 64 MB"},
        {"a folder as the project", "", "", {"run", "."}, 1, "is a directory"},
        {"a byte-order mark",
         "p.toml",
         "\xEF\xBB\xBF" + small_project(),
         {"run", "p.toml", "--quiet"},
         0,
         ""},
        {"1291 bins on a legacy project",
         "p.qprj",
         read_file(kSource + "/examples/room.qprj"),
         {"check", "p.qprj", "--set", "grid.bins=1291"},
         2,
         "from 1 to 1290 bins"},
        {"--detail 64",
         "p.toml",
         small_project(),
         {"run", "p.toml", "--detail", "64"},
         2,
         "0 to 63"},
        {"--threshold -5",
         "p.toml",
         small_project(),
         {"run", "p.toml", "--accuracy", "--threshold", "-5"},
         2,
         "above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.file.empty()) write_file(dir.file(c.file), c.text);
        const RunResult r = quon(c.args, dir.path);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A message never echoes a control byte or an overlong text: each is one line of bounded
// length, and its end (what to do) is kept.
TEST(QuonInputs, MessagesStayOneBoundedLine) {
    TempDir dir;
    write_file(dir.file("p.toml"), small_project());
    const std::string junk = "\x1b[2J\x1b]0;owned\x07\nline two\r" + std::string(100000, 'x');
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool cut; // the echo is cut in its middle
    } cases[] = {
        {"a --set key", {"run", "p.toml", "--set", junk + "=1"}, true},
        {"a --set value",
         {"run", "p.toml", "--set", "ventilation.air_changes_per_h=" + junk},
         true},
        {"a --vary value",
         {"sweep", "p.toml", "--vary", "grid.bins=20," + junk, "--out", "s"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = quon(c.args, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        std::istringstream lines(r.err);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_LT(line.size(), 2200u);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_EQ(line.find('\x07'), std::string::npos);
        if (c.cut) {
            EXPECT_NE(line.find("bytes left out"), std::string::npos) << line.substr(0, 200);
        }
    }
}

// Values that load but that no room has: each is said with its key and bound, and the run
// goes on.
TEST(QuonInputs, ImplausibleValuesAreWarnedOfByKeyAndBound) {
    const struct {
        const char* name;
        std::string set; // --set, or "" for the project extra
        std::string extra;
        std::string message;
    } cases[] = {
        {"density", "grid.density_g_cm3=1e5", "", "grid.density_g_cm3 = 1e+05 is above 25 g/cm3"},
        {"light particles", "grid.density_g_cm3=0.01", "", "is below 0.1 g/cm3"},
        {"air changes", "ventilation.air_changes_per_h=1e6", "", "is above 100 1/h"},
        {"a tiny room", "zone.volume_m3=1e-300", "", "zone.volume_m3 = 1e-300 is below 0.01 m3"},
        {"a hall", "zone.volume_m3=1e7", "", "is above 1e+06 m3"},
        {"a dense aerosol", "initial.number_cm3=1e10", "", "is above 1e+09 /cm3"},
        {"a wide mode", "initial.gsd=6", "", "initial.gsd = 6 is above 5"},
        {"a schedule past the end", "", "[ventilation]\nschedule = [[0, 1], [500, 2]]\n",
         "ventilation.schedule = 500 is above 100 s"},
        {"a source after the end", "",
         "[zone]\nvolume_m3 = 30\n[[source]]\nnumber_rate_per_s = 1e6\n"
         "gmd_um = 0.05\ngsd = 1.5\nstart_s = 200\n",
         "source.start_s = 200 is above 100 s"},
        {"a step longer than the run", "time.step_s=1000", "", "time.step_s = 1000 is above 100 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("p.toml"), small_project(c.extra));
        std::vector<std::string> args = {"run", "p.toml", "--quiet"};
        if (!c.set.empty()) args.insert(args.end(), {"--set", c.set});
        const RunResult r = quon(args, dir.path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("quon: warning: "), std::string::npos);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(read_file(dir.file("p.run.json")).find(c.message), std::string::npos);
    }
    // A legacy project's values go by the same table.
    TempDir dir;
    fs::copy_file(kSource + "/examples/room.qprj", dir.file("room.qprj"));
    const RunResult r =
        quon({"check", "room.qprj", "--set", "ventilation.air_changes_per_h=500"}, dir.path);
    EXPECT_NE(r.err.find("ventilation.air_changes_per_h = 500 is above 100 1/h"), std::string::npos)
        << r.err;
}

// Rates that overflow the range of numbers make a project that can only compute NaN: quon
// check refuses it.
TEST(QuonInputs, CheckRefusesRatesThatOverflow) {
    TempDir dir;
    fs::copy_file(kSource + "/examples/room.toml", dir.file("room.toml"));
    const RunResult bad =
        quon({"check", "room.toml", "--set", "grid.density_g_cm3=1e100"}, dir.path);
    EXPECT_EQ(bad.exitCode, 2) << bad.err;
    EXPECT_NE(bad.err.find("overflow the range of numbers"), std::string::npos) << bad.err;
    const RunResult good = quon({"check", "room.toml", "--set", "grid.density_g_cm3=2"}, dir.path);
    EXPECT_EQ(good.exitCode, 0) << good.err;
}

// A state that becomes infinite or NaN stops the run at that step, exit 2, and leaves the
// outputs of the run before as they were; a number near the top of the range still has a
// finite spread.
TEST(QuonInputs, AStateThatIsNotFiniteStopsTheRunAtItsStep) {
    TempDir dir;
    // 1e308 particles a second into 1 mm3 over a 10-s step overflow the bins the source emits into
    // in the step from 50 to 60 s; before it every bin is finite.
    const std::string source = "[[source]]\nname = \"burst\"\nnumber_rate_per_s = 1e308\n"
                               "gmd_um = 0.05\ngsd = 1.5\nstart_s = 50\nduration_s = 10\n"
                               "[zone]\nvolume_m3 = 1e-9\n";
    write_file(dir.file("p.toml"), small_project(source));
    const RunResult first = quon({"run", "p.toml", "--set", "source.start_s=500"}, dir.path);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string before = read_file(dir.file("p.summary.csv"));
    const RunResult r = quon({"run", "p.toml", "--every", "10"}, dir.path);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("quon: error: the state is not finite at t = 60 s (bin "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir.file("p.summary.csv")), before);
    // Rates that overflow stop it at the first step.
    fs::copy_file(kSource + "/examples/room.toml", dir.file("room.toml"));
    const RunResult dense =
        quon({"run", "room.toml", "--set", "grid.density_g_cm3=1e100"}, dir.path);
    EXPECT_EQ(dense.exitCode, 2);
    EXPECT_NE(dense.err.find("the state is not finite at t = 1 s (bin "), std::string::npos)
        << dense.err;

    // One mode of 1e308 /cm3: row 0 has the mode's own median and spread.
    write_file(dir.file("big.toml"),
               small_project("", "number_cm3 = 1e308\ngmd_um = 0.05\ngsd = 1.5\n"));
    const RunResult big = quon({"run", "big.toml", "--set", "time.duration_s=10"}, dir.path);
    ASSERT_EQ(big.exitCode, 0) << big.err;
    std::istringstream csv(read_file(dir.file("big.summary.csv")));
    std::string header, row, name, field;
    std::getline(csv, header);
    std::getline(csv, row);
    std::map<std::string, double> row0;
    std::istringstream names(header), fields(row);
    while (std::getline(names, name, ',') && std::getline(fields, field, ','))
        row0[name] = field.empty() ? NAN : std::stod(field);
    EXPECT_TRUE(std::isfinite(row0["number_cm3"]));
    EXPECT_NEAR(row0["gmd_um"], 0.05, 0.01);
    EXPECT_NEAR(row0["gsd"], 1.5, 0.1);
    EXPECT_EQ(big.out.find("inf %"), std::string::npos) << big.out;
    // The grid's share of such a mode is a share, not 100 x 1e308 overflowed: the check's line
    // and the warning of a grid that misses some of it (a mode of 0.3 um reaching past 1 um).
    write_file(dir.file("wide.toml"),
               small_project("", "number_cm3 = 1e308\ngmd_um = 0.3\ngsd = 2\n"));
    const RunResult wide = quon({"check", "wide.toml"}, dir.path);
    ASSERT_EQ(wide.exitCode, 0) << wide.err;
    EXPECT_NE(wide.out.find("  holds 9"), std::string::npos) << wide.out;
    EXPECT_NE(wide.err.find("the grid holds 9"), std::string::npos) << wide.err;
    EXPECT_EQ((wide.out + wide.err).find("inf %"), std::string::npos) << wide.out << wide.err;
}

// Standard output that cannot be written fails the command that writes it.
TEST(QuonInputs, AStandardOutputThatCannotBeWrittenFailsTheCommand) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    fs::copy_file(kSource + "/examples/room.toml", dir.file("room.toml"));
    const RunResult swept = quon({"sweep", kSource + "/tests/fixtures/sweep/small.toml", "--vary",
                                  "ventilation.air_changes_per_h=1,2", "--out", "done"},
                                 dir.path);
    ASSERT_EQ(swept.exitCode, 0) << swept.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "room.toml"},
          {"sweep", "room.toml", "--vary", "ventilation.air_changes_per_h=1,2", "--out", "s",
           "--dry-run"},
          {"collect", "done"},
          {"convert", kSource + "/examples/room.qprj", "-o", "-"}}) {
        SCOPED_TRACE(args[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(127);
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char*> argv{const_cast<char*>(QUON_CLI)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(QUON_CLI, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
}

// Converting a project onto itself would destroy it, --force or not.
TEST(QuonInputs, ConvertNeverWritesOverItsProject) {
    TempDir dir;
    fs::copy_file(kSource + "/examples/room.qprj", dir.file("room.qprj"));
    fs::create_symlink("room.qprj", dir.file("link.toml"));
    const std::string original = read_file(dir.file("room.qprj"));
    for (const char* out : {"room.qprj", "./room.qprj", "link.toml"}) {
        SCOPED_TRACE(out);
        const RunResult r = quon({"convert", "room.qprj", "-o", out, "--force"}, dir.path);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(read_file(dir.file("room.qprj")), original);
    }
    EXPECT_EQ(quon({"convert", "room.qprj", "-o", "room.toml"}, dir.path).exitCode, 0);
    EXPECT_EQ(quon({"convert", "room.qprj", "-o", "room.toml"}, dir.path).exitCode, 2)
        << "an existing file needs --force";
}

// What a refusal of a table says and what run.json keeps of a table: never a line of a file
// that may be any file at all, and not megabytes of a measured table.
TEST(QuonInputs, TablesAreNeitherEchoedNorCopiedWhole) {
    TempDir dir;
    write_file(dir.file("secret.csv"), "password=hunter2,token\n1,2\n");
    write_file(dir.file("p.toml"), small_project("", "table = \"secret.csv\"\n"));
    const RunResult refused = quon({"run", "p.toml"}, dir.path);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("secret.csv:1:"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("hunter2"), std::string::npos) << refused.err;

    std::string big = "diameter_um,dN_dlog10Dp_cm3\n";
    for (int i = 1; big.size() < (std::size_t(3) << 20); ++i)
        big += std::to_string(0.001 * i) + ",100\n";
    write_file(dir.file("big.csv"), big);
    write_file(dir.file("p.toml"), small_project("", "table = \"big.csv\"\n"));
    const RunResult r = quon({"run", "p.toml", "--quiet"}, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string json = read_file(dir.file("p.run.json"));
    EXPECT_LT(json.size(), std::size_t(1) << 20);
    EXPECT_NE(json.find("\"text\": null, \"bytes\": " + std::to_string(big.size()) +
                        ", \"digest\": \"fnv1a64:"),
              std::string::npos);
}

// A stop while quon run estimates its errors (five more runs) ends it there, by its signal,
// with no output written.
TEST(QuonInputs, AStopDuringTheErrorEstimateEndsTheRun) {
    TempDir dir;
    // The run itself takes a fraction of a second; its refined runs (637 bins, 14400 steps)
    // seconds each.
    write_file(dir.file("p.toml"),
               "format = 1\n[grid]\nbins = 160\nfirst_diameter_um = 0.01\nvolume_ratio = 2\n"
               "[time]\nstep_s = 1\nduration_s = 3600\n[initial]\n" +
                   kMode);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(QUON_CLI, QUON_CLI, "run", "p.toml", "--accuracy", static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(1000000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fs::exists(dir.file("p.summary.csv")));
    EXPECT_EQ(temporaries_in(dir.path), 0);
}
