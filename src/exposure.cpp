// Exposure metrics from every step of a traced run: the peak, the time-weighted average, the
// highest rolling average and the integral of every zone's, the building's and each occupant's
// concentrations, and each occupant's inhaled and deposited dose by Hinds's fit to ICRP 66.
#include "quon/exposure.h"
#include "quon/constants.h"

#include "quon/error.h"
#include "quon/measurements.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quon {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUm3PerCm3 = 1e12;
constexpr double kCm3PerM3 = 1e6;
constexpr double kAerodynamicFromUm = 0.5; // the fit takes aerodynamic diameters from here on
constexpr double kFitLowestUm = 0.001;
constexpr double kFitHighestUm = 100.0;

// The linear functionals of a zone's volume concentration per bin that the meter follows: the
// exposure quantities, then what a breath carries of surface and what deposits by region.
constexpr std::size_t kQ = exposure_quantity_count;
constexpr std::size_t kSurface = kQ;       // um2/cm3
constexpr std::size_t kDeposited = kQ + 1; // + 3 region + {number, surface, mass}
constexpr std::size_t kF = kDeposited + 3 * region_count;
constexpr std::size_t q_index(ExposureQuantity q) {
    return static_cast<std::size_t>(q);
}

double square(double x) {
    return x * x;
}

// What one zone (or the outdoor air, or the building) did over one step, functional by
// functional: its known points (the step's start, the changes of the rates inside it, its end)
// and its exact integrals over the step.
struct Curve {
    std::vector<double> t;             // s, t.front() the step's start, t.back() its end
    std::vector<double> v;             // t.size() x kF
    std::array<double, kF> integral{}; // over the step, the functional's unit x s

    double at(std::size_t i, std::size_t f) const { return v[i * kF + f]; }

    // Linear between the known points.
    double value(std::size_t f, double time) const {
        if (time <= t.front()) return at(0, f);
        for (std::size_t i = 1; i < t.size(); ++i)
            if (time <= t[i]) {
                const double w = (time - t[i - 1]) / (t[i] - t[i - 1]);
                return at(i - 1, f) + (at(i, f) - at(i - 1, f)) * w;
            }
        return at(t.size() - 1, f);
    }

    // The integral of the piecewise-linear curve over [a, b].
    double linear(std::size_t f, double a, double b) const {
        double sum = 0;
        for (std::size_t i = 1; i < t.size(); ++i) {
            const double lo = std::max(a, t[i - 1]), hi = std::min(b, t[i]);
            if (!(hi > lo)) continue;
            sum += (value(f, lo) + value(f, hi)) * 0.5 * (hi - lo);
        }
        return sum;
    }

    // The step's exact integral over [a, b]: all of it for the whole step; for a part, the
    // share the piecewise-linear curve through the known points gives that part.
    double part(std::size_t f, double a, double b) const {
        const double t0 = t.front(), t1 = t.back();
        if (a <= t0 && b >= t1) return integral[f];
        if (!(b > a)) return 0;
        const double whole = linear(f, t0, t1);
        if (whole > 0) return integral[f] * (linear(f, a, b) / whole);
        return integral[f] * ((b - a) / (t1 - t0));
    }
};

// The metrics of one series as it goes.
struct Tracker {
    bool seen = false;
    double peak = 0, peak_time_s = 0;
    double integral = 0;     // quantity x s over the run
    double twa_integral = 0; // over the first averaging period
    // The last whole steps' integrals of the rolling window and their running sum. The terms
    // are never negative, so the sum's rounding stays below steps x eps of the largest window.
    std::vector<double> ring;
    std::size_t next = 0, filled = 0;
    double running = 0;
    double roll_max = kNaN, roll_start_s = kNaN;

    void candidate(double value, double time) {
        if (!seen || value > peak) {
            peak = value;
            peak_time_s = time;
            seen = true;
        }
    }
};

