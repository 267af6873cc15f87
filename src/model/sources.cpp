// Size distributions onto the grid and the per-bin rates and inflows of the linear part of the
// step, over plain arrays (bins 0..n-1).
#include "src/model/sources.h"
#include "quon/constants.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

constexpr double kLn10 = 2.302585092994046;
constexpr double kPiOver6 = 0.5235987755982988;

// Particle volume (cm3/cm3 per unit dN/dlog10Dp) between diameters x0 < x1 in um:
// integral of (pi/6) D^3 dlog10 D with D in cm.
double channel_volume(double x0_um, double x1_um) {
    const double a = x0_um * 1e-4, b = x1_um * 1e-4;
    return kPiOver6 * (b * b * b - a * a * a) / (3.0 * kLn10);
}

double channel_number(double x0_um, double x1_um) {
    return std::log10(x1_um / x0_um);
}

// Channel bounds of a table row, um: geometric means of neighbouring diameters, and at the
// ends the inner half-width mirrored.
void channel_bounds(const DiameterTable& t, std::size_t i, double& lo, double& hi) {
    const std::vector<double>& d = t.diameter_um;
    const std::size_t m = d.size();
    if (m == 1) {
        lo = hi = d[0];
        return;
    }
    lo = i > 0 ? std::sqrt(d[i - 1] * d[i]) : d[0] * std::sqrt(d[0] / d[1]);
    hi = i + 1 < m ? std::sqrt(d[i] * d[i + 1]) : d[m - 1] * std::sqrt(d[m - 1] / d[m - 2]);
}

double schedule_value(const std::vector<double>& time_s, const std::vector<double>& value,
                      double t) {
    const auto it = std::upper_bound(time_s.begin(), time_s.end(), t);
    const std::size_t i =
        it == time_s.begin() ? 0 : static_cast<std::size_t>(it - time_s.begin()) - 1;
    return value[i];
}

} // namespace

double grid_lower_cm(const GridView& grid, int k) {
    return grid.dradius_cm[k] / std::expm1(grid.dlogdp[k]);
}

double grid_upper_cm(const GridView& grid, int k) {
    return grid_lower_cm(grid, k) * std::exp(grid.dlogdp[k]);
}

void add_modes(const GridView& grid, const std::vector<LogNormalMode>& modes, double* number) {
    for (const LogNormalMode& mode : modes) {
        // The initial-distribution stage's literals and order of evaluation.
        const double numConc = mode.number_cm3;
        const double s = std::log(mode.gsd);
        const double rgInv = 1.0 / ((mode.gmd_um * 0.5) * 1e-4);
        const double coef = (1.0 / std::sqrt(6.28318530717958)) / s;
        const double w = (s * 2.0) * s;
        for (int i = 0; i < grid.n; ++i) {
            const double L = std::log(grid.radius_cm[i] * rgInv);
            const double E = std::exp(-((L * L) / w));
            number[i] += (E * ((numConc * grid.dradius_cm[i]) * coef)) / grid.radius_cm[i];
        }
    }
}

double table_number(const DiameterTable& table) {
    double total = 0;
    for (std::size_t i = 0; i < table.diameter_um.size(); ++i) {
        double lo, hi;
        channel_bounds(table, i, lo, hi);
        total += table.value[i] * channel_number(lo, hi);
    }
    return total;
}

double table_volume(const DiameterTable& table) {
    double total = 0;
    for (std::size_t i = 0; i < table.diameter_um.size(); ++i) {
        double lo, hi;
        channel_bounds(table, i, lo, hi);
        total += table.value[i] * channel_volume(lo, hi);
    }
    return total;
}

