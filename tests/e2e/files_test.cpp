// The files of quon run and quonClient against what can go wrong around them: an output named
// like an input, a place that cannot be written, a log that fails, closed standard streams,
// two runs into one folder, a results name that is the project, a folder renamed mid-run.
#include "support/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace quontest;
namespace fs = std::filesystem;

namespace {

const std::string kSource = QUON_SOURCE_DIR;

struct Spawn {
    std::vector<int> close_fds;          // closed in the child before the exec
    bool as_nobody = false;              // the child drops root, so that modes hold
    std::function<void(pid_t)> while_on; // run beside the child, before the wait
};

// Runs program with args in dir; the exit status as waitpid gives it, and standard error.
std::pair<int, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir, const Spawn& how = {}) {
    char err_name[] = "/tmp/quon-err-XXXXXX";
    const int err_fd = mkstemp(err_name);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err_fd, 2);
        for (const int fd : how.close_fds) close(fd);
        if (how.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (how.while_on) how.while_on(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    close(err_fd);
    std::string err = read_file(err_name);
    unlink(err_name);
    return {status, err};
}

bool exited(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

void copy_example(const std::string& name, const std::string& to) {
    fs::copy_file(kSource + "/examples/" + name, to, fs::copy_options::overwrite_existing);
}

std::string without_wall_time(std::string json) {
    const std::size_t at = json.find("\"wall_time_s\": ");
    if (at != std::string::npos) json.erase(at, json.find(',', at) - at);
    return json;
}

} // namespace

// No output of a run is ever written over one of its inputs, or over another output: the
// run is refused before anything is touched (an input under another name too).
TEST(QuonFiles, AnOutputOverAnInputIsRefusedWithTheInputUntouched) {
    const std::string table = "diameter_um,dN_dlog10Dp_cm3\n0.01,100\n0.1,1000\n1,10\n";
    std::string project = read_file(kSource + "/examples/room.toml");
    project += "\n";
    const std::string with_table =
        "format = 1\n[grid]\nbins = 20\nfirst_diameter_um = 0.01\nvolume_ratio = 2\n"
        "[time]\nstep_s = 10\nduration_s = 100\n[initial]\ntable = \"t.csv\"\n";
    const struct {
        const char* name;
        std::string file, text; // the project
        std::vector<std::string> args;
        std::string message;
        const char* link; // a link made to the project first, "" none
    } cases[] = {
        {"--log the project", "p.toml", project, {"--log", "p.toml"}, "is the project file", ""},
        {"--log a link to it",
         "p.toml",
         project,
         {"--log", "l.toml"},
         "is the project file",
         "l.toml"},
        {"--log a table it reads",
         "p.toml",
         with_table,
         {"--log", "t.csv"},
         "a table the project reads",
         ""},
        {"--log an output", "p.toml", project, {"--log", "p.summary.csv"}, "would be both", ""},
        {"a project named like its output",
         "p.qsim",
         project,
         {"--format", "qsim"},
         "is the project file",
         ""},
        {"--log a legacy project",
         "p.qprj",
         read_file(kSource + "/examples/room.qprj"),
         {"--log", "p.qprj"},
         "is the project file",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file(c.file), c.text);
        write_file(dir.file("t.csv"), table);
        if (*c.link) fs::create_symlink(c.file, dir.file(c.link));
        std::vector<std::string> args = {"run", c.file, "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto [status, err] = spawn(QUON_CLI, args, dir.path);
        EXPECT_TRUE(exited(status, 2)) << status << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(read_file(dir.file(c.file)), c.text);
        EXPECT_EQ(read_file(dir.file("t.csv")), table);
        EXPECT_FALSE(fs::exists(dir.file("p.summary.csv")));
        EXPECT_EQ(temporaries_in(dir.path), 0);
    }
}

// A place the outputs cannot go is found before the run is set up: no warning of the set-up
// is said, nothing is written, exit 1.
TEST(QuonFiles, AnUnwritablePlaceIsFoundBeforeTheRun) {
    const std::string long_name(246, 'r'); // + ".summary.csv": 258, beyond a file name
    const struct {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        std::vector<std::string> args;
        std::string message;
        bool as_nobody;
    } cases[] = {
        {"--out is a file",
         [](const TempDir& d) { write_file(d.file("out"), "x"); },
         {"--out", "out"},
         "the output directory cannot be made",
         false},
        {"a read-only folder",
         [](const TempDir& d) {
             fs::create_directory(d.file("ro"));
             ::chmod(d.file("ro").c_str(), 0555);
         },
         {"--out", "ro"},
         "cannot be written",
         true},
        // ABS stands for the test's folder: the folder is said, once.
        {"a read-only folder by its full path",
         [](const TempDir& d) {
             fs::create_directory(d.file("ro"));
             ::chmod(d.file("ro").c_str(), 0555);
         },
         {"--out", "ABS/ro"},
         "quon: error: ABS/ro: cannot be written (Permission denied)\n",
         true},
        {"an output name that is a folder",
         [](const TempDir& d) { fs::create_directory(d.file("room.summary.csv")); },
         {},
         "room.summary.csv: cannot be written",
         false},
        {"a log in a missing folder",
         [](const TempDir&) {},
         {"--log", "missing/run.log"},
         "missing/run.log: cannot be written",
         false},
        {"a name beyond a file name's length",
         [&](const TempDir& d) { copy_example("room.toml", d.file(long_name + ".toml")); },
         {"--project-name"},
         "cannot be written",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path.c_str(), 0777);
        copy_example("room.toml", dir.file("room.toml"));
        c.prepare(dir);
        std::vector<std::string> args = {"run", "room.toml", "--quiet"};
        const auto absolute = [&](std::string s) {
            return s.rfind("ABS", 0) == 0 ? dir.path + s.substr(3) : s;
        };
        if (!c.args.empty() && c.args[0] == "--project-name")
            args[1] = long_name + ".toml";
        else
            for (const std::string& a : c.args) args.push_back(absolute(a));
        std::string message = c.message;
        if (const std::size_t at = message.find("ABS"); at != std::string::npos)
            message.replace(at, 3, dir.path);
        const auto [status, err] = spawn(QUON_CLI, args, dir.path, {{}, c.as_nobody, {}});
        EXPECT_TRUE(exited(status, 1)) << status << "\n" << err;
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_EQ(err.find("quon: warning:"), std::string::npos) << "the set-up ran:\n" << err;
        EXPECT_EQ(temporaries_in(dir.path), 0);
    }
}

// A run log that cannot be written fails the run before any output is replaced.
TEST(QuonFiles, AFailingLogLeavesEveryOutputAsItWas) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    copy_example("room.toml", dir.file("room.toml"));
    ASSERT_TRUE(exited(spawn(QUON_CLI, {"run", "room.toml", "--quiet"}, dir.path).first, 0));
    const std::string summary = read_file(dir.file("room.summary.csv"));
    const auto [status, err] = spawn(QUON_CLI,
                                     {"run", "room.toml", "--quiet", "--log", "/dev/full", "--set",
                                      "ventilation.air_changes_per_h=4"},
                                     dir.path);
    EXPECT_TRUE(exited(status, 1)) << err;
    EXPECT_NE(err.find("/dev/full: the run log cannot be written"), std::string::npos) << err;
    EXPECT_EQ(read_file(dir.file("room.summary.csv")), summary);
    EXPECT_EQ(temporaries_in(dir.path), 0);
}

// A standard stream closed by the caller is never a file of the run: the results are the
// bytes of a run with every stream open, and no diagnostic is in them.
TEST(QuonFiles, ClosedStandardStreamsNeverReachAResultsFile) {
    TempDir ref;
    copy_example("room.qprj", ref.file("room.qprj"));
    ASSERT_TRUE(exited(spawn(QUON_CLIENT, {"room"}, ref.path).first, 0));
    const std::string results = read_file(ref.file("room.qsim"));
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::vector<int> closed;
        int code;
    } cases[] = {
        {"quonClient, standard error closed", QUON_CLIENT, {"room"}, {2}, 0},
        {"quonClient, both closed", QUON_CLIENT, {"room", "1"}, {1, 2}, 1},
        {"quon run --format qsim, standard error closed",
         QUON_CLI,
         {"run", "room.qprj", "--format", "qsim"},
         {2},
         0},
        {"quon run --format qsim, all three closed",
         QUON_CLI,
         {"run", "room.qprj", "--format", "qsim"},
         {0, 1, 2},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        copy_example("room.qprj", dir.file("room.qprj"));
        const auto [status, err] = spawn(c.program, c.args, dir.path, {c.closed, false, {}});
        EXPECT_TRUE(exited(status, c.code)) << status;
        if (c.code == 0) {
            EXPECT_EQ(read_file(dir.file("room.qsim")), results);
        }
        if (fs::exists(dir.file("room.qsim"))) {
            const std::string got = read_file(dir.file("room.qsim"));
            EXPECT_EQ(got.find("NOTE"), std::string::npos);
            EXPECT_EQ(got.find("Final:"), std::string::npos);
            EXPECT_EQ(got.find("quon:"), std::string::npos);
        }
        EXPECT_EQ(temporaries_in(dir.path), 0);
    }
}

// Runs of two settings into one folder at once: however they interleave, the folder ends
// with the whole set of one of them.
TEST(QuonFiles, TwoRunsIntoOneFolderEndWithOneRunsWholeSet) {
    const std::vector<std::string> names = {"room.summary.csv", "room.size.csv", "room.run.json"};
    const auto set_of = [&](const std::string& d) {
        std::vector<std::string> s;
        for (const std::string& n : names) {
            const std::string text = read_file(d + "/" + n);
            s.push_back(n == "room.run.json" ? without_wall_time(text) : text);
        }
        return s;
    };
    TempDir work;
    std::vector<std::vector<std::string>> refs;
    for (const char* ach : {"1", "4"}) {
        const std::string d = work.file(std::string("ref") + ach);
        fs::create_directory(d);
        copy_example("room.toml", work.file("room.toml"));
        ASSERT_TRUE(exited(spawn(QUON_CLI,
                                 {"run", "../room.toml", "--quiet", "--out", ".", "--set",
                                  std::string("ventilation.air_changes_per_h=") + ach},
                                 d)
                               .first,
                           0));
        refs.push_back(set_of(d));
    }
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string d = work.file("shared" + std::to_string(round));
        fs::create_directory(d);
        std::thread other([&] {
            spawn(QUON_CLI,
                  {"run", "../room.toml", "--quiet", "--out", ".", "--set",
                   "ventilation.air_changes_per_h=4"},
                  d);
        });
        spawn(QUON_CLI,
              {"run", "../room.toml", "--quiet", "--out", ".", "--set",
               "ventilation.air_changes_per_h=1"},
              d);
        other.join();
        const std::vector<std::string> got = set_of(d);
        // The command lines differ by the --set: each file names the run it came from.
        EXPECT_TRUE(got == refs[0] || got == refs[1]);
        EXPECT_EQ(temporaries_in(d), 0);
    }
}