struct OccupantPlan {
    std::vector<Occupant::Stay> where;
    std::vector<double> rate_from_s; // breathing rate over time, m3/h
    std::vector<double> rate_m3_h;
};

} // namespace

double breathing_rate_m3_h(Activity level) {
    switch (level) {
    case Activity::sleeping:
        return 0.45;
    case Activity::sitting:
        return 0.54;
    case Activity::light_exercise:
        return 1.5;
    case Activity::heavy_exercise:
        return 3.0;
    }
    return kNaN;
}

const char* activity_name(Activity level) {
    switch (level) {
    case Activity::sleeping:
        return "sleeping";
    case Activity::sitting:
        return "sitting";
    case Activity::light_exercise:
        return "light_exercise";
    case Activity::heavy_exercise:
        return "heavy_exercise";
    }
    return "";
}

RespiratoryDeposition respiratory_deposition(double d_um) {
    const double d = std::min(std::max(d_um, kFitLowestUm), kFitHighestUm);
    const double ln = std::log(d);
    RespiratoryDeposition r;
    r.inhalable = 1 - 0.5 * (1 - 1 / (1 + 0.00076 * std::pow(d, 2.8)));
    r.head_airways = r.inhalable * (1 / (1 + std::exp(6.84 + 1.183 * ln)) +
                                    1 / (1 + std::exp(0.924 - 1.885 * ln)));
    r.tracheobronchial = (0.00352 / d) * (std::exp(-0.234 * square(ln + 3.40)) +
                                          63.9 * std::exp(-0.819 * square(ln - 1.61)));
    r.alveolar = (0.0155 / d) * (std::exp(-0.416 * square(ln + 2.84)) +
                                 19.11 * std::exp(-0.482 * square(ln - 1.362)));
    r.total = std::min(r.head_airways + r.tracheobronchial + r.alveolar, r.inhalable);
    return r;
}

double deposition_diameter_um(double d_um, double density_g_cm3, double mean_free_path_um) {
    // Without a density the particles have no inertia to give an aerodynamic diameter by.
    if (d_um < kAerodynamicFromUm || !(density_g_cm3 > 0)) return d_um;
    measure::SlipCorrection slip;
    slip.mean_free_path_um = mean_free_path_um;
    return measure::aerodynamic_from_geometric(d_um, density_g_cm3, 1.0, slip);
}

std::vector<std::array<double, region_count>> deposition_on_grid(const SizeGrid& grid,
                                                                 double mean_free_path_um) {
    std::vector<std::array<double, region_count>> out;
    for (const double d : grid.diameter_um) {
        const RespiratoryDeposition r = respiratory_deposition(
            deposition_diameter_um(d, grid.density_g_cm3, mean_free_path_um));
        const double sum = r.head_airways + r.tracheobronchial + r.alveolar;
        const double scale = sum > 0 ? r.total / sum : 0;
        out.push_back(
            {r.head_airways * scale, r.tracheobronchial * scale, r.alveolar * scale, r.total});
    }
    return out;
}

double rolling_window_s(const ExposureSettings& e) {
    constexpr double kShortTermS = 900; // the short-term exposure limit's 15 minutes
    return e.rolling_window_s != 0 ? e.rolling_window_s : kShortTermS;
}

bool exposure_wanted(const Inputs& in) {
    return in.exposure.given || !in.occupants.empty() || in.format >= 2;
}

std::string place_name(const Inputs& in, int place) {
    if (place == outdoors) return "outdoors";
    if (place == away) return "away";
    if (place < 0 || place >= static_cast<int>(in.zones.size())) return "";
    const std::string& name = in.zones[static_cast<std::size_t>(place)].name;
    return name.empty() ? "indoors" : name;
}