namespace {

// One channel [lo, hi] um of dN/dlog10Dp y onto the grid (see add_table).
void place_channel(const GridView& grid, double lo, double hi, double y, OffGrid& off,
                   double* number) {
    const int n = grid.n;
    if (n < 1) {
        off.number_below += y * channel_number(lo, hi);
        off.volume_below += y * channel_volume(lo, hi);
        return;
    }
    const double lower = grid_lower_cm(grid, 0) * 2e4;     // um
    const double upper = grid_upper_cm(grid, n - 1) * 2e4; // um
    const double first = grid.diameter_um[0];
    const double last = grid.diameter_um[n - 1];
    // The part of [lo, hi] within [x0, x1], as number and volume; false when empty.
    auto part = [&](double x0, double x1, double& N, double& V) {
        const double a = std::max(lo, x0), b = std::min(hi, x1);
        if (!(a < b)) return false;
        N = y * channel_number(a, b);
        V = y * channel_volume(a, b);
        return true;
    };
    double N, V;
    if (part(0, lower, N, V)) {
        off.number_below += N;
        off.volume_below += V;
    }
    if (part(upper, HUGE_VAL, N, V)) {
        off.number_above += N;
        off.volume_above += V;
    }
    // Outer half bins: the end bin takes the number; the volume moves to its particle volume.
    if (part(lower, first, N, V)) {
        number[0] += N;
        off.volume_shift += N * grid.volume_cm3[0] - V;
    }
    if (part(last, upper, N, V)) {
        number[n - 1] += N;
        off.volume_shift += N * grid.volume_cm3[n - 1] - V;
    }
    // Between two bin diameters: split so that number and volume are both kept.
    for (int k = 0; k + 1 < n; ++k) {
        if (!part(grid.diameter_um[k], grid.diameter_um[k + 1], N, V)) continue;
        const double vk = grid.volume_cm3[k], vk1 = grid.volume_cm3[k + 1];
        double f = (vk1 - V / N) / (vk1 - vk);
        f = std::min(1.0, std::max(0.0, f)); // the mean lies between them but for rounding
        number[k] += f * N;
        number[k + 1] += (1 - f) * N;
    }
}

} // namespace

OffGrid add_table(const GridView& grid, const DiameterTable& table, double scale, double* number) {
    OffGrid off;
    for (std::size_t i = 0; i < table.diameter_um.size(); ++i) {
        double lo, hi;
        channel_bounds(table, i, lo, hi);
        place_channel(grid, lo, hi, table.value[i] * scale, off, number);
    }
    return off;
}

OffGrid add_channels(const GridView& grid, const SizeDistribution& size, double scale,
                     double* number) {
    OffGrid off;
    for (std::size_t i = 0; i < size.dN_dlog10Dp_cm3.size(); ++i)
        place_channel(grid, size.lower_um[i], size.upper_um[i], size.dN_dlog10Dp_cm3[i] * scale,
                      off, number);
    return off;
}

double channels_number(const SizeDistribution& size) {
    double total = 0;
    for (std::size_t i = 0; i < size.dN_dlog10Dp_cm3.size(); ++i)
        total += size.dN_dlog10Dp_cm3[i] * channel_number(size.lower_um[i], size.upper_um[i]);
    return total;
}

double channels_volume(const SizeDistribution& size) {
    double total = 0;
    for (std::size_t i = 0; i < size.dN_dlog10Dp_cm3.size(); ++i)
        total += size.dN_dlog10Dp_cm3[i] * channel_volume(size.lower_um[i], size.upper_um[i]);
    return total;
}

std::vector<double> distribution_on_grid(const GridView& grid, const SizeDistribution& size) {
    std::vector<double> number(static_cast<std::size_t>(grid.n), 0.0);
    if (size.from_channels)
        add_channels(grid, size, 1.0, number.data());
    else if (size.from_table)
        add_table(grid, size.table, 1.0, number.data());
    else
        add_modes(grid, size.modes, number.data());
    return number;
}

std::vector<double> shape_on_grid(const GridView& grid, const SizeDistribution& size) {
    std::vector<double> shape(static_cast<std::size_t>(grid.n), 0.0);
    if (size.from_channels) {
        const double total = channels_number(size);
        if (total > 0) add_channels(grid, size, 1.0 / total, shape.data());
        return shape;
    }
    if (size.from_table) {
        const double total = table_number(size.table);
        if (total > 0) add_table(grid, size.table, 1.0 / total, shape.data());
        return shape;
    }
    double weight = 0;
    for (const LogNormalMode& m : size.modes) weight += m.number_cm3;
    std::vector<LogNormalMode> modes = size.modes;
    for (LogNormalMode& m : modes)
        m.number_cm3 = weight > 0 ? m.number_cm3 / weight : 1.0 / static_cast<double>(modes.size());
    add_modes(grid, modes, shape.data());
    return shape;
}

