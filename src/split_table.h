// Volume-splitting tables in compact form, built from the bin volumes alone in O(N^2): for
// every colliding pair (i, j) the bracket k with v_k <= v_j + v_i < v_{k+1}, the fraction that
// goes to k, the share of v_i that leaves bin i, and the partner lists of every source i and
// target k, kept target by target in the order the production sums add them.
#pragma once

#include <vector>

namespace quon {

// Entry of the list of source i for target k: the collision of i with partner j puts the
// fraction value of v_j + v_i into k. Laid out as the step's production term, which is made
// from it in place (value times coagulation rate, source as a 0-based index).
struct SplitTerm {
    double value; // fraction, 0..1
    int partner;  // j, 1..N
    int source;   // i, 1..N
};

struct SplitTable {
    int n = 0;
    std::vector<SplitTerm> terms; // target k ascending, then source i, then list position
    // 0..n: the terms of target k are [target_end[k - 1], target_end[k]).
    std::vector<int> target_end;
    // The list that would have passed n entries, and the count it reached; zero when none did.
    int overflow_source = 0;
    int overflow_target = 0;
    int overflow_count = 0;
};

// Builds the lists of the n bins with volume[k - 1] = v_k (cm3) into table, and writes every
// element of the two n x n arrays, row-major from (1, 1): count[(i - 1) n + k - 1], the length
// of the list of source i for target k, and floss[(i - 1) n + j - 1], the volume fraction that
// leaves i on collision with j. Any grid gives the result of the plain rule (every bracket
// k = 1..N-1 tried for every pair); on a strictly increasing one each bracket is found by
// walking up from the previous partner's. False when a list would pass n entries (only a grid
// that does not increase can list one partner twice): the rows of count and floss up to that
// source then hold what was counted, the overflow fields say where, and terms stay empty.
bool split_table_build(const double* volume, int n, int* count, double* floss, SplitTable& table);

// The bin-data log of the tables, one call of line(text, data) per run-log line (without its
// newline): the heading, the bin numbers, then for every target k one line per source i with
// the fractions of list positions 1..n, zero beyond the list's count.
using LogLine = void (*)(const char* text, void* data);
void split_table_log(const SplitTable& table, const int* count, LogLine line, void* data);
// Only the heading and the bin numbers, as they precede a report of an overflow.
void split_table_log_head(int n, LogLine line, void* data);
// Only the per-target blocks that follow the heading.
void split_table_log_lists(const SplitTable& table, const int* count, LogLine line, void* data);

} // namespace quon