void check_exposure_inputs(const Inputs& in, int planned_steps) {
    const auto refuse = [](const std::string& text) {
        throw Error(ErrorKind::refused, text, "", 0, "exposure");
    };
    const auto number = [](double x) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", x);
        return std::string(text);
    };
    const ExposureSettings& e = in.exposure;
    if (!std::isfinite(e.average_over_s) || e.average_over_s < 0)
        refuse("exposure.average_over_s = " + number(e.average_over_s) +
               " is not allowed; it must be 0 (the run) or above");
    const double run_s = planned_steps * in.step_s;
    if (e.rolling_window_s != 0 &&
        (!std::isfinite(e.rolling_window_s) || e.rolling_window_s < in.step_s * (1 - 1e-9) ||
         e.rolling_window_s > run_s * (1 + 1e-12)))
        refuse("exposure.rolling_window_s = " + number(e.rolling_window_s) +
               " is not allowed; it must be at least the step (" + number(in.step_s) +
               " s) and at most the run (" + number(run_s) + " s)");
    const int zones = static_cast<int>(in.zones.size());
    for (std::size_t i = 0; i < in.occupants.size(); ++i) {
        const Occupant& o = in.occupants[i];
        const std::string who = "occupant " + (o.name.empty() ? std::to_string(i + 1) : o.name);
        if (o.name.empty()) refuse(who + ": name is empty; every occupant needs one");
        for (std::size_t j = 0; j < i; ++j)
            if (in.occupants[j].name == o.name)
                refuse(who + ": name is the name of an occupant before it; names must differ");
        const auto times = [&](const char* field, const auto& list) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                const double t = list[j].from_s;
                if (!std::isfinite(t) || (j == 0 && t != 0) || (j > 0 && !(t > list[j - 1].from_s)))
                    refuse(who + ": " + field + " entry " + std::to_string(j + 1) + " at " +
                           number(t) +
                           " s is not allowed; the first is at 0 s and each after the one before");
            }
        };
        times("schedule", o.schedule);
        times("activity", o.activity);
        for (const Occupant::Stay& s : o.schedule)
            if (!(s.place == outdoors || s.place == away || (s.place >= 0 && s.place < zones)))
                refuse(who + ": schedule at " + number(s.from_s) + " s names place " +
                       std::to_string(s.place) + ", which is no zone, outdoors or away");
        for (const Occupant::Effort& a : o.activity)
            if (!std::isfinite(breathing_rate_m3_h(a.level)))
                refuse(who + ": activity at " + number(a.from_s) +
                       " s is no level; use sleeping, sitting, light_exercise or heavy_exercise");
        if (o.activity.empty() && (!std::isfinite(o.breathing_m3_h) || o.breathing_m3_h < 0))
            refuse(who + ": breathing_m3_h = " + number(o.breathing_m3_h) +
                   " is not allowed; it must be 0 or above");
    }
}

struct ExposureMeter::Impl {
    const Inputs& in;
    Grid g;
    std::size_t bins = 0, zones = 1;
    bool building = false;
    std::vector<double> weight; // kF x bins, on the volume concentration (cm3/cm3)
    std::size_t used = kF;      // the functionals followed: the doses' only with occupants
    std::vector<double> share;  // per zone, of the building's air
    double step_s = 0, run_s = 0, period_s = 0, window_s = 0;
    bool rolling = false;         // a window fits in the run and holds a step
    std::size_t window_steps = 0; // whole steps of a window
    double window_part = 0;       // and the share of one more step
    double now_s = 0;
    int steps = 0;

    std::vector<Curve> last;                       // per zone: its last step (or its start)
    Curve outdoor;                                 // the outdoor air, constant
    std::vector<std::array<Tracker, kQ>> trackers; // zones, building, occupants
    std::vector<OccupantPlan> plans;
    std::vector<std::array<double, kF>> breathed; // per occupant: sum of B x integral, m3/s x s
    std::vector<double> air_m3;

