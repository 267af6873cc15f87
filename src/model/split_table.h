// Volume-splitting tables in compact form, built from the bin volumes alone in O(N^2): for
// every colliding pair (i, j) the bracket k with v_k <= v_j + v_i < v_{k+1}, the fraction that
// goes to k, the share of v_i that leaves bin i, and the partner lists of every source i and
// target k, kept target by target in the order the production sums add them.
#pragma once

#include "src/model/big_block.h"

#include <cstddef>
#include <vector>

namespace quon {

// Entry of the list of source i for target k: the collision of i with partner j puts the
// fraction value of v_j + v_i into k. Laid out as the step's production term, which is made
// from it in place (value times coagulation rate, source as a 0-based index).
struct SplitTerm {
    // Left unset when a table is sized: every entry is written once, and a cleared 16 bytes a
    // term would only be written over.
    SplitTerm() {}
    SplitTerm(double v, int j, int i) : value(v), partner(j), source(i) {}
    double value; // fraction, 0..1
    int partner;  // j, 1..N
    int source;   // i, 1..N
};

// The loss shares are kept as the step reads them, by partner: the shares of rows (sources)
// 1..N-1 with partner j side by side, row i at split_loss_at(n, i, j), each partner's rows
// padded with zeros to split_loss_stride(n), a multiple of 4.
inline int split_loss_stride(int n) {
    return n > 1 ? (n - 1 + 3) / 4 * 4 : 0;
}
inline std::size_t split_loss_at(int n, int i, int j) {
    return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(split_loss_stride(n)) +
           static_cast<std::size_t>(i - 1);
}
inline std::size_t split_loss_size(int n) {
    return static_cast<std::size_t>(n > 0 ? n : 0) * static_cast<std::size_t>(split_loss_stride(n));
}

// The two large tables, in blocks of their own: the step takes them over.
using SplitTerms = std::vector<SplitTerm, BlockAllocator<SplitTerm>>;
using LossShares = std::vector<double, BlockAllocator<double>>;

struct SplitTable {
    int n = 0;
    SplitTerms terms; // target k ascending, then source i, then list position
    // 0..n: the terms of target k are [target_end[k - 1], target_end[k]).
    std::vector<int> target_end;
    // Volume fraction that leaves i on collision with j, at split_loss_at(n, i, j), i < n.
    LossShares loss;
    // The list that would have passed n entries, and the count it reached; zero when none did.
    int overflow_source = 0;
    int overflow_target = 0;
    int overflow_count = 0;
};

// Builds the lists and the loss shares of the n bins with volume[k - 1] = v_k (cm3). Any grid
// gives the result of the plain rule (every bracket k = 1..N-1 tried for every pair); on a
// strictly increasing one each bracket is found by walking up from the previous partner's.
// False when a list would pass n entries (only a grid that does not increase can list one
// partner twice): the overflow fields say where, and terms stay empty.
bool split_table_build(const double* volume, int n, SplitTable& table);

// The length of the list of source i for target k, and the volume fraction that leaves i on
// collision with j (0 for i = N), as the legacy N x N arrays held them.
int split_count(const SplitTable& table, int i, int k);
double split_loss(const SplitTable& table, int i, int j);

// The bin-data log of the tables, one call of line(text, data) per run-log line (without its
// newline): the heading, the bin numbers, then for every target k one line per source i with
// the fractions of list positions 1..n, zero beyond the list's count.
using LogLine = void (*)(const char* text, void* data);
void split_table_log(const SplitTable& table, LogLine line, void* data);
// Only the heading and the bin numbers, as they precede a report of an overflow.
void split_table_log_head(int n, LogLine line, void* data);
// Only the per-target blocks that follow the heading.
void split_table_log_lists(const SplitTable& table, LogLine line, void* data);

} // namespace quon