// quonClient: a results name that is the project under another name (a link, a second name)
// is refused as the same name is, and the project stays.
TEST(QuonClient, AResultsNameThatIsTheProjectIsRefused) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        TempDir dir;
        copy_example("room.qprj", dir.file("room.qprj"));
        const std::string project = read_file(dir.file("room.qprj"));
        if (hard)
            fs::create_hard_link(dir.file("room.qprj"), dir.file("room.qsim"));
        else
            fs::create_symlink("room.qprj", dir.file("room.qsim"));
        const auto [status, err] = spawn(QUON_CLIENT, {"room"}, dir.path);
        EXPECT_TRUE(exited(status, 2)) << status << "\n" << err;
        EXPECT_EQ(read_file(dir.file("room.qprj")), project);
        EXPECT_EQ(temporaries_in(dir.path), 0);
    }
}

// quonClient's folder renamed while it runs: the stopped run still removes its temporary,
// in the folder's new place.
TEST(QuonClient, AFolderRenamedMidRunKeepsNoTemporary) {
    TempDir work;
    const std::string before = work.file("before"), after = work.file("after");
    fs::create_directory(before);
    write_file(before + "/run.qprj",
               project_text("0", "298.15 101325", "0 10 6e-7 1.5 1.0 0.02 1.4 1e6",
                            "9.765625e-4 1e6 0 1", "10 40 30 0.5 0 0 2.5"));
    // Named by its absolute path from elsewhere: the working directory does not move along.
    const auto [status, err] =
        spawn(QUON_CLIENT, {before + "/run", "0"}, work.path,
              {{}, false, [&](pid_t pid) {
                   const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                   while (temporaries_in(before) == 0 && std::chrono::steady_clock::now() < give_up)
                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                   fs::rename(before, after);
                   kill(pid, SIGTERM);
               }});
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err;
    EXPECT_EQ(temporaries_in(after), 0);
    EXPECT_FALSE(fs::exists(after + "/run.qsim"));
}