    Impl(const Inputs& inputs, Grid grid) : in(inputs), g(std::move(grid)) {
        bins = g.grid.size();
        used = in.occupants.empty() ? kQ : kF;
        zones = g.zone_names.empty() ? 1 : g.zone_names.size();
        building = !g.zone_names.empty();
        step_s = in.step_s;
        const std::vector<std::array<double, region_count>> df =
            deposition_on_grid(g.grid, g.mean_free_path_um);
        weight.assign(kF * bins, 0.0);
        const double rho = g.grid.density_g_cm3;
        for (std::size_t k = 0; k < bins; ++k) {
            const double v = g.grid.volume_cm3[k];
            const double d = g.grid.diameter_um[k];
            const double number = 1 / v, surface = constants::pi_double * d * d / v,
                         mass = kUm3PerCm3 * rho;
            const auto w = [&](std::size_t f) -> double& { return weight[f * bins + k]; };
            w(q_index(ExposureQuantity::number)) = number;
            w(q_index(ExposureQuantity::volume)) = kUm3PerCm3;
            w(q_index(ExposureQuantity::mass)) = mass;
            w(q_index(ExposureQuantity::pm1)) = mass * share_below(g.grid, k, 1.0);
            w(q_index(ExposureQuantity::pm2_5)) = mass * share_below(g.grid, k, 2.5);
            w(q_index(ExposureQuantity::pm10)) = mass * share_below(g.grid, k, 10.0);
            w(q_index(ExposureQuantity::ldsa)) =
                surface * df[k][static_cast<std::size_t>(Region::alveolar)];
            w(kSurface) = surface;
            for (std::size_t r = 0; r < region_count; ++r) {
                w(kDeposited + 3 * r) = number * df[k][r];
                w(kDeposited + 3 * r + 1) = surface * df[k][r];
                w(kDeposited + 3 * r + 2) = mass * df[k][r];
            }
        }
        double total_m3 = 0;
        for (const double v : g.zone_volume_m3) total_m3 += v;
        for (std::size_t z = 0; z < zones; ++z)
            share.push_back(building && total_m3 > 0 ? g.zone_volume_m3[z] / total_m3 : 1.0);

        run_s = g.planned_steps * step_s;
        period_s = in.exposure.average_over_s > 0 ? in.exposure.average_over_s : run_s;
        window_s = rolling_window_s(in.exposure);
        rolling = window_s >= step_s * (1 - 1e-9) && window_s <= run_s * (1 + 1e-12);
        if (rolling) {
            const double ratio = window_s / step_s;
            window_steps = static_cast<std::size_t>(std::floor(ratio + 1e-9));
            window_part = ratio - static_cast<double>(window_steps);
            if (window_part < 1e-9) window_part = 0;
        }

        outdoor.t = {0, 0};
        outdoor.v.assign(2 * kF, 0.0);
        if (!g.outdoor_number.empty()) {
            std::vector<double> volume(bins);
            for (std::size_t k = 0; k < bins; ++k)
                volume[k] = g.outdoor_number[k] * g.grid.volume_cm3[k];
            for (std::size_t f = 0; f < kF; ++f)
                outdoor.v[f] = outdoor.v[kF + f] = dot(f, volume.data());
        }

        for (const Occupant& o : in.occupants) {
            OccupantPlan p;
            p.where = o.schedule.empty() ? std::vector<Occupant::Stay>{{0, 0}} : o.schedule;
            if (o.activity.empty()) {
                p.rate_from_s = {0};
                p.rate_m3_h = {o.breathing_m3_h};
            } else {
                for (const Occupant::Effort& a : o.activity) {
                    p.rate_from_s.push_back(a.from_s);
                    p.rate_m3_h.push_back(breathing_rate_m3_h(a.level));
                }
            }
            plans.push_back(std::move(p));
        }
        const std::size_t series = zones + (building ? 1 : 0) + plans.size();
        trackers.resize(series);
        for (auto& list : trackers)
            for (Tracker& t : list) t.ring.assign(window_steps, 0.0);
        breathed.assign(plans.size(), {});
        air_m3.assign(plans.size(), 0.0);
    }

    double dot(std::size_t f, const double* volume) const {
        const double* w = &weight[f * bins];
        double sum = 0;
        for (std::size_t k = 0; k < bins; ++k) sum += w[k] * volume[k];
        return sum;
    }

