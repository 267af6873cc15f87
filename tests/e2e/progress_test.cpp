// Progress of the step loop: shown on standard error when that is a terminal (a pseudo-terminal
// here), absent from captured output, and never touching standard output or the results file.
#include "support/run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using quontest::RunResult;
using quontest::TempDir;

// A small project: 10 bins, Brownian kernel, numerical deposition, air change.
std::string project(const std::string& stepAndTime) {
    return quontest::project_text("0", "298.15 101325", "0 10 6e-7 2 1.0 0.02 1.4 1e6",
                                  stepAndTime + " 2 1", "10 40 30 0.5 0.01 0 2.5");
}

// Runs the client in dir with standard error on a new pseudo-terminal and standard output
// in a file; returns what the terminal received and, in out, the standard output.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& dir,
                            std::string& out, int& exitCode) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "(no pty)";
    // Opened before the fork, so that the terminal has a holder until the client exits and the
    // reads below end only then.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return "(no pty slave)";
    const std::string outPath = dir + "/stdout.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int devNull = open("/dev/null", O_RDONLY);
        if (outFd < 0 || devNull < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(devNull, 0);
        dup2(outFd, 1);
        dup2(slave, 2);
        close(master);
        std::vector<char*> argv{const_cast<char*>(QUON_CLIENT)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUON_CLIENT, argv.data());
        _exit(127);
    }
    close(slave);
    std::string seen;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            seen.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EIO once the client has exited and closed the terminal
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out = quontest::read_file(outPath);
    return seen;
}

// What follows the last occurrence of state and its elapsed time (digits, '.', one digit).
std::string elapsed_after(const std::string& text, const std::string& state) {
    std::size_t at = text.rfind(state);
    if (at == std::string::npos) return "(not found)";
    at += state.size();
    const std::size_t digits = text.find_first_not_of("0123456789", at);
    if (digits == at || digits == std::string::npos || text[digits] != '.') return "(no time)";
    if (digits + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[digits + 1])))
        return "(no tenths)";
    return text.substr(digits + 2, 4);
}

struct Case {
    const char* name;
    const char* stepAndTime; // time step and simulated time, s
    const char* finalLine;   // the last progress state, or "" when no line is drawn
};

// The clock is read every 256 steps: a run of fewer steps draws nothing, a longer one
// draws at step 256 and ends with its completed count on a line of its own.
const Case kCases[] = {
    {"long run", "1 1000", "1000 of 1000 steps"},
    {"exactly one look at the clock", "1 256", "256 of 256 steps"},
    {"shorter than one look", "1 255", ""},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Progress : public ::testing::TestWithParam<Case> {};

TEST_P(Progress, OnTerminalOnlyAndNeverInCapturedOutput) {
    const Case& c = GetParam();
    TempDir onTty, captured;
    quontest::write_file(onTty.file("p.qprj"), project(c.stepAndTime));
    quontest::write_file(captured.file("p.qprj"), project(c.stepAndTime));

    std::string ttyOut;
    int ttyExit = -1;
    const std::string terminal = run_on_terminal({"p", "1"}, onTty.path, ttyOut, ttyExit);
    const RunResult plain = quontest::run_client({"p", "1"}, captured.path);
    ASSERT_EQ(ttyExit, 0) << terminal;
    ASSERT_EQ(plain.exitCode, 0) << plain.err;

    // Standard output and the results file do not depend on where standard error goes.
    EXPECT_EQ(ttyOut, plain.out);
    EXPECT_EQ(quontest::read_file(onTty.file("p.qsim")),
              quontest::read_file(captured.file("p.qsim")));

    // Captured standard error holds the diagnostics only.
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find(" steps"), std::string::npos) << plain.err;

    if (*c.finalLine == '\0') {
        EXPECT_EQ(terminal.find(" steps"), std::string::npos) << terminal;
        return;
    }
    // Drawn in place with a carriage return; the terminal turns the closing \n into \r\n.
    EXPECT_NE(terminal.find("\r256 of "), std::string::npos) << terminal;
    EXPECT_EQ(elapsed_after(terminal, std::string("\r") + c.finalLine + ", "), " s\r\n")
        << terminal;
    // The diagnostics after the run start on a line of their own.
    const std::size_t end = terminal.rfind(c.finalLine);
    EXPECT_NE(terminal.find("MemNet report", end), std::string::npos) << terminal;
}

INSTANTIATE_TEST_SUITE_P(Runs, Progress, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

} // namespace
