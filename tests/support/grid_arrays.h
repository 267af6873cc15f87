// A grid's per-bin arrays owned by a test, with the same arithmetic as the model's bin stage:
// n bins geometric in particle volume from first_radius_cm at volume_ratio.
#pragma once

#include "src/model/sources.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace quontest {

struct GridArrays {
    std::vector<double> radius_cm, diameter_um, volume_cm3, dradius_cm, dlogdp;
    quon::GridView view() const;
};

inline quon::GridView GridArrays::view() const {
    quon::GridView g;
    g.n = static_cast<int>(radius_cm.size());
    g.radius_cm = radius_cm.data();
    g.diameter_um = diameter_um.data();
    g.volume_cm3 = volume_cm3.data();
    g.dradius_cm = dradius_cm.data();
    g.dlogdp = dlogdp.data();
    return g;
}

inline GridArrays make_grid(int n, double first_radius_cm, double volume_ratio) {
    GridArrays g;
    const std::size_t count = static_cast<std::size_t>(n > 0 ? n : 0);
    g.radius_cm.resize(count);
    g.diameter_um.resize(count);
    g.volume_cm3.resize(count);
    g.dradius_cm.resize(count);
    g.dlogdp.resize(count);
    // The bin stage's literals and order of evaluation, so both grids agree bit for bit.
    const double a = std::pow(2.0 / (volume_ratio + 1.0), 0.3333333333333333);
    const double b = std::pow(volume_ratio, 0.3333333333333333) * a;
    for (int i = 1; i <= n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i - 1);
        const double r = std::pow(volume_ratio, (i - 1.0) / 3.0) * first_radius_cm;
        g.radius_cm[k] = r;
        g.diameter_um[k] = r * 20000.0;
        const double lo = r * a;
        const double hi = r * b;
        g.dradius_cm[k] = hi - lo;
        g.volume_cm3[k] = r * 4.188790204786387 * r * r;
        g.dlogdp[k] = std::log(hi / lo);
    }
    return g;
}

} // namespace quontest
