// Token reader: the two read modes, '!' comments, the stream checks at the end of the input,
// and the integer and real conversions with their error kinds and messages.
#include "src/model/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using quon::ProjectReader;
using quon::to_float;
using quon::to_int;

namespace {

const char* const kEnd = "The reader input stream has reached the end during a read.";

// One read: the mode and the token it must give.
struct Read {
    int mode;
    const char* token;
};

TEST(Reader, ModesAndComments) {
    const struct {
        const char* text;
        std::vector<Read> reads;
    } cases[] = {
        {"a b\n  c\td\n", {{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}}},
        {"! heading\n!x\n1 2", {{0, "1"}, {0, "2"}}},
        {"1 ! rest of line 9\n2", {{0, "1"}, {0, "2"}}},
        {"x! y", {{0, "x!"}, {0, "y"}}},
        {"a!b !c d\ne", {{0, "a!b"}, {0, "e"}}},
        // Mode 1 drops whatever follows on the current line, comment or not.
        {"1 2 3\n4 5\n", {{0, "1"}, {1, "4"}, {1, ""}}},
        {"7 junk\n! comment\n\n   !also\n-999 tail\n", {{0, "7"}, {1, "-999"}}},
        {"1\n!c 1\n2\n", {{0, "1"}, {1, "2"}}},
        {"5\r\n-999\r\n", {{0, "5"}, {1, "-999"}}},
        {"\v\f 8", {{0, "8"}}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        ProjectReader reader(in);
        for (const Read& r : c.reads) EXPECT_EQ(reader.next_token(r.mode), r.token) << c.text;
    }
}

// The stream is checked before each read and never after it.
TEST(Reader, EndOfStream) {
    {
        std::istringstream in("1\n"); // ends where a value is expected: empty, then the error
        ProjectReader reader(in);
        EXPECT_EQ(reader.next_token(0), "1");
        EXPECT_EQ(reader.next_token(0), "");
        try {
            reader.next_token(0);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kEnd);
        }
    }
    const struct {
        const char* text;
        std::vector<Read> before; // reads that succeed before the error
        int mode;
    } cases[] = {
        {"1\n! last line without line end", {{0, "1"}}, 0},
        {"a\nb", {{0, "a"}, {1, "b"}}, 1},
        {"a", {{0, "a"}}, 0},
        {"a", {{0, "a"}}, 1},
        {"a \t", {{0, "a"}}, 1}, // the line's rest runs into the end: checked before the read
        {"", {{0, ""}}, 0},
        {"", {{0, ""}}, 5}, // the stream check comes before the mode check
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        ProjectReader reader(in);
        for (const Read& r : c.before) EXPECT_EQ(reader.next_token(r.mode), r.token) << c.text;
        try {
            reader.next_token(c.mode);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kEnd) << c.text;
        }
    }
}

TEST(Reader, BadAndFailedStreams) {
    const struct {
        std::ios::iostate state;
        const char* message;
    } cases[] = {
        {std::ios::badbit, "The reader input stream has gone into a bad state."},
        {std::ios::failbit, "The reader input stream has gone into a failed state."},
        {std::ios::badbit | std::ios::failbit,
         "The reader input stream has gone into a bad state."},
        {std::ios::eofbit | std::ios::badbit, kEnd},
    };
    for (const auto& c : cases) {
        std::istringstream in("1 2");
        in.setstate(c.state);
        ProjectReader reader(in);
        try {
            reader.check_state();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Reader, InvalidMode) {
    std::istringstream in("1 2");
    ProjectReader reader(in);
    try {
        reader.next_token(5);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "The option given is invalid: 5");
    }
    EXPECT_EQ(reader.next_token(0), "1") << "nothing was read";
}

enum class Outcome { Value, Invalid, Range };

TEST(Reader, ToInt) {
    const struct {
        const char* token;
        Outcome outcome;
        int value;
    } cases[] = {
        {"12abc", Outcome::Value, 12},
        {"3.7", Outcome::Value, 3},
        {"3.5", Outcome::Value, 3},
        {"1e2", Outcome::Value, 1},
        {"-12", Outcome::Value, -12},
        {"+7", Outcome::Value, 7},
        {"-999", Outcome::Value, -999},
        {"2147483647", Outcome::Value, 2147483647},
        {"-2147483648", Outcome::Value, -2147483647 - 1},
        {"2147483648", Outcome::Range, 0},
        {"99999999999", Outcome::Range, 0},
        {"-99999999999", Outcome::Range, 0},
        {"abc", Outcome::Invalid, 0},
        {"", Outcome::Invalid, 0},
        {"-", Outcome::Invalid, 0},
        {".5", Outcome::Invalid, 0},
    };
    for (const auto& c : cases) {
        try {
            const int v = to_int(c.token);
            EXPECT_EQ(c.outcome, Outcome::Value) << c.token;
            EXPECT_EQ(v, c.value) << c.token;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.outcome, Outcome::Invalid) << c.token;
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.outcome, Outcome::Range) << c.token;
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    }
}

TEST(Reader, ToFloat) {
    const struct {
        const char* token;
        Outcome outcome;
        double value; // the 32-bit result, widened
    } cases[] = {
        {"1.5e3x", Outcome::Value, 1500.0},
        {"3.7", Outcome::Value, 3.7000000476837158203125},
        {"-12", Outcome::Value, -12.0},
        {"+7", Outcome::Value, 7.0},
        {"298.15", Outcome::Value, 298.149993896484375},
        {"101325", Outcome::Value, 101325.0},
        {"0.5", Outcome::Value, 0.5},
        {"6e-7", Outcome::Value, 6.000000212225131690502166748046875e-07},
        {"1e60", Outcome::Range, 0},
        {"-1e60", Outcome::Range, 0},
        {"x1", Outcome::Invalid, 0},
        {"", Outcome::Invalid, 0},
        {"e5", Outcome::Invalid, 0},
    };
    for (const auto& c : cases) {
        try {
            const double v = to_float(c.token);
            EXPECT_EQ(c.outcome, Outcome::Value) << c.token;
            EXPECT_EQ(v, c.value) << c.token;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.outcome, Outcome::Invalid) << c.token;
            EXPECT_STREQ(e.what(), "invalid stof argument");
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.outcome, Outcome::Range) << c.token;
            EXPECT_STREQ(e.what(), "stof argument out of range");
        }
    }
}

} // namespace