double interpolate_log(const DiameterTable& table, double diameter_um) {
    const std::vector<double>& d = table.diameter_um;
    const std::vector<double>& v = table.value;
    if (d.empty()) return 0;
    if (diameter_um <= d.front()) return v.front();
    if (diameter_um >= d.back()) return v.back();
    const std::size_t hi =
        static_cast<std::size_t>(std::upper_bound(d.begin(), d.end(), diameter_um) - d.begin());
    const std::size_t lo = hi - 1;
    const double w = std::log(diameter_um / d[lo]) / std::log(d[hi] / d[lo]);
    return v[lo] + w * (v[hi] - v[lo]);
}

TimeCurve time_curve(const TimeSeries& series) {
    return {series.time_s, series.value, series.interpolation == Interpolation::linear};
}

Piece piece_at(const std::vector<double>& time_s, bool linear, double t, double inside) {
    Piece p;
    const std::size_t m = time_s.size();
    if (m == 0) return p;
    const std::size_t above = static_cast<std::size_t>(
        std::upper_bound(time_s.begin(), time_s.end(), inside) - time_s.begin());
    if (above == 0 || above == m) {
        p.lo = p.hi = above == 0 ? 0 : m - 1; // the end value holds beyond the ends
        return p;
    }
    p.lo = above - 1;
    p.hi = linear ? above : above - 1;
    if (linear) p.weight = (t - time_s[p.lo]) / (time_s[p.hi] - time_s[p.lo]);
    return p;
}

double curve_at(const TimeCurve& curve, double t, double inside) {
    const Piece p = piece_at(curve.time_s, curve.linear, t, inside);
    const double lo = curve.value[p.lo];
    return p.hi == p.lo ? lo : lo + p.weight * (curve.value[p.hi] - lo);
}

OutdoorCurve outdoor_curve_build(const GridView& grid, const Outdoor& outdoor) {
    OutdoorCurve c;
    if (!outdoor.present) return c;
    const OutdoorOverTime& over = outdoor.over_time;
    if (over.given()) {
        c.time_s = over.time_s;
        c.linear = over.interpolation == Interpolation::linear;
        const std::vector<double> shape =
            over.sizes.empty() ? shape_on_grid(grid, outdoor.size) : std::vector<double>();
        for (std::size_t i = 0; i < over.time_s.size(); ++i) {
            if (over.sizes.empty()) {
                std::vector<double> n = shape;
                for (double& x : n) x *= over.total_cm3[i];
                c.number.push_back(std::move(n));
            } else {
                c.number.push_back(distribution_on_grid(grid, over.sizes[i]));
            }
        }
    } else {
        c.constant = distribution_on_grid(grid, outdoor.size);
    }
    if (outdoor.penetration_over_time.given())
        c.penetration = time_curve(outdoor.penetration_over_time);
    return c;
}

void outdoor_number_at(const OutdoorCurve& c, double t, double inside, double* out) {
    if (c.time_s.empty()) {
        std::copy(c.constant.begin(), c.constant.end(), out);
        return;
    }
    const Piece p = piece_at(c.time_s, c.linear, t, inside);
    const std::vector<double>& lo = c.number[p.lo];
    const std::vector<double>& hi = c.number[p.hi];
    for (std::size_t k = 0; k < lo.size(); ++k)
        out[k] = p.hi == p.lo ? lo[k] : lo[k] + p.weight * (hi[k] - lo[k]);
}

