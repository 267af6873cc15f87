// The driver end to end: usage text, unopenable files, log-mode parsing.
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <sys/stat.h>

using namespace quontest;

TEST(Driver, NoArgumentsPrintsUsageOnly) {
    TempDir dir;
    const RunResult r = run_client({}, dir.path);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Usage: quonClient [FILE] [OPTION]\n"
                     "Run single zone coagulation on input FILE with logging OPTION.\n"
                     "FILE    Name of input file with .qprj extension\n"
                     "OPTION  0, no logging\n"
                     "        1, log to stdout\n"
                     "        2, log to file.xlog\n"
                     "        3, log to stdout and .xlog file\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(dir.file("quonLibrary.xlog")));
}

// The project path as the driver composes it, and the results file it must not create.
TEST(Driver, MissingProjectFile) {
    const struct {
        const char* file;
        const char* project;
        const char* results;
    } cases[] = {
        {"case1", "case1.qprj", "case1.qsim"},
        {"data/run.b/case", "data/run.b/case.qprj", "data/run.b/case.qsim"},
        {"case.old.qprj", "case.old.qprj", "case.old.qsim"},
        {"case.", "case.", "case.qsim"},
        {".qprj", ".qprj", ".qsim"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("data/run.b"));
        const RunResult r = run_client({c.file}, dir.path);
        EXPECT_EQ(r.exitCode, 1) << c.file;
        EXPECT_EQ(r.err, std::string("Failed to open file: ") + c.project) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_FALSE(file_exists(dir.file(c.results))) << c.file;
        EXPECT_FALSE(file_exists(dir.file("quonLibrary.xlog"))) << c.file;
    }
}

TEST(Driver, LogOptionCreatesOrLeavesTheLogFile) {
    const struct {
        const char* option;
        bool truncated;
    } cases[] = {{"-1", true},          {"7", true},    {"2x", true}, {"3", true},  {"2", true},
                 {"99999999999", true}, {"abc", false}, {"0", false}, {"1", false}, {"", false}};
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.file("quonLibrary.xlog"), "earlier run\n");
        const RunResult r = run_client({"case1", c.option}, dir.path);
        EXPECT_EQ(r.exitCode, 1) << c.option;
        EXPECT_EQ(r.err, "Failed to open file: case1.qprj") << c.option;
        EXPECT_EQ(read_file(dir.file("quonLibrary.xlog")), c.truncated ? "" : "earlier run\n")
            << "option " << c.option;
    }
    TempDir fresh;
    EXPECT_EQ(run_client({"case1", "2x"}, fresh.path).exitCode, 1);
    EXPECT_TRUE(file_exists(fresh.file("quonLibrary.xlog"))) << "created when missing";
}

TEST(Driver, ArgumentsAfterTheSecondChangeNothing) {
    TempDir dir;
    const RunResult two = run_client({"case1", "0"}, dir.path);
    const RunResult four = run_client({"case1", "0", "3", "extra"}, dir.path);
    EXPECT_EQ(four.exitCode, two.exitCode);
    EXPECT_EQ(four.out, two.out);
    EXPECT_EQ(four.err, two.err);
    EXPECT_FALSE(file_exists(dir.file("quonLibrary.xlog"))) << "the third argument is no option";
}

TEST(Driver, FileOfAnyLength) {
    TempDir dir;
    const std::string base(255, 'f');
    const RunResult r = run_client({std::string(5000, 'f')}, dir.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: pathsplit: file name overrun\n"
                     "ERROR: PathMerge: fullpath overrun\n"
                     "ERROR: PathMerge: fullpath overrun\n"
                     "Failed to open file: " +
                         base + ".qpr");
}

const char* const kSmallProject = "QUON\n0.4.0\n0\n298.15 101325\n-999\n"
                                  "0 10 6e-7 1.5 1.0 0.02 1.4 1e6\n-999\n"
                                  "1 10 0 0\n-999\n10 40 30 0.5 0 0 2.5\n-999\n";

TEST(Driver, ResultsBesideTheProjectLogInTheWorkingDirectory) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("runs"));
    write_file(dir.file("runs/case1.qprj"), kSmallProject);
    const RunResult r = run_client({"runs/case1.qprj", "2"}, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(file_exists(dir.file("runs/case1.qsim")));
    EXPECT_FALSE(file_exists(dir.file("runs/quonLibrary.xlog")));
    const std::string log = read_file(dir.file("quonLibrary.xlog"));
    EXPECT_EQ(
        log.rfind("NOTE: Reading project file: runs/case1.qprj (src/quonLibrary.cpp, 67)\n", 0), 0u)
        << log;
    EXPECT_TRUE(ends_with_even_balance(r.out)) << r.out;
    EXPECT_EQ(r.out.rfind("Final: "), 0u) << "mode 2 leaves only the balance on stdout";
}

TEST(Driver, ResultsFileThatCannotBeCreated) {
    TempDir dir;
    write_file(dir.file("case1.qprj"), kSmallProject);
    std::filesystem::create_directory(dir.file("case1.qsim"));
    const RunResult r = run_client({"case1", "1"}, dir.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "NOTE: Reading project file: case1.qprj (src/quonLibrary.cpp, 67)\n"
                     "NOTE: QPRJ version = 0.4.0\n")
        << "the loader ran, no stage did";
    EXPECT_EQ(r.err, "NOTE  (file quonLibrary, line 68)\n"
                     " Reading project file: case1.qprj and writing via error()\n"
                     "Failed to open file: case1.qsim");
}

// A project file named with the results extension would be overwritten by its own results.
TEST(Driver, ProjectNamedLikeItsResultsIsRefusedUntouched) {
    TempDir dir;
    const std::string project = "QUON\n0.4.0\n0\n298.15 101325\n-999\n1 5 6e-7 1.5 1.0 0.02 1.4 "
                                "1e6\n-999\n1 2 0 0\n-999\n0 0 0 0 0 0 0\n-999\n";
    write_file(dir.file("case.qsim"), project);
    const RunResult r = run_client({"case.qsim", "0"}, dir.path);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("FATAL  (file quonLibrary, line 2009)\n The results would overwrite the "
                         "project file case.qsim"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir.file("case.qsim")), project);
}

// The results replace the old file by a rename, which needs only the directory: a read-only
// results file must still be refused where the run opens it. Root may write any file, so as
// root the client runs as nobody.
TEST(Driver, ReadOnlyResultsFileIsRefusedUntouched) {
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    write_file(dir.file("case1.qprj"), kSmallProject);
    write_file(dir.file("case1.qsim"), "earlier results\n");
    chmod(dir.file("case1.qsim").c_str(), 0444);
    std::vector<std::string> args = {"case1", "0"};
    std::string program = QUON_CLIENT;
    if (geteuid() == 0) {
        if (!file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "root, and no setpriv to drop to";
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    const RunResult r = run_program(program, args, dir.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "NOTE  (file quonLibrary, line 68)\n"
                     " Reading project file: case1.qprj and writing via error()\n"
                     "Failed to open file: case1.qsim");
    EXPECT_EQ(read_file(dir.file("case1.qsim")), "earlier results\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              2)
        << "no temporary file left";
}
