// Diagnostics: the report format on standard error, the ERROR counter, the cuts of body, base
// name and error_line text, the three sinks, and the FATAL exit.
#include "quonCommon/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Report {
    std::string word, location, body;
    int* count;
};
std::vector<Report> reports;
void collect(const char* word, const char* location, const char* body, int& count) {
    reports.push_back({word, location, body, &count});
}

std::vector<int> exitCodes;
void record_exit(int code) {
    exitCodes.push_back(code);
}

// Every test starts with a zero count, no sinks and nothing collected.
class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        error(-2, "", 0, "");
        errorOutputHook = nullptr;
        errorExitHook = nullptr;
        errorLogFile = nullptr;
        reports.clear();
        exitCodes.clear();
    }
};

std::string captured_stderr(void (*call)()) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(Diagnostics, ReportFormatOnStandardError) {
    errorExitHook = record_exit;
    const std::string err = captured_stderr([] {
        error(LEVEL_FATAL, "src/quonLibrary.cpp", 155, "Expected section terminator ", "-999", "");
        error(LEVEL_NOTE, "quonCommon/heap.cpp", 1, "a", "b", "");
        error(LEVEL_WARNING, "heap", 368, "MemNet report - ", "Final", "");
        error(LEVEL_ERROR, "heap", 364, "Freed more than allocated", "");
    });
    EXPECT_EQ(err, "FATAL  (file quonLibrary, line 155)\n Expected section terminator -999\n"
                   "NOTE  (file heap, line 1)\n ab\n"
                   "WARNING  (file heap, line 368)\n MemNet report - Final\n"
                   "ERROR  (file heap, line 364)\n Freed more than allocated\n");
}

TEST_F(Diagnostics, CounterRules) {
    errorExitHook = record_exit;
    errorOutputHook = collect;
    EXPECT_EQ(error(LEVEL_ERROR, "x", 1, "e", ""), 1);
    EXPECT_EQ(error(LEVEL_ERROR, "x", 1, "e", ""), 2);
    EXPECT_EQ(error(LEVEL_NOTE, "x", 1, "n", ""), 2);
    EXPECT_EQ(error(LEVEL_WARNING, "x", 1, "w", ""), 2);
    EXPECT_EQ(error(LEVEL_FATAL, "x", 1, "f", ""), 2);
    EXPECT_EQ(error(7, "x", 1, "f", ""), 2); // acts as FATAL, not as ERROR
    EXPECT_EQ(reports.size(), 6u);
    EXPECT_EQ(error(-1, "x", 1, "quiet", ""), 2);
    EXPECT_EQ(error(-2, "x", 1, "quiet", ""), 0);
    EXPECT_EQ(error(-5, "x", 1, "quiet", ""), 0);
    EXPECT_EQ(reports.size(), 6u) << "negative levels print nothing";
    EXPECT_EQ(error(LEVEL_ERROR, "x", 1, "e", ""), 1);
}

TEST_F(Diagnostics, LevelAboveThreeIsFatal) {
    errorExitHook = record_exit;
    errorOutputHook = collect;
    error(7, "x", 3, "late", "");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].word, "FATAL");
    EXPECT_EQ(exitCodes, std::vector<int>{2});
    EXPECT_EQ(errorCount, 0);
}

TEST_F(Diagnostics, SourceBaseName) {
    const struct {
        const char* source;
        const char* base;
    } cases[] = {
        {"..\\src\\alpha.x", "alpha"},
        {"C:\\a\\b.y", "b"},
        {"d/e\\f.y", "e\\f"}, // '/' is found first and is the only separator
        {"x.y.z", "x.y"},
        {"src/quonLibrary.cpp", "quonLibrary"},
        {"quonCommon/heap", "heap"},
        {"C:noext", "noext"},
    };
    errorOutputHook = collect;
    for (const auto& c : cases) {
        reports.clear();
        error(LEVEL_NOTE, c.source, 42, "t", "");
        ASSERT_EQ(reports.size(), 1u) << c.source;
        EXPECT_EQ(reports[0].location, std::string("  (file ") + c.base + ", line 42)\n")
            << c.source;
    }
}

TEST_F(Diagnostics, BaseNameCutAt31WithReportFirst) {
    errorOutputHook = collect;
    const std::string name31(31, 'n');
    error(LEVEL_NOTE, ("dir/" + name31 + ".cpp").c_str(), 5, "t", "");
    ASSERT_EQ(reports.size(), 1u) << "31 characters fit";
    EXPECT_EQ(reports[0].location, "  (file " + name31 + ", line 5)\n");

    reports.clear();
    const std::string name40 = std::string(31, 'a') + "bcdefghij";
    error(LEVEL_NOTE, ("dir/" + name40 + ".cpp").c_str(), 5, "t", "");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].word, "ERROR");
    EXPECT_EQ(reports[0].location, ": ");
    EXPECT_EQ(reports[0].body, "pathsplit: file name overrun\n");
    EXPECT_EQ(reports[1].word, "NOTE");
    EXPECT_EQ(reports[1].location, "  (file " + std::string(31, 'a') + ", line 5)\n");
    EXPECT_EQ(errorCount, 0) << "the cut report is no ERROR of the count";
}

