#include "quonCommon/heap.h"

#include "quonCommon/error.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sys/sysinfo.h>

std::uint64_t memAllocated = 0;
std::uint64_t memFreed = 0;

namespace {

const char* const kHeapSource = "quonCommon/heap.cpp";
constexpr int kLineTooSmall = 129;
constexpr int kLineFailed = 144;
constexpr int kLineFreedMore = 364;
constexpr int kLineReport = 368;
constexpr int kLineIndexOrder = 767;

char indexMessage[256]; // shared by every indexed allocation

// Memory the machine can give at all (RAM and swap). A request beyond it is refused here,
// since the system would otherwise grant it lazily and kill the process when it is touched.
std::uint64_t machine_memory() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return UINT64_MAX;
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

bool machine_can_give(std::uint64_t size) {
    static const std::uint64_t total = machine_memory();
    const std::uint64_t live = memAllocated >= memFreed ? memAllocated - memFreed : 0;
    return size <= total && live <= total - size;
}

} // namespace

void* alc_e(std::uint64_t size, const char* label) {
    if (size == 0)
        error(LEVEL_FATAL, kHeapSource, kLineTooSmall, label, " too small to allocate", "");
    void* block = machine_can_give(size) ? std::calloc(1, size) : nullptr;
    if (block == nullptr) {
        MemNet("alc_e error");
        std::printf("Attempting to allocate %6" PRIu64 " bytes\n", size);
        std::fflush(stdout);
        error(LEVEL_FATAL, kHeapSource, kLineFailed, "Failed allocation for ", label, "");
        return nullptr;
    }
    memAllocated += size;
    return block;
}

void* alc_vec_block(std::uint64_t min, std::uint64_t max, std::size_t elemSize, const char* label) {
    if (max < min) {
        std::snprintf(indexMessage, sizeof indexMessage, "Max index(%zd) < min index(%zd): %s",
                      static_cast<std::ptrdiff_t>(max), static_cast<std::ptrdiff_t>(min), label);
        error(LEVEL_FATAL, kHeapSource, kLineIndexOrder, indexMessage, "");
        return nullptr;
    }
    return alc_e((max - min + 1) * elemSize, label);
}

void free_tracked(void* start, std::uint64_t bytes) {
    memFreed += bytes;
    std::free(start);
}

int MemNet(const char* label) {
    const std::int32_t net =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(memAllocated - memFreed));
    if (memAllocated < memFreed)
        error(LEVEL_ERROR, kHeapSource, kLineFreedMore, "Freed more than allocated", "");
    error(LEVEL_WARNING, kHeapSource, kLineReport, "MemNet report - ", label, "");
    std::printf("%s: %d bytes allocated, %d freed, %d net\n", label,
                static_cast<std::int32_t>(static_cast<std::uint32_t>(memAllocated)),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(memFreed)), net);
    std::fflush(stdout);
    return net;
}

void MemList() {
    std::printf("MemList: not tracking allocations.  Recompile heap code.\n");
    std::fflush(stdout);
}
