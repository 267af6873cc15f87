#include "src/array.h"

#include "src/big_block.h"
#include "src/diagnostics.h"
#include "src/messages.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sys/sysinfo.h>
#include <utility>

namespace quon {

namespace {

// Memory the machine can give at all (RAM and swap). A request beyond it is refused here,
// since the system would otherwise grant it lazily and kill the process when it is touched.
std::uint64_t machine_memory() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return UINT64_MAX;
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

bool machine_can_give(const Ledger& ledger, std::uint64_t size) {
    static const std::uint64_t total = machine_memory();
    const std::uint64_t live =
        ledger.allocated >= ledger.freed ? ledger.allocated - ledger.freed : 0;
    return size <= total && live <= total - size;
}

// The low 32 bits as a signed number, as the balance prints every count.
std::int32_t low32(std::uint64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

} // namespace

void* allocate_block(Context& context, std::uint64_t size, const char* label) {
    if (size == 0)
        report(context, level_fatal, heap_source, line_too_small, label, " too small to allocate",
               "");
    void* block = machine_can_give(context.ledger, size) ? take_block(size) : nullptr;
    if (block == nullptr) {
        report_balance(context, "alc_e error");
        char text[64];
        std::snprintf(text, sizeof text, "Attempting to allocate %6" PRIu64 " bytes\n", size);
        write_out(context, text);
        report(context, level_fatal, heap_source, line_allocation_failed, "Failed allocation for ",
               label, "");
        return nullptr;
    }
    context.ledger.allocated += size;
    return block;
}

void* allocate_indexed(Context& context, std::uint64_t min, std::uint64_t max,
                       std::size_t element_size, const char* label) {
    if (max < min) {
        char text[256];
        std::snprintf(text, sizeof text, "Max index(%zd) < min index(%zd): %s",
                      static_cast<std::ptrdiff_t>(max), static_cast<std::ptrdiff_t>(min), label);
        report(context, level_fatal, heap_source, line_index_order, text, "");
        return nullptr;
    }
    return allocate_block(context, (max - min + 1) * element_size, label);
}

void release_block(Ledger& ledger, void* block, std::uint64_t bytes) {
    ledger.freed += bytes;
    give_block(block, bytes);
}

namespace {

// While it lives, err and out are the ledger's own sink, where the front end gives one.
class LedgerSinks {
  public:
    explicit LedgerSinks(Context& context) : c_(context) {
        if (!c_.sinks.ledger) return;
        err_ = std::exchange(c_.sinks.err, c_.sinks.ledger);
        out_ = std::exchange(c_.sinks.out, c_.sinks.ledger);
    }
    ~LedgerSinks() {
        if (!c_.sinks.ledger) return;
        c_.sinks.err = std::move(err_);
        c_.sinks.out = std::move(out_);
    }
    LedgerSinks(const LedgerSinks&) = delete;
    LedgerSinks& operator=(const LedgerSinks&) = delete;

  private:
    Context& c_;
    std::function<void(std::string_view)> err_, out_;
};

} // namespace

int report_balance(Context& context, const char* label) {
    const LedgerSinks sinks(context);
    const Ledger& ledger = context.ledger;
    const std::int32_t net = low32(ledger.allocated - ledger.freed);
    if (ledger.allocated < ledger.freed)
        report(context, level_error, heap_source, line_freed_more, "Freed more than allocated", "");
    report(context, level_warning, heap_source, line_balance_report, "MemNet report - ", label, "");
    char text[160];
    std::snprintf(text, sizeof text, "%s: %d bytes allocated, %d freed, %d net\n", label,
                  low32(ledger.allocated), low32(ledger.freed), net);
    write_out(context, text);
    return net;
}

void list_allocations(Context& context) {
    write_out(context, "MemList: not tracking allocations.  Recompile heap code.\n");
}

} // namespace quon