LinearModel linear_model_build(const GridView& grid, const ZoneInputs& zone, const Outdoor& outdoor,
                               const ComputedDeposition& computed) {
    LinearModel lm;
    const int n = grid.n;
    const std::size_t count = static_cast<std::size_t>(n > 0 ? n : 0);
    lm.n = n;
    lm.volume_cm3.assign(grid.volume_cm3, grid.volume_cm3 + count);

    // Deposition.
    const MeasuredDeposition& md = zone.measured_deposition;
    lm.deposition_per_s.assign(count, 0.0);
    for (std::size_t k = 0; k < count; ++k) {
        if (md.kind == MeasuredDeposition::Kind::rate)
            lm.deposition_per_s[k] = md.rate_per_h / constants::s_per_h;
        else if (md.kind == MeasuredDeposition::Kind::table)
            lm.deposition_per_s[k] =
                interpolate_log(md.table, grid.diameter_um[k]) / constants::s_per_h;
        else if (computed.rate_per_s)
            lm.deposition_per_s[k] = computed.rate_per_s[k] * md.multiplier;
    }
    lm.surfaces = md.kind == MeasuredDeposition::Kind::computed && computed.rate_per_s &&
                  computed.surface_share != nullptr && !computed.surface_share[0].empty();
    if (lm.surfaces) {
        lm.floor_share = computed.surface_share[0];
        lm.wall_share = computed.surface_share[1];
        lm.ceiling_share = computed.surface_share[2];
    }

    // Air change.
    lm.air_changes_per_s = zone.air_changes_per_s;
    lm.ventilation_time_s = zone.ventilation_per_h.time_s;
    for (double v : zone.ventilation_per_h.value)
        lm.ventilation_per_s.push_back(v / constants::s_per_h);

    // Outdoor air.
    lm.outdoor_number.assign(count, 0.0);
    if (outdoor.present && (outdoor.over_time.given() || outdoor.penetration_over_time.given())) {
        lm.varying = true;
        lm.outdoor_curve = outdoor_curve_build(grid, outdoor);
        lm.penetration.resize(count);
        for (std::size_t k = 0; k < count; ++k)
            lm.penetration[k] =
                outdoor.penetration_from_table
                    ? interpolate_log(outdoor.penetration_table, grid.diameter_um[k])
                    : outdoor.penetration;
    } else if (outdoor.present) {
        lm.outdoor_number = distribution_on_grid(grid, outdoor.size);
        for (std::size_t k = 0; k < count; ++k)
            lm.outdoor_number[k] *=
                outdoor.penetration_from_table
                    ? interpolate_log(outdoor.penetration_table, grid.diameter_um[k])
                    : outdoor.penetration;
    }

    // Sources: particles per second into the zone, per cm3 of its air.
    const double air_cm3 = zone.volume_m3 * 1e6;
    for (const Source& s : zone.sources) {
        LinearModel::SourceTerm term;
        term.name = s.name;
        term.number_per_s = shape_on_grid(grid, s.size);
        if (s.rate_over_time.given()) {
            // Per particle a second; the curve gives the rate, and the source is on throughout.
            for (double& x : term.number_per_s) x *= 1.0 / air_cm3;
            term.rate = time_curve(s.rate_over_time);
            term.duration_s = HUGE_VAL;
            lm.varying = true;
            lm.sources.push_back(std::move(term));
            continue;
        }
        for (double& x : term.number_per_s) x *= s.number_rate_per_s / air_cm3;
        term.start_s = s.start_s;
        term.duration_s = s.duration_s;
        term.repeat_every_s = s.repeat_every_s;
        term.repeat_count = s.repeat_count;
        lm.sources.push_back(std::move(term));
    }

    // Filters: flow in m3/s times the efficiency, over the zone volume.
    for (const Filter& f : zone.filters) {
        LinearModel::FilterTerm term;
        term.name = f.name;
        term.rate_per_s.assign(count, 0.0);
        for (std::size_t k = 0; k < count; ++k) {
            const double eff = f.efficiency_from_table
                                   ? interpolate_log(f.efficiency_table, grid.diameter_um[k])
                                   : f.efficiency;
            term.rate_per_s[k] = f.flow_m3_h / constants::s_per_h * eff / zone.volume_m3;
        }
        term.on_time_s = f.on.time_s;
        term.on_value = f.on.value;
        lm.filters.push_back(std::move(term));
    }

    // Edges.
    for (const LinearModel::SourceTerm& s : lm.sources) {
        lm.edges_s.insert(lm.edges_s.end(), s.rate.time_s.begin(), s.rate.time_s.end());
        if (s.rate.given() || !(s.duration_s > 0)) continue;
        for (int r = 0; r < s.repeat_count; ++r) {
            const double on = s.start_s + r * s.repeat_every_s;
            lm.edges_s.push_back(on);
            lm.edges_s.push_back(on + s.duration_s);
        }
    }
    lm.edges_s.insert(lm.edges_s.end(), lm.ventilation_time_s.begin(), lm.ventilation_time_s.end());
    for (const LinearModel::FilterTerm& f : lm.filters)
        lm.edges_s.insert(lm.edges_s.end(), f.on_time_s.begin(), f.on_time_s.end());
    const OutdoorCurve& oc = lm.outdoor_curve;
    lm.edges_s.insert(lm.edges_s.end(), oc.time_s.begin(), oc.time_s.end());
    lm.edges_s.insert(lm.edges_s.end(), oc.penetration.time_s.begin(), oc.penetration.time_s.end());
    lm.edges_s.erase(
        std::remove_if(lm.edges_s.begin(), lm.edges_s.end(), [](double t) { return !(t > 0); }),
        lm.edges_s.end());
    std::sort(lm.edges_s.begin(), lm.edges_s.end());
    lm.edges_s.erase(std::unique(lm.edges_s.begin(), lm.edges_s.end()), lm.edges_s.end());
    return lm;
}

