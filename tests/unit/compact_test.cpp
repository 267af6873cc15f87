// A compact run (no legacy splitting arrays) against a full one: the same state bit for bit
// after every step, the balance short by exactly the arrays left out, and the bin limit that
// only the full run's N x N x N arrays impose.
#include "quon/run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

// 100 bins from 0.012 um at volume ratio 1.2, Brownian kernel, numerical deposition, 0.5 air
// changes per hour, 20 steps of 1 s.
const char* const kProject = "QUON\n0.4.0\n0\n298.15  101325\n-999\n"
                             "0\n100\n6e-7\n1.2\n1.0\n0.02  1.4\n1e6\n-999\n"
                             "1  20\n2\n1\n-999\n"
                             "10  40  30\n0.5\n0.01\n0\n2.5\n-999\n";

quon::Inputs inputs(quon::Context& context) {
    std::istringstream project(kProject);
    return quon::load_legacy_project(context, project, "compact.qprj");
}

bool same_bits(const quon::BinValues& a, const quon::BinValues& b) {
    return a.size() == b.size() && std::memcmp(a.begin(), b.begin(), a.size() * 8) == 0;
}

TEST(CompactRun, SameStateBitForBitAndFewerBytes) {
    quon::Context full_context, compact_context;
    quon::Run full(full_context, inputs(full_context));
    quon::Run compact(compact_context, inputs(compact_context));
    compact.set_compact(true);
    full.prepare();
    compact.prepare();
    // Left out: _jbins 8 N + 4 N^2, _floss 8 N + 8 N^2, _jbinik 8 N + 8 N^2 + 4 N^3 and _fink
    // 8 N + 8 N^2 + 8 N^3 bytes, N = 100.
    const std::uint64_t left_out = 4 * 800 + 28 * 10000 + 12 * 1000000;
    EXPECT_EQ(full_context.ledger.allocated - compact_context.ledger.allocated, left_out);
    EXPECT_LT(quon::estimate_memory_bytes(compact.inputs(), true) + left_out,
              quon::estimate_memory_bytes(full.inputs(), false) + 1);
    ASSERT_EQ(full.planned_steps(), 20);
    for (int step = 1; step <= full.planned_steps(); ++step) {
        full.advance(1);
        compact.advance(1);
        ASSERT_TRUE(same_bits(full.volume_cm3_cm3(), compact.volume_cm3_cm3())) << step;
        ASSERT_TRUE(same_bits(full.number_cm3(), compact.number_cm3())) << step;
        ASSERT_TRUE(
            same_bits(full.removed_deposition_cm3_cm3(), compact.removed_deposition_cm3_cm3()))
            << step;
        ASSERT_TRUE(
            same_bits(full.removed_air_change_cm3_cm3(), compact.removed_air_change_cm3_cm3()))
            << step;
    }
    const quon::Balance a = full.finish(), b = compact.finish();
    EXPECT_EQ(std::memcmp(&a.number_final_cm3, &b.number_final_cm3, 8), 0);
    EXPECT_EQ(compact_context.ledger.allocated, compact_context.ledger.freed);
}

TEST(CompactRun, OnlyTheFullRunStopsAbove1290Bins) {
    quon::Context context;
    quon::Inputs in = inputs(context);
    in.bin_count = 1291;
    quon::Run full(context, in);
    try {
        full.prepare();
        FAIL() << "a full run of 1291 bins was prepared";
    } catch (const quon::Error& e) {
        EXPECT_NE(e.text.find("1290"), std::string::npos) << e.text;
    }
    EXPECT_EQ(context.ledger.allocated, context.ledger.freed);
    // Compact, the same bins ask only for what grows as N^2: well under 200 MB.
    EXPECT_LT(quon::estimate_memory_bytes(in, true), 200u << 20);
    EXPECT_GT(quon::estimate_memory_bytes(in, false), 20000000000u);
}

} // namespace
