#include "src/model/big_block.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace quon {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t bytes) {
    return (bytes + huge_page - 1) / huge_page * huge_page;
}

} // namespace

// Under AddressSanitizer every block comes from the heap, so that a read past its end is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool map_big_blocks = false;
#else
constexpr bool map_big_blocks = true;
#endif

void* take_block(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (!map_big_blocks || bytes < big_block_bytes) return std::calloc(1, bytes);
    const std::size_t size = mapped_size(bytes);
    if (size < bytes || size + huge_page < size) return nullptr;
    // Mapped one huge page longer, then trimmed to the boundary inside it.
    void* raw = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + size + huge_page;
    if (end > aligned + size)
        ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    void* block = reinterpret_cast<void*>(aligned);
    // Only advice: without huge pages the block is an ordinary mapping.
    ::madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void give_block(void* block, std::size_t bytes) {
    if (block == nullptr) return;
    if (bytes == 0) bytes = 1;
    if (!map_big_blocks || bytes < big_block_bytes) {
        std::free(block);
        return;
    }
    ::munmap(block, mapped_size(bytes));
}

} // namespace quon
