// The driver end to end: usage text, unopenable files, log-mode parsing.
#include "support/run.h"

#include <gtest/gtest.h>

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