    void point(Curve& c, double time, const double* volume) const {
        c.t.push_back(time);
        for (std::size_t f = 0; f < kF; ++f) c.v.push_back(f < used ? dot(f, volume) : 0.0);
    }

    // The building's step: every zone's curve at the union of their points, their integrals,
    // each weighted by the zone's share of the air.
    Curve combined() const {
        Curve b;
        for (std::size_t z = 0; z < zones; ++z)
            b.t.insert(b.t.end(), last[z].t.begin(), last[z].t.end());
        std::sort(b.t.begin(), b.t.end());
        b.t.erase(std::unique(b.t.begin(), b.t.end()), b.t.end());
        b.v.assign(b.t.size() * kF, 0.0);
        for (std::size_t z = 0; z < zones; ++z) {
            for (std::size_t i = 0; i < b.t.size(); ++i)
                for (std::size_t f = 0; f < kF; ++f)
                    b.v[i * kF + f] += share[z] * last[z].value(f, b.t[i]);
            for (std::size_t f = 0; f < kF; ++f) b.integral[f] += share[z] * last[z].integral[f];
        }
        return b;
    }

    const Curve* curve_of(int place) const {
        if (place == away) return nullptr;
        if (place == outdoors) return &outdoor;
        return &last[static_cast<std::size_t>(place)];
    }

    static int place_at(const OccupantPlan& p, double time) {
        int place = p.where.front().place;
        for (const Occupant::Stay& s : p.where)
            if (s.from_s <= time) place = s.place;
        return place;
    }

    static double rate_at(const OccupantPlan& p, double time) {
        double rate = p.rate_m3_h.front();
        for (std::size_t i = 0; i < p.rate_from_s.size(); ++i)
            if (p.rate_from_s[i] <= time) rate = p.rate_m3_h[i];
        return rate;
    }

    // One series' step [t0, t1] made of pieces, each following a curve (or none: away).
    struct Piece {
        double from, to;
        const Curve* curve;
    };

    // Step j (from 1) of the run, [t0, t1].
    void track(std::array<Tracker, kQ>& list, const std::vector<Piece>& pieces, int j, double t0,
               double t1) {
        const double cut = t0 + window_part * (t1 - t0); // the rolling window's part-step
        for (std::size_t q = 0; q < kQ; ++q) {
            Tracker& tr = list[q];
            double whole = 0, head = 0;
            for (const Piece& p : pieces) {
                if (p.curve == nullptr) continue;
                const Curve& c = *p.curve;
                const double value_from = c.value(q, p.from);
                tr.candidate(value_from, p.from);
                for (std::size_t i = 0; i < c.t.size(); ++i)
                    if (c.t[i] > p.from && c.t[i] < p.to) tr.candidate(c.at(i, q), c.t[i]);
                tr.candidate(c.value(q, p.to), p.to);
                const double part = c.part(q, p.from, p.to);
                whole += part;
                if (p.to <= period_s)
                    tr.twa_integral += part;
                else if (p.from < period_s)
                    tr.twa_integral += c.part(q, p.from, period_s);
                if (window_part > 0 && p.from < cut) head += c.part(q, p.from, std::min(p.to, cut));
            }
            tr.integral += whole;
            if (!rolling) continue;
            // A window from a step end: window_steps whole steps and window_part of the next.
            const std::size_t m = window_steps;
            if (window_part > 0 && tr.filled == m) {
                const double mean = (tr.running + head) / window_s;
                const double start = static_cast<double>(j - 1 - static_cast<int>(m)) * step_s;
                if (std::isnan(tr.roll_max) || mean > tr.roll_max) {
                    tr.roll_max = mean;
                    tr.roll_start_s = start;
                }
            }
            if (m > 0) {
                if (tr.filled == m)
                    tr.running -= tr.ring[tr.next];
                else
                    ++tr.filled;
                tr.ring[tr.next] = whole;
                tr.running += whole;
                tr.next = (tr.next + 1) % m;
            }
            if (window_part == 0 && tr.filled == m) {
                const double mean = tr.running / window_s;
                const double start = static_cast<double>(j - static_cast<int>(m)) * step_s;
                if (std::isnan(tr.roll_max) || mean > tr.roll_max) {
                    tr.roll_max = mean;
                    tr.roll_start_s = start;
                }
            }
        }
    }

