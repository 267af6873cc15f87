// Blocks of a megabyte and more, mapped on their own at a 2 MB boundary and marked for huge
// pages: a first touch of such a block then faults once every 2 MB instead of once every 4 KB,
// and the whole block goes back to the system when it is released. Smaller blocks come from
// the heap. Both kinds are zero-filled and decided by size alone, so a release needs only the
// size the block was taken with.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace quon {

constexpr std::size_t big_block_bytes = std::size_t{1} << 20;

// A zero-filled block of bytes bytes (at least 1), or null when it cannot be had.
void* take_block(std::size_t bytes);
// Gives back a block of take_block(bytes).
void give_block(void* block, std::size_t bytes);

// The allocator of the large tables built for the step: their blocks come from take_block.
template <class T> struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <class U> BlockAllocator(const BlockAllocator<U>&) {}
    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* block = take_block(count * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t count) { give_block(block, count * sizeof(T)); }
    template <class U> bool operator==(const BlockAllocator<U>&) const { return true; }
    template <class U> bool operator!=(const BlockAllocator<U>&) const { return false; }
};

} // namespace quon
