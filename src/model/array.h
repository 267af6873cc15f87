// Tracked arrays: zero-filled blocks counted in the run's ledger, owned by the array that
// took them and given back (and counted as freed) when it goes. Vectors are addressed from a
// chosen minimum index, N x N and N x N x N arrays from 1, built from pointer levels over one
// contiguous element block.
#pragma once

#include "quon/context.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quon {

// A zero-filled block of size bytes counted in the ledger; a FATAL report when it cannot be
// had, after the balance so far and the size asked for.
void* allocate_block(Context& context, std::uint64_t size, const char* label);
// The block of elements min..max, or a FATAL report when max < min.
void* allocate_indexed(Context& context, std::uint64_t min, std::uint64_t max,
                       std::size_t element_size, const char* label);
void release_block(Ledger& ledger, void* block, std::uint64_t bytes);
// "LABEL: A bytes allocated, F freed, N net" on the out sink after its WARNING; returns N.
int report_balance(Context& context, const char* label);
void list_allocations(Context& context);

// An owning vector of T addressed from min.
template <class T> class Array {
  public:
    Array() = default;
    Array(Context& context, std::uint64_t min, std::uint64_t max, const char* label)
        : block_(static_cast<T*>(allocate_indexed(context, min, max, sizeof(T), label))),
          min_(static_cast<std::int64_t>(min)), bytes_((max - min + 1) * sizeof(T)),
          ledger_(&context.ledger) {}
    // A block of bytes bytes addressed from min (a vector one longer than its bins).
    static Array of_bytes(Context& context, std::uint64_t bytes, std::int64_t min,
                          const char* label) {
        Array a;
        a.block_ = static_cast<T*>(allocate_block(context, bytes, label));
        a.min_ = min;
        a.bytes_ = bytes;
        a.ledger_ = &context.ledger;
        return a;
    }
    Array(Array&& other) noexcept { swap(other); }
    Array& operator=(Array&& other) noexcept {
        Array gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~Array() { reset(); }

    T& operator[](std::int64_t k) const { return block_[k - min_]; }
    T* data() const { return block_; }
    std::int64_t min() const { return min_; }
    std::uint64_t bytes() const { return block_ != nullptr ? bytes_ : 0; }
    bool allocated() const { return block_ != nullptr; }
    void reset() {
        if (block_ != nullptr) release_block(*ledger_, block_, bytes_);
        block_ = nullptr;
    }

  private:
    void swap(Array& o) noexcept {
        std::swap(block_, o.block_);
        std::swap(min_, o.min_);
        std::swap(bytes_, o.bytes_);
        std::swap(ledger_, o.ledger_);
    }
    T* block_ = nullptr;
    std::int64_t min_ = 0;
    std::uint64_t bytes_ = 0;
    Ledger* ledger_ = nullptr;
};

// One row of a matrix (or one plane of a cube), addressed from 1. One pointer wide, so a
// pointer vector of rows costs 8 bytes an entry.
template <class T> struct Row {
    T* first = nullptr;
    T& operator[](std::int64_t k) const { return first[k - 1]; }
};
static_assert(sizeof(Row<double>) == 8, "pointer vectors count 8 bytes an entry");

// N x N matrix: row vector 1..N, then element block 1..N*N; row r+1 starts N elements after r.
template <class T> class Matrix {
  public:
    Matrix() = default;
    Matrix(Context& context, std::int64_t n, const char* label)
        : rows_(context, 1, static_cast<std::uint64_t>(n), label),
          elements_(context, 1, static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n),
                    label) {
        for (std::int64_t r = 1; r <= n; ++r) rows_[r].first = elements_.data() + (r - 1) * n;
    }
    Row<T>& operator[](std::int64_t i) const { return rows_[i]; }
    std::uint64_t bytes() const { return rows_.bytes() + elements_.bytes(); }
    bool allocated() const { return rows_.allocated(); }

  private:
    Array<Row<T>> rows_;
    Array<T> elements_;
};

// N x N x N array: plane vector 1..N, row vector 1..N*N, element block 1..N*N*N; the counts are
// 32-bit, so N stays at most 1290. The two pointer vectors are allocated and counted but left
// as the zero pages they come as (filling them made 8 N^2 bytes resident for nothing): elements
// are addressed from the block, at(i, k, p).
template <class T> class Cube {
  public:
    Cube() = default;
    Cube(Context& context, std::int64_t n, const char* label)
        : planes_(context, 1, static_cast<std::uint64_t>(n), label),
          rows_(context, 1, static_cast<std::uint64_t>(square(n)), label),
          elements_(context, 1, static_cast<std::uint64_t>(cube(n)), label), n_(n) {}
    T& at(std::int64_t i, std::int64_t k, std::int64_t p) const {
        return elements_.data()[((i - 1) * n_ + (k - 1)) * n_ + (p - 1)];
    }
    std::uint64_t bytes() const { return planes_.bytes() + rows_.bytes() + elements_.bytes(); }
    bool allocated() const { return planes_.allocated(); }

  private:
    static std::int64_t square(std::int64_t n) {
        const std::int32_t n32 = static_cast<std::int32_t>(n);
        return static_cast<std::int32_t>(static_cast<std::int64_t>(n32) * n32);
    }
    static std::int64_t cube(std::int64_t n) {
        const std::int32_t n32 = static_cast<std::int32_t>(n);
        return static_cast<std::int32_t>(square(n) * n32);
    }
    Array<Row<Row<T>>> planes_;
    Array<Row<T>> rows_;
    Array<T> elements_;
    std::int64_t n_ = 0;
};

} // namespace quon