    std::vector<Piece> occupant_pieces(const OccupantPlan& p, double t0, double t1) const {
        std::vector<double> cuts = {t0, t1};
        for (const Occupant::Stay& s : p.where)
            if (s.from_s > t0 && s.from_s < t1) cuts.push_back(s.from_s);
        for (const double from : p.rate_from_s)
            if (from > t0 && from < t1) cuts.push_back(from);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::vector<Piece> pieces;
        for (std::size_t i = 1; i < cuts.size(); ++i)
            pieces.push_back({cuts[i - 1], cuts[i], curve_of(place_at(p, cuts[i - 1]))});
        return pieces;
    }

    void start(const std::vector<const double*>& volume) {
        last.assign(zones, Curve{});
        for (std::size_t z = 0; z < zones; ++z) point(last[z], 0, volume[z]);
        outdoor.t = {0, 0};
        for (std::size_t z = 0; z < zones; ++z)
            for (std::size_t q = 0; q < kQ; ++q) trackers[z][q].candidate(last[z].at(0, q), 0);
        if (building) {
            const Curve b = combined();
            for (std::size_t q = 0; q < kQ; ++q) trackers[zones][q].candidate(b.at(0, q), 0);
        }
        const std::size_t first = zones + (building ? 1 : 0);
        for (std::size_t o = 0; o < plans.size(); ++o) {
            const Curve* c = curve_of(place_at(plans[o], 0));
            if (c == nullptr) continue;
            for (std::size_t q = 0; q < kQ; ++q) trackers[first + o][q].candidate(c->at(0, q), 0);
        }
        now_s = 0;
    }

    void step(double end_s, const std::vector<ZoneStep>& steps_of) {
        const double t0 = now_s, t1 = end_s;
        for (std::size_t z = 0; z < zones; ++z) {
            const ZoneStep& s = steps_of[z];
            Curve c;
            // The step starts where the last one ended.
            c.t.push_back(t0);
            c.v.assign(last[z].v.end() - static_cast<std::ptrdiff_t>(kF), last[z].v.end());
            for (const State& e : s.edges)
                if (e.time_s > t0 && e.time_s < t1) point(c, e.time_s, e.volume_cm3_cm3);
            point(c, t1, s.end_volume_cm3_cm3);
            for (std::size_t f = 0; f < used; ++f) c.integral[f] = dot(f, s.integral_cm3_cm3_s);
            last[z] = std::move(c);
        }
        outdoor.t = {t0, t1};
        for (std::size_t f = 0; f < kF; ++f) outdoor.integral[f] = outdoor.v[f] * (t1 - t0);

        const int j = steps + 1;
        for (std::size_t z = 0; z < zones; ++z) track(trackers[z], {{t0, t1, &last[z]}}, j, t0, t1);
        if (building) {
            const Curve b = combined();
            track(trackers[zones], {{t0, t1, &b}}, j, t0, t1);
        }
        const std::size_t first = zones + (building ? 1 : 0);
        for (std::size_t o = 0; o < plans.size(); ++o) {
            const std::vector<Piece> pieces = occupant_pieces(plans[o], t0, t1);
            track(trackers[first + o], pieces, j, t0, t1);
            for (const Piece& p : pieces) {
                if (p.curve == nullptr) continue;
                const double rate_m3_s = rate_at(plans[o], p.from) / constants::s_per_h;
                air_m3[o] += rate_m3_s * (p.to - p.from);
                for (std::size_t f = 0; f < kF; ++f)
                    breathed[o][f] += rate_m3_s * p.curve->part(f, p.from, p.to);
            }
        }
        now_s = t1;
        ++steps;
    }

