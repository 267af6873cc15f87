// Volume-splitting tables of the semi-implicit, volume-conserving sectional scheme of
// Jacobson, Turco, Jensen and Toon (1994): the volume of every colliding pair is split between
// the two grid bins that bracket it, preserving both volume and number; a volume at or above
// the last bin goes to the last bin.
#include "src/quonLibrary.h"

#include "quonCommon/error.h"
#include "src/log.h"
#include "src/messages.h"
#include "src/model.h"

namespace {

// Appends partner j with fraction phi to the list of source i and target k. A list never holds
// more than N entries: an overflow is reported before anything is written past position N.
bool append(int i, int k, int j, double phi) {
    ModelState& m = model;
    const int count = m._jbins[i][k] + 1;
    m._jbins[i][k] = count;
    if (count > m._iRad) {
        log_message(0, 1, "_jbins[%3d][%3d] (%3d) > _iRad (%3d)", i, k, count, m._iRad);
        error(4, kLibrarySource, kLineListOverflow, "_jbins > _iRad", "");
        return false;
    }
    m._jbinik[i][k][count] = j;
    m._fink[i][count][k] = phi;
    return true;
}

} // namespace

void volume_fractions() {
    ModelState& m = model;
    const int n = m._iRad;
    const bool logged = (m._printFlags & 4) != 0;

    if (logged) {
        log_message(0, 1, "\n===== COAGULATION BIN DATA =====");
        for (int i = 1; i <= n; ++i) log_message(0, 1, "%4d ", i);
        log_message(0, 1, "%s", "");
    }

    for (int i = 1; i <= n; ++i)
        for (int k = 1; k <= n; ++k) {
            m._jbins[i][k] = 0;
            m._floss[i][k] = 0;
            for (int p = 1; p <= n; ++p) {
                m._jbinik[i][k][p] = 0;
                m._fink[i][k][p] = 0;
            }
        }

    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            const double V = m._volume[j] + m._volume[i];
            if (V >= m._volume[n]) {
                m._floss[i][j] = (i == n) ? 0 : 1;
                if (j < n && !append(i, n, j, 1.0)) return;
                continue;
            }
            for (int k = 1; k <= n - 1; ++k) {
                const double vk = m._volume[k];
                const double vk1 = m._volume[k + 1];
                if (!(vk <= V && V < vk1)) continue;
                const double f = ((vk1 - V) / (vk1 - vk)) * vk / V;
                if (i < k) m._floss[i][j] = 1;
                if (i == k) m._floss[i][j] = 1 - f;
                if (j < k && !append(i, k, j, f)) return;
                if (!append(i, k + 1, j, 1 - f)) return;
            }
        }
    }

    if (!logged || n < 1) return;
    for (int k = 1; k <= n; ++k) {
        log_message(0, 1, "k = %2d", k);
        for (int i = 1; i <= n; ++i) {
            for (int p = 1; p <= n; ++p) log_message(0, 1, "%.3g ", m._fink[i][p][k]);
            log_message(0, 1, "%s", "");
        }
        log_message(0, 1, "%s", "");
    }
}