TEST_F(Diagnostics, BodyJoinsPiecesUpToTheFirstEmptyAndCutsAt255) {
    errorOutputHook = collect;
    error(LEVEL_NOTE, "x", 1, "", "never", "");
    error(LEVEL_NOTE, "x", 1, "one", "two", "", "dropped", "");
    const std::string p(100, 'p'), q(100, 'q'), r(100, 'r');
    error(LEVEL_NOTE, "x", 1, p.c_str(), q.c_str(), r.c_str(), "");
    const std::string exact(254, 'e'); // with the space exactly 255: not cut
    error(LEVEL_NOTE, "x", 1, exact.c_str(), "");
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].body, " \n");
    EXPECT_EQ(reports[1].body, " onetwo\n");
    EXPECT_EQ(reports[2].body, " " + p + q + r.substr(0, 54) + "\n");
    EXPECT_EQ(reports[3].body, " " + exact + "\n");
}

TEST_F(Diagnostics, ErrorLineCutsAt254AndNeverCounts) {
    const std::string text(300, 't');
    const std::string err = captured_stderr([] {
        error_line(std::string(300, 't').c_str());
        error_line(std::string(254, 'u').c_str());
    });
    EXPECT_EQ(err, "ERROR: " + text.substr(0, 254) + "\nERROR: " + std::string(254, 'u') + "\n");
    EXPECT_EQ(errorCount, 0);
}

TEST_F(Diagnostics, OutputHookReplacesStandardError) {
    errorOutputHook = collect;
    const std::string err = captured_stderr([] {
        error(LEVEL_ERROR, "a/b.cpp", 9, "body", "");
        error_line("line");
    });
    EXPECT_EQ(err, "");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].word, "ERROR");
    EXPECT_EQ(reports[0].location, "  (file b, line 9)\n");
    EXPECT_EQ(reports[0].body, " body\n");
    EXPECT_EQ(reports[0].count, &errorCount) << "the hook is handed the counter itself";
    EXPECT_EQ(reports[1].word, "ERROR");
    EXPECT_EQ(reports[1].location, ": ");
    EXPECT_EQ(reports[1].body, "line\n");
}

TEST_F(Diagnostics, ExitHookTurnsFatalIntoAReturn) {
    errorExitHook = record_exit;
    errorOutputHook = collect;
    error(LEVEL_ERROR, "x", 1, "e", "");
    EXPECT_EQ(error(LEVEL_FATAL, "x", 1, "f", ""), 1);
    EXPECT_EQ(exitCodes, std::vector<int>{2});
    error(LEVEL_ERROR, "x", 1, "e", "");
    EXPECT_EQ(exitCodes.size(), 1u) << "only FATAL calls the exit hook";
}

TEST_F(Diagnostics, LogFileGetsACopyUnlessItsPositionIsUnreadable) {
    FILE* copy = std::tmpfile();
    ASSERT_NE(copy, nullptr);
    errorLogFile = &copy;
    errorOutputHook = collect;
    error(LEVEL_WARNING, "q/heap.cpp", 368, "MemNet report - ", "x", "");
    error_line("PathMerge: fullpath overrun");
    std::rewind(copy);
    char text[256] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, copy);
    EXPECT_EQ(std::string(text, n), "WARNING  (file heap, line 368)\n MemNet report - x\n"
                                    "ERROR: PathMerge: fullpath overrun\n");
    std::fclose(copy);

    FILE* none = nullptr; // a set reference to a null stream is skipped
    errorLogFile = &none;
    error(LEVEL_NOTE, "x", 1, "n", "");

    // A pipe has no position: ftell fails, so nothing may be written into it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* pipeEnd = fdopen(fds[1], "w");
    ASSERT_NE(pipeEnd, nullptr);
    errorLogFile = &pipeEnd;
    error(LEVEL_NOTE, "x", 1, "n", "");
    error_line("l");
    std::fclose(pipeEnd);
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0) << "the pipe stayed empty";
    close(fds[0]);
    EXPECT_EQ(reports.size(), 5u) << "the output hook still saw every report";
}

void say_exit_handlers_ran() {
    std::fputs("exit handlers ran\n", stderr);
}

TEST(DiagnosticsDeathTest, FatalEndsTheProcessWithCodeTwoThroughTheNormalExit) {
    EXPECT_EXIT(
        {
            std::atexit(say_exit_handlers_ran);
            error(LEVEL_FATAL, "quonCommon/heap.cpp", 129, "_radius", " too small to allocate", "");
            std::fputs("returned\n", stderr);
        },
        ::testing::ExitedWithCode(2),
        ::testing::Matcher<const std::string&>(std::string(
            "FATAL  (file heap, line 129)\n _radius too small to allocate\nexit handlers ran\n")));
    EXPECT_EXIT(error(7, "x.cpp", 1, "seven", ""), ::testing::ExitedWithCode(2),
                "^FATAL  \\(file x, line 1\\)\n seven\n$");
}

} // namespace