    ExposureMetrics metrics(const Tracker& t) const {
        ExposureMetrics m;
        m.peak = t.peak;
        m.peak_time_s = t.peak_time_s;
        m.twa = period_s > 0 ? t.twa_integral / period_s : kNaN;
        m.rolling_max = t.roll_max;
        m.rolling_max_start_s = t.roll_start_s;
        m.integral_h = t.integral / constants::s_per_h;
        return m;
    }

    OccupantDose dose(std::size_t o) const {
        const std::array<double, kF>& b = breathed[o];
        OccupantDose d;
        d.air_m3 = air_m3[o];
        d.inhaled_number = b[q_index(ExposureQuantity::number)] * kCm3PerM3;
        d.inhaled_surface_um2 = b[kSurface] * kCm3PerM3;
        d.inhaled_mass_ug = b[q_index(ExposureQuantity::mass)];
        for (std::size_t r = 0; r < region_count; ++r) {
            d.deposited_number[r] = b[kDeposited + 3 * r] * kCm3PerM3;
            d.deposited_surface_um2[r] = b[kDeposited + 3 * r + 1] * kCm3PerM3;
            d.deposited_mass_ug[r] = b[kDeposited + 3 * r + 2];
        }
        return d;
    }
};

ExposureMeter::ExposureMeter(const Inputs& inputs, Grid grid)
    : impl_(std::make_unique<Impl>(inputs, std::move(grid))) {}

ExposureMeter::~ExposureMeter() = default;

void ExposureMeter::start(const std::vector<const double*>& volume_cm3_cm3) {
    impl_->start(volume_cm3_cm3);
}

void ExposureMeter::step(double end_s, const std::vector<ZoneStep>& zones) {
    impl_->step(end_s, zones);
}

ExposureResults ExposureMeter::results() const {
    const Impl& m = *impl_;
    ExposureResults r;
    r.present = true;
    r.average_over_s = m.period_s;
    r.rolling_window_s = m.window_s;
    r.covered_s = m.now_s;
    std::size_t i = 0;
    const auto subject = [&](std::string zone, std::string occupant) {
        ExposureSubject s;
        s.zone = std::move(zone);
        s.occupant = std::move(occupant);
        for (std::size_t q = 0; q < kQ; ++q) s.metrics[q] = m.metrics(m.trackers[i][q]);
        ++i;
        r.subjects.push_back(std::move(s));
    };
    for (std::size_t z = 0; z < m.zones; ++z)
        subject(m.g.zone_names.empty() ? std::string() : m.g.zone_names[z], "");
    if (m.building) subject("building", "");
    for (std::size_t o = 0; o < m.plans.size(); ++o) {
        subject("", m.in.occupants[o].name);
        r.doses.push_back(m.dose(o));
    }
    return r;
}

std::vector<OccupantRow> ExposureMeter::occupant_rows() const {
    const Impl& m = *impl_;
    std::vector<OccupantRow> rows;
    for (std::size_t o = 0; o < m.plans.size(); ++o) {
        const OccupantPlan& p = m.plans[o];
        const int place = Impl::place_at(p, m.now_s);
        OccupantRow row;
        row.place = place_name(m.in, place);
        row.breathing_m3_h = Impl::rate_at(p, m.now_s);
        const Curve* c = m.curve_of(place);
        for (std::size_t q = 0; q < kQ; ++q)
            row.breathed[q] = c == nullptr ? kNaN : c->at(c->t.size() - 1, q);
        const OccupantDose d = m.dose(o);
        row.inhaled_number = d.inhaled_number;
        row.inhaled_mass_ug = d.inhaled_mass_ug;
        row.deposited_number = d.deposited_number[static_cast<std::size_t>(Region::total)];
        row.deposited_mass_ug = d.deposited_mass_ug[static_cast<std::size_t>(Region::total)];
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace quon
