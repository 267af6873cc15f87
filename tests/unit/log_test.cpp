// Run log: destinations by mode, the level prefixes, the 255-character cut, lines continued
// without a line end, and the log file's creation, truncation and failure.
#include "frontend/standard_streams.h"
#include "src/diagnostics.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace quontest;

namespace {

// Each test runs in a fresh working directory, since the log file is "quonLibrary.xlog" there;
// the run log goes through the standard-stream sinks and the log file of the front ends.
class RunLog : public ::testing::Test {
  protected:
    TempDir dir;
    std::string home = std::filesystem::current_path().string();
    quon::Context ctx;
    quon::LogFile log;
    void SetUp() override {
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ctx.sinks = quon::standard_sinks();
    }
    void TearDown() override {
        log.close();
        ASSERT_EQ(chdir(home.c_str()), 0);
    }
    std::string xlog() const { return dir.file("quonLibrary.xlog"); }
    void log_open(int mode) {
        log.close();
        ctx.sinks = quon::standard_sinks();
        log.open(ctx, mode);
    }
    void write_some_lines() {
        using quon::Level;
        quon::log_message(ctx, Level::plain, true, "plain %d", 1);
        quon::log_message(ctx, Level::note, true, "note");
        quon::log_message(ctx, Level::warning, true, "warn %s", "x");
        quon::log_message(ctx, Level::error, true, "err");
        quon::log_message(ctx, Level::fatal, true, "fatal");
        quon::log_message(ctx, Level::plain, false, "row %2d:", 3);
        quon::log_message(ctx, Level::plain, true, " %g", 0.5);
    }
};
const char* const someLines = "plain 1\nNOTE: note\nWARNING: warn x\nERROR: err\nFATAL: fatal\n"
                              "row  3: 0.5\n";

TEST_F(RunLog, Modes) {
    const struct {
        int mode;
        bool toStdout, toFile;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    for (const auto& c : cases) {
        write_file(xlog(), "old run\n");
        log_open(c.mode);
        EXPECT_EQ(ctx.log_mode, c.mode);
        ::testing::internal::CaptureStdout();
        write_some_lines();
        // Every finished line is flushed: the file holds it while it is open. Read it before
        // the capture ends, since ending it flushes every stream.
        const std::string file = read_file(xlog());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.toStdout ? someLines : "") << "mode " << c.mode;
        EXPECT_EQ(file, c.toFile ? someLines : "old run\n") << "mode " << c.mode;
        log.close();
    }
}

TEST_F(RunLog, ModeZeroAndOneCreateNoFile) {
    for (int mode : {0, 1}) {
        log_open(mode);
        ::testing::internal::CaptureStdout();
        quon::log_message(ctx, quon::Level::note, true, "x");
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(file_exists(xlog())) << "mode " << mode;
    }
}

TEST_F(RunLog, TextCutAt255AfterThePrefix) {
    log_open(3);
    const std::string text(300, 'x');
    ::testing::internal::CaptureStdout();
    quon::log_message(ctx, quon::Level::warning, true, "%s", text.c_str());
    quon::log_message(ctx, quon::Level::plain, true, "%s", text.substr(0, 255).c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string expected =
        "WARNING: " + text.substr(0, 255) + "\n" + text.substr(0, 255) + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(read_file(xlog()), expected);
}

TEST_F(RunLog, OpenFailureWarnsAndTheRunGoesOn) {
    std::filesystem::create_directory(xlog()); // a directory cannot be opened as the log file
    ::testing::internal::CaptureStderr();
    log_open(3);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "WARNING: could not open log file.\n");
    EXPECT_EQ(ctx.log_mode, 3);
    ::testing::internal::CaptureStdout();
    quon::log_message(ctx, quon::Level::note, true, "still here");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "NOTE: still here\n");
}

} // namespace
