// The splitting rule of the semi-implicit, volume-conserving scheme (Jacobson et al. 1994) as
// plain loops over the pairs: a volume V = v_j + v_i below the last bin is split between its
// bracket k (fraction f) and k + 1 (1 - f); a volume at or above it goes to the last bin.
// The lists are counted in one pass over the pairs and filled in a second, each pass visiting
// the pairs in the order the rule appends them (source i, then partner j, ascending).
#include "src/model/split_table.h"

#include <cstddef>
#include <cstdio>

namespace quon {

namespace {

// Visits every pair as the plain rule does, every bracket tried: visit.share(i, j, value) for
// each share it sets and visit.add(i, k, j, phi) for each list entry, in that order, and
// visit.done(i) after the last partner of source i; stops when add refuses. v is 1-based.
template <class Visitor> bool for_each_split(const double* v, int n, Visitor& visit) {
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
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            const double V = v[j] + v[i];
            if (V >= last) {
                visit.share(i, j, (i == n) ? 0 : 1);
                if (j < n && !visit.add(i, n, j, 1.0)) return false;
                continue;
            }
            for (int b = 1; b <= n - 1; ++b)
                if (!split(i, j, b, V)) return false;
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
            const std::size_t stride = static_cast<std::size_t>(split_loss_stride(n));
            double* f = t.loss.data() + split_loss_at(n, i, 1);
            for (std::size_t j = 1; j <= row; ++j, f += stride) f[0] = row_floss[j];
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
    SplitTerms& terms;
    std::vector<int> cursor;

    void share(int, int, double) {}
    bool add(int i, int k, int j, double phi) {
        terms[static_cast<std::size_t>(cursor[static_cast<std::size_t>(k)]++)] = {phi, j, i};
        return true;
    }
    void done(int) {}
};

// A strictly increasing grid, both passes written out: each pair has one bracket, so no list
// can pass n entries and each share is set at most once, straight into the zeroed loss table.
// Pass 1 counts the entries of every target and sets the shares; pass 2 writes the entries at
// a cursor per target. Each bracket is found by walking up from the previous partner's: k is
// the largest k <= N - 1 with v_k <= V of the partners so far (0 while V < v_1), and since V
// does not decrease with j, nor with i, it only moves up; each source starts from the bracket
// of partner 1 of the one before. v is 1-based.
void build_increasing(const double* v, int n, SplitTable& t) {
    const double last = v[n];
    const std::size_t row = static_cast<std::size_t>(n);
    const std::size_t stride = static_cast<std::size_t>(split_loss_stride(n));
    std::vector<int> cursor(row + 2, 0);
    int* count = cursor.data();
    double* loss = t.loss.data();
    // Pass 1 visits each unordered pair once, partner j <= source i, and sets what both (i, j)
    // and (j, i) give: v_j + v_i is the same sum both ways, so are its bracket and fraction.
    int first = 0;
    for (int i = 1; i <= n; ++i) {
        const double vi = v[i];
        // Row i of the shares, partner j at share[(j - 1) * stride]; row N is not stored.
        double* share = i < n ? loss + (i - 1) : nullptr;
        // The shares with partner i: row j at mirror[j - 1].
        double* mirror = loss + static_cast<std::size_t>(i - 1) * stride;
        int k = first;
        for (int j = 1; j <= i; ++j, share = share != nullptr ? share + stride : nullptr) {
            const bool other = j < i; // (j, i) is a second pair
            const double V = v[j] + vi;
            if (V >= last) {
                if (share != nullptr) *share = 1;
                if (j < n) ++count[n];
                if (other) {
                    mirror[j - 1] = 1; // row j < N
                    if (i < n) ++count[n];
                }
                continue;
            }
            while (k + 1 <= n - 1 && v[k + 1] <= V) ++k;
            if (j == 1) first = k;
            if (k == 0) continue;
            const double vk = v[k];
            const double vk1 = v[k + 1];
            if (!(vk <= V && V < vk1)) continue;
            // The share kept in bracket k, for whichever of i and j is k.
            const double kept =
                (i == k || (other && j == k)) ? ((vk1 - V) / (vk1 - vk)) * vk / V : 0;
            if (share != nullptr) {
                if (i < k) *share = 1;
                if (i == k) *share = 1 - kept;
            }
            if (j < k) ++count[k];
            ++count[k + 1];
            if (other) {
                if (j < k) mirror[j - 1] = 1;
                if (j == k) mirror[j - 1] = 1 - kept;
                if (i < k) ++count[k];
                ++count[k + 1];
            }
        }
    }

    int pos = 0;
    for (std::size_t k = 1; k <= row; ++k) {
        const int c = count[k];
        cursor[k] = pos;
        pos += c;
        t.target_end[k] = pos;
    }
    t.terms.resize(static_cast<std::size_t>(pos));
    SplitTerm* terms = t.terms.data();
    first = 0;
    for (int i = 1; i <= n; ++i) {
        const double vi = v[i];
        int k = first;
        for (int j = 1; j <= n; ++j) {
            const double V = v[j] + vi;
            if (V >= last) {
                if (j < n) terms[cursor[n]++] = {1.0, j, i};
                continue;
            }
            while (k + 1 <= n - 1 && v[k + 1] <= V) ++k;
            if (j == 1) first = k;
            if (k == 0) continue;
            const double vk = v[k];
            const double vk1 = v[k + 1];
            if (!(vk <= V && V < vk1)) continue;
            const double f = ((vk1 - V) / (vk1 - vk)) * vk / V;
            if (j < k) terms[cursor[k]++] = {f, j, i};
            terms[cursor[k + 1]++] = {1 - f, j, i};
        }
    }
}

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

    if (increasing) {
        build_increasing(v.data(), n, t);
        return true;
    }
    Counter counter{n, t, std::vector<int>(row + 1, 0), std::vector<int>(row + 1, 0),
                    std::vector<double>(row + 1, 0.0)};
    if (!for_each_split(v.data(), n, counter)) return false;

    Filler filler{t.terms, std::vector<int>(row + 1, 0)};
    int pos = 0;
    for (std::size_t k = 1; k <= row; ++k) {
        filler.cursor[k] = pos;
        pos += counter.total[k];
        t.target_end[k] = pos;
    }
    t.terms.resize(static_cast<std::size_t>(pos));
    for_each_split(v.data(), n, filler);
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