std::size_t segment_of(const LinearModel& model, double t) {
    return static_cast<std::size_t>(
        std::upper_bound(model.edges_s.begin(), model.edges_s.end(), t) - model.edges_s.begin());
}

double source_factor(const LinearModel::SourceTerm& source, double t, double inside) {
    return source.rate.given() ? curve_at(source.rate, t, inside) : 1.0;
}

void inflows_at(const LinearModel& model, const Rates& r, double t, double inside, double* emitted,
                double* infiltrated) {
    const std::size_t count = static_cast<std::size_t>(model.n > 0 ? model.n : 0);
    std::fill(emitted, emitted + count, 0.0);
    for (std::size_t j = 0; j < model.sources.size(); ++j) {
        if (!r.source_on[j]) continue;
        const LinearModel::SourceTerm& s = model.sources[j];
        const double f = source_factor(s, t, inside);
        for (std::size_t k = 0; k < count; ++k) emitted[k] += f * s.number_per_s[k];
    }
    if (!model.outdoor_curve.given()) {
        for (std::size_t k = 0; k < count; ++k)
            infiltrated[k] = r.air_per_s * model.outdoor_number[k];
        return;
    }
    outdoor_number_at(model.outdoor_curve, t, inside, infiltrated);
    const TimeCurve& p = model.outdoor_curve.penetration;
    const double every = p.given() ? curve_at(p, t, inside) : 0.0;
    for (std::size_t k = 0; k < count; ++k)
        infiltrated[k] *= r.air_per_s * (p.given() ? every : model.penetration[k]);
}

Rates rates_at(const LinearModel& model, double t) {
    Rates r;
    const std::size_t count = static_cast<std::size_t>(model.n > 0 ? model.n : 0);
    r.air_per_s = model.ventilation_time_s.empty()
                      ? model.air_changes_per_s
                      : schedule_value(model.ventilation_time_s, model.ventilation_per_s, t);
    r.filter_per_s.assign(count, 0.0);
    for (const LinearModel::FilterTerm& f : model.filters) {
        const double on = f.on_time_s.empty() ? 1.0 : schedule_value(f.on_time_s, f.on_value, t);
        if (on == 0) continue;
        for (std::size_t k = 0; k < count; ++k) r.filter_per_s[k] += on * f.rate_per_s[k];
    }
    r.total_per_s.resize(count);
    for (std::size_t k = 0; k < count; ++k)
        r.total_per_s[k] = r.air_per_s + model.deposition_per_s[k] + r.filter_per_s[k];

    r.emitted_number.assign(count, 0.0);
    r.source_on.assign(model.sources.size(), 0);
    for (std::size_t j = 0; j < model.sources.size(); ++j) {
        const LinearModel::SourceTerm& s = model.sources[j];
        for (int q = 0; q < s.repeat_count && !r.source_on[j]; ++q) {
            const double on = s.start_s + q * s.repeat_every_s;
            r.source_on[j] = on <= t && t < on + s.duration_s;
        }
        if (!r.source_on[j]) continue;
        for (std::size_t k = 0; k < count; ++k) r.emitted_number[k] += s.number_per_s[k];
    }
    r.infiltrated_number.resize(count);
    for (std::size_t k = 0; k < count; ++k)
        r.infiltrated_number[k] = r.air_per_s * model.outdoor_number[k];
    return r;
}

} // namespace quon
