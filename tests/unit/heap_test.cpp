// Tracked allocation: byte accounting of vectors, matrices and 3-D arrays, zero fill, natural
// indices and row layout, the balance report, and the fatal texts with their line numbers.
#include "quonCommon/error.h"
#include "quonCommon/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>

namespace {

// Bytes that one call adds to memAllocated.
template <class F> std::uint64_t allocated_by(F&& f) {
    const std::uint64_t before = memAllocated;
    f();
    return memAllocated - before;
}
template <class F> std::uint64_t freed_by(F&& f) {
    const std::uint64_t before = memFreed;
    f();
    return memFreed - before;
}

TEST(Heap, VectorsFromIndexZeroAndOne) {
    IndexedVec<double> v;
    EXPECT_EQ(allocated_by([&] { v = alc_vec<double>(1, 70, "_radius"); }), 560u);
    for (int k = 1; k <= 70; ++k) EXPECT_EQ(v[k], 0.0);
    EXPECT_EQ(&v[1], v.block) << "element min is the block's start";
    EXPECT_EQ(&v[70] - &v[1], 69);
    EXPECT_EQ(freed_by([&] { free_vec(v, 70); }), 560u);

    IndexedVec<int> one;
    EXPECT_EQ(allocated_by([&] { one = alc_vec<int>(0, 0, "_concV"); }), 4u);
    EXPECT_EQ(&one[0], one.block);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(freed_by([&] { free_vec(one, 1); }), 4u);
}

TEST(Heap, MatrixRowsAreNElementsApart) {
    for (std::int32_t n : {1, 2, 7}) {
        Matrix<double> m;
        const std::uint64_t expected = n * 8u + n * n * 8u;
        EXPECT_EQ(allocated_by([&] { m = alc_2d<double>(n, "_floss"); }), expected) << n;
        const double* first = &m[1][1];
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) {
                EXPECT_EQ(&m[i][j] - first, (i - 1) * n + (j - 1));
                EXPECT_EQ(m[i][j], 0.0);
            }
        EXPECT_EQ(freed_by([&] { free_2d(m, n); }), expected) << n;
    }
}

TEST(Heap, CubeBytesAndLastIndexContiguous) {
    for (std::int32_t n : {1, 4}) {
        Cube<int> c;
        const std::uint64_t expected = n * 8u + n * n * 8u + n * n * n * 4u;
        EXPECT_EQ(allocated_by([&] { c = alc_3d<int>(n, "_jbinik"); }), expected) << n;
        const int* first = &c[1][1][1];
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j)
                for (int k = 1; k <= n; ++k) {
                    EXPECT_EQ(&c[i][j][k] - first, ((i - 1) * n + (j - 1)) * n + (k - 1));
                    EXPECT_EQ(c[i][j][k], 0);
                }
        EXPECT_EQ(freed_by([&] { free_3d(c, n); }), expected) << n;
    }
}

TEST(Heap, BlocksStartZeroAfterReuse) {
    IndexedVec<double> v = alc_vec<double>(1, 1000, "_fink");
    for (int k = 1; k <= 1000; ++k) v[k] = 1.5;
    free_vec(v, 1000);
    v = alc_vec<double>(1, 1000, "_fink");
    for (int k = 1; k <= 1000; ++k) ASSERT_EQ(v[k], 0.0) << k;
    free_vec(v, 1000);
}

// Sets the counters for one report and restores them, so later tests keep a true balance.
class Balance : public ::testing::Test {
  protected:
    std::uint64_t allocated = memAllocated, freed = memFreed;
    void SetUp() override { error(-2, "", 0, ""); }
    void TearDown() override {
        memAllocated = allocated;
        memFreed = freed;
        error(-2, "", 0, "");
    }
};

TEST_F(Balance, MoreFreedThanAllocated) {
    memAllocated = 1000;
    memFreed = 1100;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int net = MemNet("T");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(net, -100);
    EXPECT_EQ(err, "ERROR  (file heap, line 364)\n Freed more than allocated\n"
                   "WARNING  (file heap, line 368)\n MemNet report - T\n");
    EXPECT_EQ(out, "T: 1000 bytes allocated, 1100 freed, -100 net\n");
    EXPECT_EQ(errorCount, 1);
}

TEST_F(Balance, EqualTotalsAndLow32Bits) {
    const struct {
        std::uint64_t allocated, freed;
        int net;
        const char* line;
    } cases[] = {
        {4303064, 4303064, 0, "Final: 4303064 bytes allocated, 4303064 freed, 0 net\n"},
        // Each count is printed from its low 32 bits as a signed number.
        {(1ull << 32) + 7, 2, 5, "Final: 7 bytes allocated, 2 freed, 5 net\n"},
        {3000000000ull, 0, -1294967296,
         "Final: -1294967296 bytes allocated, 0 freed, -1294967296 net\n"},
    };
    for (const auto& c : cases) {
        memAllocated = c.allocated;
        memFreed = c.freed;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(MemNet("Final"), c.net);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "WARNING  (file heap, line 368)\n MemNet report - Final\n");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    }
    EXPECT_EQ(errorCount, 0);
}

TEST(Heap, MemListFixedLine) {
    ::testing::internal::CaptureStdout();
    MemList();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "MemList: not tracking allocations.  Recompile heap code.\n");
}

using Eq = ::testing::Matcher<const std::string&>;

// Standard output joins standard error in the dying process, so one text shows their order.
void with_stdout_on_stderr() {
    std::fflush(stdout);
    dup2(2, 1);
}

TEST(HeapDeathTest, FatalTexts) {
    EXPECT_EXIT(alc_e(0, "_radius"), ::testing::ExitedWithCode(2),
                Eq("FATAL  (file heap, line 129)\n _radius too small to allocate\n"));
    EXPECT_EXIT(alc_vec<double>(1, 0, "_radius"), ::testing::ExitedWithCode(2),
                Eq("FATAL  (file heap, line 767)\n Max index(0) < min index(1): _radius\n"));
}

TEST(HeapDeathTest, CountWidenedFromMinusOneFailsTheAllocation) {
    // (2^64 - 1) elements of 8 bytes wrap to 2^64 - 8 bytes, which no machine has.
    EXPECT_EXIT(
        {
            memAllocated = 560;
            memFreed = 0;
            with_stdout_on_stderr();
            const std::int32_t count = -1;
            alc_vec<double>(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(count)),
                            "_radius");
        },
        ::testing::ExitedWithCode(2),
        Eq("WARNING  (file heap, line 368)\n MemNet report - alc_e error\n"
           "alc_e error: 560 bytes allocated, 0 freed, 560 net\n"
           "Attempting to allocate 18446744073709551608 bytes\n"
           "FATAL  (file heap, line 144)\n Failed allocation for _radius\n"));
    EXPECT_EXIT(
        {
            memAllocated = 0;
            memFreed = 8;
            with_stdout_on_stderr();
            alc_e(UINT64_MAX / 2, "_fink");
        },
        ::testing::ExitedWithCode(2),
        Eq("ERROR  (file heap, line 364)\n Freed more than allocated\n"
           "WARNING  (file heap, line 368)\n MemNet report - alc_e error\n"
           "alc_e error: 0 bytes allocated, 8 freed, -8 net\n"
           "Attempting to allocate 9223372036854775807 bytes\n"
           "FATAL  (file heap, line 144)\n Failed allocation for _fink\n"));
}

} // namespace
