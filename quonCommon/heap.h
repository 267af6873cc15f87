// Tracked allocation: zero-filled blocks with a running byte count, indexed vectors that are
// addressed from a chosen minimum index, and N x N / N x N x N arrays addressed from 1, built
// from pointer levels over one contiguous element block.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes handed out and bytes declared released; both only grow.
extern std::uint64_t memAllocated;
extern std::uint64_t memFreed;

// A block reached through its natural indices min..max; block is element min.
template <class T> struct IndexedVec {
    T* block = nullptr;
    std::int64_t min = 0;
    T& operator[](std::int64_t k) const { return block[k - min]; }
};

// One row of a matrix (or one plane of a cube), addressed from 1. One pointer wide, so a
// pointer vector of rows costs 8 bytes an entry.
template <class T> struct Row {
    T* first = nullptr;
    T& operator[](std::int64_t k) const { return first[k - 1]; }
};
static_assert(sizeof(Row<double>) == 8, "pointer vectors count 8 bytes an entry");

template <class T> using Matrix = IndexedVec<Row<T>>;
template <class T> using Cube = IndexedVec<Row<Row<T>>>;

void* alc_e(std::uint64_t size, const char* label);
void* alc_vec_block(std::uint64_t min, std::uint64_t max, std::size_t elemSize, const char* label);
void free_tracked(void* start, std::uint64_t bytes);
int MemNet(const char* label);
void MemList();

template <class T> IndexedVec<T> alc_vec(std::uint64_t min, std::uint64_t max, const char* label) {
    IndexedVec<T> v;
    v.block = static_cast<T*>(alc_vec_block(min, max, sizeof(T), label));
    v.min = static_cast<std::int64_t>(min);
    return v;
}

// N x N matrix: row vector 1..N, then element block 1..N*N; row r+1 starts N elements after r.
template <class T> Matrix<T> alc_2d(std::int64_t n, const char* label) {
    Matrix<T> rows = alc_vec<Row<T>>(1, static_cast<std::uint64_t>(n), label);
    IndexedVec<T> elems =
        alc_vec<T>(1, static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n), label);
    for (std::int64_t r = 1; r <= n; ++r) rows[r].first = elems.block + (r - 1) * n;
    return rows;
}

// N x N x N array: plane vector 1..N, row vector 1..N*N, element block 1..N*N*N; the counts are
// 32-bit, so N stays at most 1290.
template <class T> Cube<T> alc_3d(std::int64_t n, const char* label) {
    const std::int32_t n32 = static_cast<std::int32_t>(n);
    const std::int32_t nn = static_cast<std::int32_t>(static_cast<std::int64_t>(n32) * n32);
    const std::int32_t nnn = static_cast<std::int32_t>(static_cast<std::int64_t>(nn) * n32);
    Cube<T> planes = alc_vec<Row<Row<T>>>(1, static_cast<std::uint64_t>(n), label);
    IndexedVec<Row<T>> rows =
        alc_vec<Row<T>>(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(nn)), label);
    IndexedVec<T> elems =
        alc_vec<T>(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(nnn)), label);
    for (std::int64_t m = 1; m <= nn; ++m) rows[m].first = elems.block + (m - 1) * n;
    for (std::int64_t i = 1; i <= n; ++i) planes[i].first = rows.block + (i - 1) * n;
    return planes;
}

// Releases with the byte counts they were allocated with; N*N and N*N*N in 32-bit arithmetic.
template <class T> void free_vec(const IndexedVec<T>& v, std::int64_t count) {
    free_tracked(v.block, static_cast<std::uint64_t>(count) * sizeof(T));
}
template <class T> void free_2d(const Matrix<T>& m, std::int32_t n) {
    const std::int32_t nn = static_cast<std::int32_t>(static_cast<std::int64_t>(n) * n);
    free_tracked(m[1].first, static_cast<std::uint64_t>(static_cast<std::int64_t>(nn)) * sizeof(T));
    free_tracked(m.block, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 8);
}
template <class T> void free_3d(const Cube<T>& c, std::int32_t n) {
    const std::int32_t nn = static_cast<std::int32_t>(static_cast<std::int64_t>(n) * n);
    const std::int32_t nnn = static_cast<std::int32_t>(static_cast<std::int64_t>(nn) * n);
    free_tracked(c[1][1].first,
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(nnn)) * sizeof(T));
    free_tracked(c[1].first, static_cast<std::uint64_t>(static_cast<std::int64_t>(nn)) * 8);
    free_tracked(c.block, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 8);
}
