// Volume-splitting tables of the semi-implicit, volume-conserving sectional scheme of
// Jacobson, Turco, Jensen and Toon (1994): the volume of every colliding pair is split between
// the two grid bins that bracket it, preserving both volume and number; a volume at or above
// the last bin goes to the last bin.
#include "src/stages.h"

#include "src/diagnostics.h"
#include "src/messages.h"

namespace quon {

namespace {

// Appends partner j with fraction phi to the list of source i and target k. A list never holds
// more than N entries: an overflow is reported before anything is written past position N.
void append(Context& context, Grid& g, int n, int i, int k, int j, double phi) {
    const int count = g.partner_count[i][k] + 1;
    g.partner_count[i][k] = count;
    if (count > n) {
        log_message(context, 0, 1, "_jbins[%3d][%3d] (%3d) > _iRad (%3d)", i, k, count, n);
        report(context, 4, library_source, line_list_overflow, "_jbins > _iRad", "");
    }
    g.partners[i][k][count] = j;
    g.gain_fraction[i][count][k] = phi;
}

} // namespace

void volume_fractions(Context& context, const Inputs& in, Grid& g) {
    const int n = in.bin_count;
    const bool logged = (context.detail_bits & detail_splitting) != 0;

    if (logged) {
        log_message(context, 0, 1, "\n===== COAGULATION BIN DATA =====");
        for (int i = 1; i <= n; ++i) log_message(context, 0, 1, "%4d ", i);
        log_message(context, 0, 1, "%s", "");
    }

    for (int i = 1; i <= n; ++i)
        for (int k = 1; k <= n; ++k) {
            g.partner_count[i][k] = 0;
            g.loss_fraction[i][k] = 0;
            for (int p = 1; p <= n; ++p) {
                g.partners[i][k][p] = 0;
                g.gain_fraction[i][k][p] = 0;
            }
        }

    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            const double V = g.volume_cm3[j] + g.volume_cm3[i];
            if (V >= g.volume_cm3[n]) {
                g.loss_fraction[i][j] = (i == n) ? 0 : 1;
                if (j < n) append(context, g, n, i, n, j, 1.0);
                continue;
            }
            for (int k = 1; k <= n - 1; ++k) {
                const double vk = g.volume_cm3[k];
                const double vk1 = g.volume_cm3[k + 1];
                if (!(vk <= V && V < vk1)) continue;
                const double f = ((vk1 - V) / (vk1 - vk)) * vk / V;
                if (i < k) g.loss_fraction[i][j] = 1;
                if (i == k) g.loss_fraction[i][j] = 1 - f;
                if (j < k) append(context, g, n, i, k, j, f);
                append(context, g, n, i, k + 1, j, 1 - f);
            }
        }
    }

    if (!logged || n < 1) return;
    for (int k = 1; k <= n; ++k) {
        log_message(context, 0, 1, "k = %2d", k);
        for (int i = 1; i <= n; ++i) {
            for (int p = 1; p <= n; ++p)
                log_message(context, 0, 1, "%.3g ", g.gain_fraction[i][p][k]);
            log_message(context, 0, 1, "%s", "");
        }
        log_message(context, 0, 1, "%s", "");
    }
}

} // namespace quon
