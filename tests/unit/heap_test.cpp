// Tracked arrays: byte accounting of vectors, matrices and 3-D arrays in the run's ledger, zero
// fill, natural indices and row layout, release by the owner, the balance report, and the
// fatal texts with their line numbers.
#include "src/model/array.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using quon::Array;
using quon::Cube;
using quon::Matrix;

namespace {

class Heap : public ::testing::Test {
  protected:
    quontest::CapturedContext c;
    quon::Context& ctx = c.ctx;
    // Bytes that one call adds to the ledger.
    template <class F> std::uint64_t allocated_by(F&& f) {
        const std::uint64_t before = ctx.ledger.allocated;
        f();
        return ctx.ledger.allocated - before;
    }
    template <class F> std::uint64_t freed_by(F&& f) {
        const std::uint64_t before = ctx.ledger.freed;
        f();
        return ctx.ledger.freed - before;
    }
};

TEST_F(Heap, VectorsFromIndexZeroAndOne) {
    Array<double> v;
    EXPECT_EQ(allocated_by([&] { v = Array<double>(ctx, 1, 70, "_radius"); }), 560u);
    EXPECT_EQ(v.bytes(), 560u);
    for (int k = 1; k <= 70; ++k) EXPECT_EQ(v[k], 0.0);
    EXPECT_EQ(&v[1], v.data()) << "element min is the block's start";
    EXPECT_EQ(&v[70] - &v[1], 69);
    EXPECT_EQ(freed_by([&] { v.reset(); }), 560u);
    EXPECT_EQ(freed_by([&] { v.reset(); }), 0u) << "given back once";

    EXPECT_EQ(freed_by([&] {
                  Array<int> one;
                  EXPECT_EQ(allocated_by([&] { one = Array<int>(ctx, 0, 0, "_concV"); }), 4u);
                  EXPECT_EQ(&one[0], one.data());
                  EXPECT_EQ(one[0], 0);
              }),
              4u)
        << "the owner gives its block back when it goes";
}

TEST_F(Heap, MovedArrayIsReleasedOnce) {
    Array<double> a(ctx, 1, 10, "a");
    Array<double> b = std::move(a);
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(b.bytes(), 80u);
    EXPECT_EQ(freed_by([&] { b = Array<double>(ctx, 1, 2, "b"); }), 80u);
    EXPECT_EQ(freed_by([&] { b.reset(); }), 16u);
    EXPECT_EQ(ctx.ledger.allocated, ctx.ledger.freed);
}

TEST_F(Heap, MatrixRowsAreNElementsApart) {
    for (std::int32_t n : {1, 2, 7}) {
        Matrix<double> m;
        const std::uint64_t expected = n * 8u + n * n * 8u;
        EXPECT_EQ(allocated_by([&] { m = Matrix<double>(ctx, n, "_floss"); }), expected) << n;
        EXPECT_EQ(m.bytes(), expected);
        const double* first = &m[1][1];
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) {
                EXPECT_EQ(&m[i][j] - first, (i - 1) * n + (j - 1));
                EXPECT_EQ(m[i][j], 0.0);
            }
        EXPECT_EQ(freed_by([&] { m = Matrix<double>(); }), expected) << n;
    }
}

TEST_F(Heap, CubeBytesAndLastIndexContiguous) {
    for (std::int32_t n : {1, 4}) {
        Cube<int> cube;
        const std::uint64_t expected = n * 8u + n * n * 8u + n * n * n * 4u;
        EXPECT_EQ(allocated_by([&] { cube = Cube<int>(ctx, n, "_jbinik"); }), expected) << n;
        const int* first = &cube.at(1, 1, 1);
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j)
                for (int k = 1; k <= n; ++k) {
                    EXPECT_EQ(&cube.at(i, j, k) - first, ((i - 1) * n + (j - 1)) * n + (k - 1));
                    EXPECT_EQ(cube.at(i, j, k), 0);
                }
        EXPECT_EQ(freed_by([&] { cube = Cube<int>(); }), expected) << n;
    }
}

