// Diagnostics of one run: where its run log and reports go, the allocation ledger behind the
// balance line, the detail bits and the ERROR count. One Context per run; it outlives the run.
#pragma once

#include "quon/constants.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// Text sinks a front end installs; an empty sink drops its text.
struct Sinks {
    // What the legacy client writes to standard output: run-log lines (log mode bit 1), the
    // balance line, the allocation-failure report.
    std::function<void(std::string_view)> out;
    // Diagnostics as text: "LEVEL  (file SOURCE, line N)\n BODY\n" and "ERROR: TEXT\n".
    std::function<void(std::string_view)> err;
    // The run log's file copy (log mode bit 2).
    std::function<void(std::string_view)> log_file;
    // The allocation ledger's report (the "MemNet report" WARNING and the "Final: ... net"
    // line): when set it takes both in place of err and out (the Python module drops them);
    // unset, they go to err and out, as the legacy client writes them.
    std::function<void(std::string_view)> ledger;
};

// One diagnostic as a record; source is the reporting source ("" for a plain ERROR line).
struct Diagnostic {
    Level level;
    std::string source;
    int line;
    std::string text;
};

// Bytes handed out and bytes released by the run's tracked arrays; both only grow.
struct Ledger {
    std::uint64_t allocated = 0;
    std::uint64_t freed = 0;
};

struct Context {
    Sinks sinks;
    int log_mode = 0;    // 1 the out sink, 2 the log_file sink, 3 both, 0 no run log
    int detail_bits = 0; // DetailBit; a run sets them from its inputs
    int error_count = 0; // ERROR reports so far
    Ledger ledger;
    std::vector<Diagnostic> diagnostics; // every report, in order
    // Plausibility findings of the legacy loader that no sink prints (quonClient's output has no
    // room for them): the project line and the text.
    struct Finding {
        int project_line = 0;
        std::string text;
    };
    std::vector<Finding> findings;
};

// An "ERROR: text" line on the err sink that never stops the run (limits of file names).
void report_error_line(Context& context, const std::string& text);

} // namespace quon
