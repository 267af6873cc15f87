// The splitting rule of the semi-implicit, volume-conserving scheme (Jacobson et al. 1994) as
// plain loops over the pairs: a volume V = v_j + v_i below the last bin is split between its
// bracket k (fraction f) and k + 1 (1 - f); a volume at or above it goes to the last bin.
// The lists are counted in one pass over the pairs and filled in a second, each pass visiting
// the pairs in the order the rule appends them (source i, then partner j, ascending).
#include "src/split_table.h"

#include <cstddef>
#include <cstdio>

namespace quon {

namespace {

// Visits every pair as the rule does: visit.share(i, j, value) for each share it sets and
// visit.add(i, k, j, phi) for each list entry, in that order, and visit.done(i) after the last
// partner of source i; stops when add refuses. v is 1-based.
template <class Visitor>
bool for_each_split(const double* v, int n, bool increasing, Visitor& visit) {
    const double last = v[n];
    // The split of V into bracket k; nothing unless v_k <= V < v_{k+1}.
    auto split = [&](int i, int j, int k, double V) {
        const double vk = v[k];
        const double vk1 = v[k + 1];
        if (!(vk <= V && V < vk1)) return true;
        // Counting needs the fraction only for the share that stays in bin i.
        const double f = (Visitor::fractions || i == k) ? ((vk1 - V) / (vk1 - vk)) * vk / V : 0.0;
        if (i < k) visit.share(i, j, 1);
        if (i == k) visit.share(i, j, 1 - f);
        if (j < k && !visit.add(i, k, j, f)) return false;
        return visit.add(i, k + 1, j, 1 - f);
    };
    // The bracket of partner 1 of the previous source, where the walk of the next one starts.
    int first = 0;
    for (int i = 1; i <= n; ++i) {
        // Largest k <= N - 1 with v_k <= V of the partners so far, 0 while V < v_1. On a
        // strictly increasing grid V does not decrease with j, nor with i, so it only moves up.
        int k = first;
        for (int j = 1; j <= n; ++j) {
            const double V = v[j] + v[i];
            if (V >= last) {
                visit.share(i, j, (i == n) ? 0 : 1);
                if (j < n && !visit.add(i, n, j, 1.0)) return false;
                continue;
            }
            if (increasing) {
                while (k + 1 <= n - 1 && v[k + 1] <= V) ++k;
                if (j == 1) first = k;
                if (k > 0 && !split(i, j, k, V)) return false;
            } else {
                for (int b = 1; b <= n - 1; ++b)
                    if (!split(i, j, b, V)) return false;
            }
        }
        visit.done(i);
    }
    return true;
}

// Pass 1: the shares of one source formed in a row of their own, then stored in the loss
// table (rows 1..N-1; row N loses nothing on any grid); the list lengths of the source,
// checked against n, and the list totals per target.
struct Counter {
    static constexpr bool fractions = false;
    int n;
    SplitTable& t;
    std::vector<int> row_count, total;
    std::vector<double> row_floss;

    void share(int, int j, double value) { row_floss[static_cast<std::size_t>(j)] = value; }
    bool add(int i, int k, int, double) {
        const int c = ++row_count[static_cast<std::size_t>(k)];
        if (c <= n) return true;
        t.overflow_source = i;
        t.overflow_target = k;
        t.overflow_count = c;
        return false;
    }
    void done(int i) {
        const std::size_t row = static_cast<std::size_t>(n);
        if (i < n) {
            double* f = t.loss.data() + split_loss_at(n, i, 1);
            for (std::size_t j = 1; j <= row; ++j, f += split_loss_block) f[0] = row_floss[j];
        }
        for (std::size_t k = 1; k <= row; ++k) {
            total[k] += row_count[k];
            row_count[k] = 0;
            row_floss[k] = 0;
        }
    }
};

// Pass 2: the entries, written at a cursor per target. The sources come in ascending order
// and each list is appended to in partner order, which is the order the sums read them.
struct Filler {
    static constexpr bool fractions = true;
    std::vector<SplitTerm>& terms;
    std::vector<int> cursor;

    void share(int, int, double) {}
    bool add(int i, int k, int j, double phi) {
        terms[static_cast<std::size_t>(cursor[static_cast<std::size_t>(k)]++)] = {phi, j, i};
        return true;
    }
    void done(int) {}
};

} // namespace

bool split_table_build(const double* volume, int n, SplitTable& t) {
    t = SplitTable{};
    t.n = n > 0 ? n : 0;
    t.target_end.assign(static_cast<std::size_t>(t.n) + 1, 0);
    if (n < 1) return true;
    const std::size_t row = static_cast<std::size_t>(n);
    t.loss.assign(split_loss_size(n), 0.0);

    std::vector<double> v(row + 1, 0.0);
    bool increasing = true;
    for (std::size_t k = 1; k <= row; ++k) {
        v[k] = volume[k - 1];
        if (k > 1 && !(v[k - 1] < v[k])) increasing = false;
    }

    Counter counter{n, t, std::vector<int>(row + 1, 0), std::vector<int>(row + 1, 0),
                    std::vector<double>(row + 1, 0.0)};
    if (!for_each_split(v.data(), n, increasing, counter)) return false;

    Filler filler{t.terms, std::vector<int>(row + 1, 0)};
    int pos = 0;
    for (std::size_t k = 1; k <= row; ++k) {
        filler.cursor[k] = pos;
        pos += counter.total[k];
        t.target_end[k] = pos;
    }
    t.terms.resize(static_cast<std::size_t>(pos));
    for_each_split(v.data(), n, increasing, filler);
    return true;
}

int split_count(const SplitTable& t, int i, int k) {
    int count = 0;
    for (int e = t.target_end[static_cast<std::size_t>(k - 1)];
         e < t.target_end[static_cast<std::size_t>(k)]; ++e)
        count += t.terms[static_cast<std::size_t>(e)].source == i;
    return count;
}

double split_loss(const SplitTable& t, int i, int j) {
    return i < t.n ? t.loss[split_loss_at(t.n, i, j)] : 0.0;
}

void split_table_log_head(int n, LogLine line, void* data) {
    line("\n===== COAGULATION BIN DATA =====", data);
    char text[32];
    for (int i = 1; i <= n; ++i) {
        std::snprintf(text, sizeof text, "%4d ", i);
        line(text, data);
    }
    line("", data);
}

void split_table_log_lists(const SplitTable& t, LogLine line, void* data) {
    const int n = t.n;
    char text[32];
    for (int k = 1; k <= n; ++k) {
        std::snprintf(text, sizeof text, "k = %2d", k);
        line(text, data);
        std::size_t e = static_cast<std::size_t>(t.target_end[static_cast<std::size_t>(k - 1)]);
        const std::size_t end = static_cast<std::size_t>(t.target_end[static_cast<std::size_t>(k)]);
        for (int i = 1; i <= n; ++i) {
            // The sources of a target come in ascending order: the list of i is the run of
            // entries with source i at the cursor.
            for (int p = 1; p <= n; ++p) {
                const bool listed = e < end && t.terms[e].source == i;
                std::snprintf(text, sizeof text, "%.3g ", listed ? t.terms[e++].value : 0.0);
                line(text, data);
            }
            line("", data);
        }
        line("", data);
    }
}

void split_table_log(const SplitTable& t, LogLine line, void* data) {
    split_table_log_head(t.n, line, data);
    split_table_log_lists(t, line, data);
}

} // namespace quon