TEST_F(Heap, BlocksStartZeroAfterReuse) {
    Array<double> v(ctx, 1, 1000, "_fink");
    for (int k = 1; k <= 1000; ++k) v[k] = 1.5;
    v = Array<double>(ctx, 1, 1000, "_fink");
    for (int k = 1; k <= 1000; ++k) ASSERT_EQ(v[k], 0.0) << k;
}

TEST_F(Heap, MoreFreedThanAllocated) {
    ctx.ledger.allocated = 1000;
    ctx.ledger.freed = 1100;
    EXPECT_EQ(quon::report_balance(ctx, "T"), -100);
    EXPECT_EQ(c.diagnostics, "ERROR  (file heap, line 364)\n Freed more than allocated\n"
                             "WARNING  (file heap, line 368)\n MemNet report - T\n");
    EXPECT_EQ(c.out, "T: 1000 bytes allocated, 1100 freed, -100 net\n");
    EXPECT_EQ(ctx.error_count, 1);
}

TEST_F(Heap, EqualTotalsAndLow32Bits) {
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
    for (const auto& k : cases) {
        ctx.ledger.allocated = k.allocated;
        ctx.ledger.freed = k.freed;
        c.out.clear();
        c.diagnostics.clear();
        EXPECT_EQ(quon::report_balance(ctx, "Final"), k.net);
        EXPECT_EQ(c.diagnostics, "WARNING  (file heap, line 368)\n MemNet report - Final\n");
        EXPECT_EQ(c.out, k.line);
    }
    EXPECT_EQ(ctx.error_count, 0);
    ctx.ledger = quon::Ledger{};
}

TEST_F(Heap, MemListFixedLine) {
    quon::list_allocations(ctx);
    EXPECT_EQ(c.out, "MemList: not tracking allocations.  Recompile heap code.\n");
}

TEST_F(Heap, FatalTexts) {
    EXPECT_THROW(quon::allocate_block(ctx, 0, "_radius"), quon::Error);
    EXPECT_EQ(c.diagnostics, "FATAL  (file heap, line 129)\n _radius too small to allocate\n");
    c.diagnostics.clear();
    EXPECT_THROW(Array<double>(ctx, 1, 0, "_radius"), quon::Error);
    EXPECT_EQ(c.diagnostics,
              "FATAL  (file heap, line 767)\n Max index(0) < min index(1): _radius\n");
    EXPECT_EQ(ctx.ledger.allocated, 0u);
}

TEST_F(Heap, CountWidenedFromMinusOneFailsTheAllocation) {
    // (2^64 - 1) elements of 8 bytes wrap to 2^64 - 8 bytes, which no machine has.
    Array<double> held(ctx, 1, 70, "_radius");
    const std::int32_t count = -1;
    EXPECT_THROW(Array<double>(ctx, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(count)),
                               "_radius"),
                 quon::Error);
    EXPECT_EQ(c.diagnostics, "WARNING  (file heap, line 368)\n MemNet report - alc_e error\n"
                             "FATAL  (file heap, line 144)\n Failed allocation for _radius\n");
    EXPECT_EQ(c.out, "alc_e error: 560 bytes allocated, 0 freed, 560 net\n"
                     "Attempting to allocate 18446744073709551608 bytes\n");

    quontest::CapturedContext d;
    d.ctx.ledger.freed = 8;
    EXPECT_THROW(quon::allocate_block(d.ctx, UINT64_MAX / 2, "_fink"), quon::Error);
    EXPECT_EQ(d.diagnostics, "ERROR  (file heap, line 364)\n Freed more than allocated\n"
                             "WARNING  (file heap, line 368)\n MemNet report - alc_e error\n"
                             "FATAL  (file heap, line 144)\n Failed allocation for _fink\n");
    EXPECT_EQ(d.out, "alc_e error: 0 bytes allocated, 8 freed, -8 net\n"
                     "Attempting to allocate 9223372036854775807 bytes\n");
}

} // namespace
