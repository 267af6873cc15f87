// Diagnostics of a run: the report format on the err sink, the ERROR counter, the cuts of body,
// base name and error-line text, the records, and a FATAL report reaching the caller as
// quon::Error.
#include "src/diagnostics.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quon::level_error;
using quon::level_fatal;
using quon::level_note;
using quon::level_warning;
using quon::report;

namespace {

// Every test has its own context, its text and records collected.
class Diagnostics : public ::testing::Test {
  protected:
    quontest::CapturedContext c;
    quon::Context& ctx = c.ctx;
};

TEST_F(Diagnostics, ReportFormatOnTheErrSink) {
    EXPECT_THROW(report(ctx, level_fatal, "src/quonLibrary.cpp", 155,
                        "Expected section terminator ", "-999", ""),
                 quon::Error);
    report(ctx, level_note, "quonCommon/heap.cpp", 1, "a", "b", "");
    report(ctx, level_warning, "heap", 368, "MemNet report - ", "Final", "");
    report(ctx, level_error, "heap", 364, "Freed more than allocated", "");
    EXPECT_EQ(c.diagnostics,
              "FATAL  (file quonLibrary, line 155)\n Expected section terminator -999\n"
              "NOTE  (file heap, line 1)\n ab\n"
              "WARNING  (file heap, line 368)\n MemNet report - Final\n"
              "ERROR  (file heap, line 364)\n Freed more than allocated\n");
    EXPECT_EQ(c.out + c.log, "") << "reports go to the err sink only";
}

TEST_F(Diagnostics, CounterRules) {
    EXPECT_EQ(report(ctx, level_error, "x", 1, "e", ""), 1);
    EXPECT_EQ(report(ctx, level_error, "x", 1, "e", ""), 2);
    EXPECT_EQ(report(ctx, level_note, "x", 1, "n", ""), 2);
    EXPECT_EQ(report(ctx, level_warning, "x", 1, "w", ""), 2);
    EXPECT_THROW(report(ctx, level_fatal, "x", 1, "f", ""), quon::Error);
    EXPECT_THROW(report(ctx, static_cast<quon::Level>(7), "x", 1, "f", ""),
                 quon::Error); // acts as FATAL, not as ERROR
    EXPECT_EQ(ctx.error_count, 2);
    EXPECT_EQ(ctx.diagnostics.size(), 6u);
    EXPECT_EQ(report(ctx, quon::Level::plain, "x", 1, "quiet", ""), 2);
    EXPECT_EQ(report(ctx, static_cast<quon::Level>(-2), "x", 1, "quiet", ""), 0);
    EXPECT_EQ(report(ctx, static_cast<quon::Level>(-5), "x", 1, "quiet", ""), 0);
    EXPECT_EQ(ctx.diagnostics.size(), 6u) << "negative levels report nothing";
    EXPECT_EQ(report(ctx, level_error, "x", 1, "e", ""), 1);
}

TEST_F(Diagnostics, LevelAboveThreeIsFatal) {
    EXPECT_THROW(report(ctx, static_cast<quon::Level>(7), "x", 3, "late", ""), quon::Error);
    ASSERT_EQ(ctx.diagnostics.size(), 1u);
    EXPECT_EQ(ctx.diagnostics[0].level, quon::Level::fatal);
    EXPECT_EQ(c.diagnostics, "FATAL  (file x, line 3)\n late\n");
    EXPECT_EQ(ctx.error_count, 0);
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
    for (const auto& k : cases) {
        c.diagnostics.clear();
        report(ctx, level_note, k.source, 42, "t", "");
        EXPECT_EQ(c.diagnostics, std::string("NOTE  (file ") + k.base + ", line 42)\n t\n")
            << k.source;
        EXPECT_EQ(ctx.diagnostics.back().source, k.source) << "the record keeps the whole path";
    }
}

TEST_F(Diagnostics, BaseNameCutAt31WithReportFirst) {
    const std::string name31(31, 'n');
    report(ctx, level_note, ("dir/" + name31 + ".cpp").c_str(), 5, "t", "");
    EXPECT_EQ(c.diagnostics, "NOTE  (file " + name31 + ", line 5)\n t\n") << "31 characters fit";

    c.diagnostics.clear();
    const std::string name40 = std::string(31, 'a') + "bcdefghij";
    report(ctx, level_note, ("dir/" + name40 + ".cpp").c_str(), 5, "t", "");
    EXPECT_EQ(c.diagnostics, "ERROR: pathsplit: file name overrun\n"
                             "NOTE  (file " +
                                 std::string(31, 'a') + ", line 5)\n t\n");
    EXPECT_EQ(ctx.error_count, 0) << "the cut report is no ERROR of the count";
}

TEST_F(Diagnostics, BodyJoinsPiecesUpToTheFirstEmptyAndCutsAt255) {
    report(ctx, level_note, "x", 1, "", "never", "");
    report(ctx, level_note, "x", 1, "one", "two", "", "dropped", "");
    const std::string p(100, 'p'), q(100, 'q'), r(100, 'r');
    report(ctx, level_note, "x", 1, p.c_str(), q.c_str(), r.c_str(), "");
    const std::string exact(254, 'e'); // with the space exactly 255: not cut
    report(ctx, level_note, "x", 1, exact.c_str(), "");
    const std::string location = "NOTE  (file x, line 1)\n";
    EXPECT_EQ(c.diagnostics, location + " \n" + location + " onetwo\n" + location + " " + p + q +
                                 r.substr(0, 54) + "\n" + location + " " + exact + "\n");
    ASSERT_EQ(ctx.diagnostics.size(), 4u);
    EXPECT_EQ(ctx.diagnostics[1].text, "onetwo") << "the record's text is the body alone";
    EXPECT_EQ(ctx.diagnostics[2].text, p + q + r.substr(0, 54));
}

TEST_F(Diagnostics, ErrorLineCutsAt254AndNeverCounts) {
    const std::string text(300, 't');
    quon::report_error_line(ctx, text);
    quon::report_error_line(ctx, std::string(254, 'u'));
    EXPECT_EQ(c.diagnostics,
              "ERROR: " + text.substr(0, 254) + "\nERROR: " + std::string(254, 'u') + "\n");
    EXPECT_EQ(ctx.error_count, 0);
    ASSERT_EQ(ctx.diagnostics.size(), 2u);
    EXPECT_EQ(ctx.diagnostics[0].level, quon::Level::error);
    EXPECT_EQ(ctx.diagnostics[0].line, 0);
}

TEST_F(Diagnostics, WithoutSinksNothingIsWrittenAndRecordsStay) {
    quon::Context quiet;
    report(quiet, level_error, "a/b.cpp", 9, "body", "");
    quon::report_error_line(quiet, "line");
    ASSERT_EQ(quiet.diagnostics.size(), 2u);
    EXPECT_EQ(quiet.diagnostics[0].level, quon::Level::error);
    EXPECT_EQ(quiet.diagnostics[0].source, "a/b.cpp");
    EXPECT_EQ(quiet.diagnostics[0].line, 9);
    EXPECT_EQ(quiet.diagnostics[0].text, "body");
    EXPECT_EQ(quiet.diagnostics[1].text, "line");
    EXPECT_EQ(quiet.error_count, 1);
}

TEST_F(Diagnostics, FatalReachesTheCallerWithSourceLineAndText) {
    report(ctx, level_error, "x", 1, "e", "");
    try {
        quon::report_at(ctx, 12, level_fatal, "quonCommon/heap.cpp", 129, "_radius",
                        " too small to allocate", "");
        ADD_FAILURE() << "no error";
    } catch (const quon::Error& e) {
        EXPECT_EQ(e.source, "quonCommon/heap.cpp");
        EXPECT_EQ(e.line, 129);
        EXPECT_EQ(e.text, "_radius too small to allocate");
        EXPECT_STREQ(e.what(), "_radius too small to allocate");
        EXPECT_EQ(e.project_line, 12);
        EXPECT_EQ(e.kind, quon::ErrorKind::fatal);
    }
    const std::string fatal = "FATAL  (file heap, line 129)\n _radius too small to allocate\n";
    EXPECT_EQ(c.diagnostics.substr(c.diagnostics.size() - fatal.size()), fatal)
        << "the text is out before the error is thrown";
    EXPECT_EQ(ctx.error_count, 1);
}

TEST_F(Diagnostics, TwoContextsCountApart) {
    quontest::CapturedContext other;
    report(ctx, level_error, "x", 1, "e", "");
    report(ctx, level_error, "x", 1, "e", "");
    report(other.ctx, level_error, "y", 2, "f", "");
    EXPECT_EQ(ctx.error_count, 2);
    EXPECT_EQ(other.ctx.error_count, 1);
    EXPECT_EQ(other.diagnostics, "ERROR  (file y, line 2)\n f\n");
}

// Every located message has one form: file and line, file alone, or the text alone.
TEST(Errors, LocatedMessagesHaveOneForm) {
    EXPECT_EQ(quon::located("p.toml", 7, "x is not allowed"), "p.toml:7: x is not allowed");
    EXPECT_EQ(quon::located("p.toml", 0, "x is not allowed"), "p.toml: x is not allowed");
    EXPECT_EQ(quon::located("", 7, "x is not allowed"), "x is not allowed");
    const quon::Error refused(quon::ErrorKind::refused, "x is not allowed", "--set x=1", 0);
    EXPECT_STREQ(refused.what(), "--set x=1: x is not allowed");
    EXPECT_EQ(refused.text, "x is not allowed");
    const quon::Error stopped(quon::ErrorKind::stopped, "the run was stopped");
    EXPECT_STREQ(stopped.what(), "the run was stopped");
    EXPECT_EQ(stopped.kind, quon::ErrorKind::stopped);
}

} // namespace
