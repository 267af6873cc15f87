// Volume-splitting tables of the semi-implicit, volume-conserving sectional scheme of
// Jacobson, Turco, Jensen and Toon (1994): the volume of every colliding pair is split between
// the two grid bins that bracket it, preserving both volume and number; a volume at or above
// the last bin goes to the last bin.
#include "src/model/stages.h"

#include "src/model/diagnostics.h"
#include "src/model/messages.h"
#include "src/model/split_table.h"

namespace quon {

namespace {

void log_line(const char* text, void* context) {
    log_message(*static_cast<Context*>(context), Level::plain, true, "%s", text);
}

} // namespace

// The lists and the loss shares live in the compact table grid.split; the legacy arrays
// partner_count, loss_fraction and the N x N x N ones, when allocated, are never touched, so
// their pages never become resident.
void volume_fractions(Context& context, const Inputs& in, Grid& g) {
    const int n = in.bin_count;
    const bool logged = (context.detail_bits & detail_splitting) != 0;

    if (logged) split_table_log_head(n, log_line, &context);
    if (n < 1) {
        g.split = SplitTable{};
        return;
    }
    if (!split_table_build(&g.volume_cm3[1], n, g.split)) {
        log_message(context, Level::plain, true, "_jbins[%3d][%3d] (%3d) > _iRad (%3d)",
                    g.split.overflow_source, g.split.overflow_target, g.split.overflow_count, n);
        report(context, level_fatal, library_source, line_list_overflow, "_jbins > _iRad", "");
    }
    if (logged) split_table_log_lists(g.split, log_line, &context);
}

} // namespace quon
