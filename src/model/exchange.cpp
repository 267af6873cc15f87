// The exact linear exchange of zones coupled by airflows, per bin over stretches of constant
// rates, by uniformisation (see exchange.h).
#include "src/model/exchange.h"

#include "quon/constants.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

// c = a * b for m x m row-major matrices.
void multiply(const double* a, const double* b, double* c, int m) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            double sum = 0;
            for (int l = 0; l < m; ++l) sum += a[i * m + l] * b[l * m + j];
            c[i * m + j] = sum;
        }
}

// The step at which the series of B h is summed: its norm times h at most this.
constexpr double kSeriesReach = 0.5;
// Terms of the series beyond this share of the sum so far are below a double's resolution.
constexpr double kSeriesEnd = 1e-18;
constexpr int kSeriesTerms = 60;

// The factors over a short length h (theta h <= kSeriesReach): E = e^(-ch) sum (B h)^n / n!,
// F1 = sum B^n g_n, F2 = sum B^n G_n with g_n = int_0^h e^(-cu) u^n / n! du and G_n its
// integral, both as sums of positive Poisson-tail terms:
//   g_n = e^(-ch) sum_{j > n} c^(j-n-1) h^j / j!,
//   G_n = e^(-ch) sum_{j > n+1} (j - n - 1) c^(j-n-2) h^j / j!.
StretchFactors short_factors(const std::vector<double>& b, double c, int m, double h, bool third) {
    const std::size_t mm = static_cast<std::size_t>(m) * m;
    StretchFactors f;
    f.E.assign(mm, 0.0);
    f.F1.assign(mm, 0.0);
    f.F2.assign(mm, 0.0);
    if (third) f.F3.assign(mm, 0.0);
    // h^j / j! for j up to kSeriesTerms + 2 (+ 3 for F3, whose terms reach one further).
    const int top = kSeriesTerms + 3;
    std::vector<double> hj(static_cast<std::size_t>(top + (third ? 1 : 0)));
    hj[0] = 1;
    for (int j = 1; j < static_cast<int>(hj.size()); ++j) hj[j] = hj[j - 1] * h / j;
    const double decay = std::exp(-c * h);
    std::vector<double> power(mm, 0.0), next(mm);
    for (int i = 0; i < m; ++i) power[static_cast<std::size_t>(i * m + i)] = 1;
    for (int n = 0; n <= kSeriesTerms; ++n) {
        double g = 0, G = 0, cj = 1; // cj = c^(j-n-1)
        for (int j = n + 1; j < top; ++j) {
            g += cj * hj[j];
            if (j > n + 1) G += (j - n - 1) * (cj / c) * hj[j];
            if (c == 0) break;
            cj *= c;
        }
        if (c == 0) G = hj[static_cast<std::size_t>(n + 2)];
        // G3_n = e^(-ch) sum_{j > n+2} (j-n-2)(j-n-1)/2 c^(j-n-3) h^j / j!.
        double G3 = 0;
        if (third) {
            if (c == 0) {
                G3 = hj[static_cast<std::size_t>(n + 3)];
            } else {
                double ck = 1; // c^(j-n-3)
                for (int j = n + 3; j <= top; ++j) {
                    G3 += 0.5 * (j - n - 2) * (j - n - 1) * ck * hj[static_cast<std::size_t>(j)];
                    ck *= c;
                }
            }
        }
        double largest = 0, total = 0;
        for (std::size_t e = 0; e < mm; ++e) {
            const double p = power[e];
            f.E[e] += p * hj[static_cast<std::size_t>(n)];
            f.F1[e] += p * g;
            f.F2[e] += p * G;
            if (third) f.F3[e] += p * G3;
            largest = std::max(largest, p * hj[static_cast<std::size_t>(n)]);
            total = std::max(total, f.E[e]);
        }
        if (n > 0 && largest <= kSeriesEnd * total) break;
        multiply(power.data(), b.data(), next.data(), m);
        power.swap(next);
    }
    for (std::size_t e = 0; e < mm; ++e) {
        f.E[e] *= decay;
        f.F1[e] *= decay;
        f.F2[e] *= decay;
        if (third) f.F3[e] *= decay;
    }
    return f;
}

} // namespace

StretchFactors stretch_factors(const std::vector<double>& a, int m, double length, bool third) {
    // B = A + c I: c the largest loss rate, so that B has no negative entry.
    double c = 0;
    for (int i = 0; i < m; ++i) c = std::max(c, -a[static_cast<std::size_t>(i * m + i)]);
    std::vector<double> b = a;
    double norm = 0;
    for (int i = 0; i < m; ++i) {
        b[static_cast<std::size_t>(i * m + i)] += c;
        double row = 0;
        for (int j = 0; j < m; ++j) row += std::max(0.0, b[static_cast<std::size_t>(i * m + j)]);
        norm = std::max(norm, row);
    }
    for (double& x : b) x = std::max(0.0, x); // rounding of a + c below 0
    const double theta = std::max(c, norm);
    int doublings = 0;
    double h = length;
    while (theta * h > kSeriesReach && doublings < 60) {
        h *= 0.5;
        ++doublings;
    }
    StretchFactors f = short_factors(b, c, m, h, third);
    const std::size_t mm = static_cast<std::size_t>(m) * m;
    std::vector<double> e2(mm), t1(mm), t2(mm), t3(third ? mm : 0);
    for (int q = 0; q < doublings; ++q) {
        // F3(2h) = F3 + h F2 + h^2/2 F1 + E F3, from the factors over h.
        if (third) {
            multiply(f.E.data(), f.F3.data(), t3.data(), m);
            for (std::size_t e = 0; e < mm; ++e)
                t3[e] += f.F3[e] + h * f.F2[e] + (0.5 * h * h) * f.F1[e];
            f.F3.swap(t3);
        }
        // F2(2h) = F2 + h F1 + E F2, F1(2h) = F1 + E F1, E(2h) = E E.
        multiply(f.E.data(), f.F2.data(), t2.data(), m);
        for (std::size_t e = 0; e < mm; ++e) t2[e] += f.F2[e] + h * f.F1[e];
        multiply(f.E.data(), f.F1.data(), t1.data(), m);
        for (std::size_t e = 0; e < mm; ++e) t1[e] += f.F1[e];
        multiply(f.E.data(), f.E.data(), e2.data(), m);
        f.E.swap(e2);
        f.F1.swap(t1);
        f.F2.swap(t2);
        h *= 2;
    }
    return f;
}

namespace {

double schedule_at(const std::vector<double>& time_s, const std::vector<double>& value, double t) {
    const auto it = std::upper_bound(time_s.begin(), time_s.end(), t);
    const std::size_t i =
        it == time_s.begin() ? 0 : static_cast<std::size_t>(it - time_s.begin()) - 1;
    return value[i];
}

int member_of(const std::vector<int>& members, int zone) {
    if (zone == outdoors) return -1;
    const auto it = std::find(members.begin(), members.end(), zone);
    return it == members.end() ? -2 : static_cast<int>(it - members.begin());
}

std::vector<double> factor_on_grid(const GridView& grid, const SizeFactor& f) {
    std::vector<double> out(static_cast<std::size_t>(grid.n));
    for (int k = 0; k < grid.n; ++k)
        out[static_cast<std::size_t>(k)] =
            f.from_table ? interpolate_log(f.table, grid.diameter_um[k]) : f.value;
    return out;
}

// A flow's schedule in m3/s, the constant flow where it has none.
void path_flow(GroupModel::Path& p, double flow_m3_h, const Schedule& schedule_m3_h) {
    p.flow_m3_s = flow_m3_h / constants::s_per_h;
    p.time_s = schedule_m3_h.time_s;
    for (double v : schedule_m3_h.value) p.flow_m3_s_at.push_back(v / constants::s_per_h);
}

double flow_at(const GroupModel::Path& p, double t) {
    return p.time_s.empty() ? p.flow_m3_s : schedule_at(p.time_s, p.flow_m3_s_at, t);
}

// The air flows in and out of each member over the stretch from t: the project's paths and
// each member's air change, for the balance residual.
void air_sums(const GroupModel& g, const std::vector<GroupModel::Path>& paths, double t,
              std::vector<double>& in, std::vector<double>& out) {
    const std::size_t m = g.zones.size();
    in.assign(m, 0.0);
    out.assign(m, 0.0);
    for (const GroupModel::Path& p : paths) {
        const double q = flow_at(p, t);
        if (p.from >= 0) out[static_cast<std::size_t>(p.from)] += q;
        if (p.to >= 0) in[static_cast<std::size_t>(p.to)] += q;
    }
}

} // namespace

GroupModel group_model_build(const GridView& grid, const Inputs& in,
                             const std::vector<int>& members, std::vector<LinearModel> own) {
    GroupModel g;
    g.zones = members;
    g.n = grid.n;
    const std::size_t n = static_cast<std::size_t>(grid.n > 0 ? grid.n : 0);
    g.particle_volume_cm3.assign(grid.volume_cm3, grid.volume_cm3 + n);
    for (int z : members) g.volume_m3.push_back(in.zones[static_cast<std::size_t>(z)].volume_m3);
    g.own = std::move(own);
    for (const LinearModel& lm : g.own) g.varying = g.varying || lm.varying;
    g.outdoor_number.assign(n, 0.0);
    if (in.outdoor.present &&
        (in.outdoor.over_time.given() || in.outdoor.penetration_over_time.given())) {
        g.varying = true;
        g.outdoor_curve = outdoor_curve_build(grid, in.outdoor);
    } else if (in.outdoor.present) {
        g.outdoor_number = distribution_on_grid(grid, in.outdoor.size);
    }
    std::vector<double> outdoor_penetration(n, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        outdoor_penetration[k] =
            in.outdoor.penetration_from_table
                ? interpolate_log(in.outdoor.penetration_table, grid.diameter_um[k])
                : in.outdoor.penetration;

    auto add_path = [&](int from, int to, double flow_m3_h, const Schedule& schedule,
                        const SizeFactor* filter, const SizeFactor* penetration) {
        GroupModel::Path p;
        p.from = member_of(members, from);
        p.to = member_of(members, to);
        if (p.from == -2 || p.to == -2) return; // a path of another group
        path_flow(p, flow_m3_h, schedule);
        p.pass.assign(n, 1.0);
        if (filter != nullptr) {
            const std::vector<double> caught = factor_on_grid(grid, *filter);
            for (std::size_t k = 0; k < n; ++k) p.pass[k] = 1 - caught[k];
        }
        if (p.from == -1) {
            p.penetration =
                penetration != nullptr ? factor_on_grid(grid, *penetration) : outdoor_penetration;
            p.outdoor_penetration = penetration == nullptr;
        }
        g.paths.push_back(std::move(p));
    };
    for (const Flow& f : in.flows)
        add_path(f.from, f.to, f.flow_m3_h, f.schedule_m3_h, &f.filter_efficiency,
                 f.penetration_given ? &f.penetration : nullptr);
    for (const Exhaust& e : in.exhausts) {
        // The exhaust's flow while it runs, out to outdoors and in from its make-up.
        Schedule flow;
        if (e.on.time_s.empty()) {
            flow.time_s = {0};
            flow.value = {e.flow_m3_h};
        } else {
            flow.time_s = e.on.time_s;
            for (double on : e.on.value) flow.value.push_back(on * e.flow_m3_h);
        }
        add_path(e.zone, outdoors, 0, flow, nullptr, nullptr);
        add_path(e.makeup_from, e.zone, 0, flow, nullptr, nullptr);
        const int member = member_of(members, e.zone);
        if (member < 0 || e.capture_efficiency <= 0) continue;
        GroupModel::Capture c;
        c.member = member;
        c.efficiency = e.capture_efficiency;
        const ZoneInputs& zone = in.zones[static_cast<std::size_t>(e.zone)];
        for (const std::string& name : e.sources)
            for (std::size_t s = 0; s < zone.sources.size(); ++s)
                if (zone.sources[s].name == name) c.sources.push_back(static_cast<int>(s));
        c.on_time_s = e.on.time_s;
        c.on_value = e.on.value;
        g.captures.push_back(std::move(c));
    }
    // Each path of a flow table holds its flow until its next row.
    for (const FlowTable& table : in.flow_tables) {
        std::vector<std::pair<int, int>> seen;
        for (const FlowTable::Row& row : table.rows) {
            const std::pair<int, int> key{row.from, row.to};
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(key);
            Schedule s;
            s.time_s.push_back(0);
            s.value.push_back(0);
            for (const FlowTable::Row& r : table.rows) {
                if (r.from != row.from || r.to != row.to) continue;
                if (r.time_s <= 0) {
                    s.value.back() = r.flow_m3_h;
                } else {
                    s.time_s.push_back(r.time_s);
                    s.value.push_back(r.flow_m3_h);
                }
            }
            add_path(row.from, row.to, 0, s, nullptr, nullptr);
        }
    }

    // Edges: every member's own, every schedule of a path or capture.
    for (const LinearModel& lm : g.own)
        g.edges_s.insert(g.edges_s.end(), lm.edges_s.begin(), lm.edges_s.end());
    for (const GroupModel::Path& p : g.paths)
        g.edges_s.insert(g.edges_s.end(), p.time_s.begin(), p.time_s.end());
    for (const GroupModel::Capture& c : g.captures)
        g.edges_s.insert(g.edges_s.end(), c.on_time_s.begin(), c.on_time_s.end());
    const OutdoorCurve& oc = g.outdoor_curve;
    g.edges_s.insert(g.edges_s.end(), oc.time_s.begin(), oc.time_s.end());
    g.edges_s.insert(g.edges_s.end(), oc.penetration.time_s.begin(), oc.penetration.time_s.end());
    g.edges_s.erase(
        std::remove_if(g.edges_s.begin(), g.edges_s.end(), [](double t) { return !(t > 0); }),
        g.edges_s.end());
    std::sort(g.edges_s.begin(), g.edges_s.end());
    g.edges_s.erase(std::unique(g.edges_s.begin(), g.edges_s.end()), g.edges_s.end());

    // The residual of each member's air balance, in each stretch of the paths, goes through
    // its own path to or from the zone the project names (outdoors unless it names one of the
    // group).
    const std::vector<GroupModel::Path> project_paths = g.paths;
    const int sink = member_of(members, in.balance_with);
    const std::size_t m = members.size();
    std::vector<double> times = {0};
    times.insert(times.end(), g.edges_s.begin(), g.edges_s.end());
    std::vector<GroupModel::Path> residual(m), residual_back(m);
    for (std::size_t i = 0; i < m; ++i) {
        residual[i].from = static_cast<int>(i);
        residual[i].to = sink >= 0 && static_cast<std::size_t>(sink) != i ? sink : -1;
        residual_back[i].from = residual[i].to;
        residual_back[i].to = static_cast<int>(i);
    }
    bool any = false;
    std::vector<double> air_in, air_out;
    for (const double t : times) {
        air_sums(g, project_paths, t, air_in, air_out);
        std::vector<double> net(m);
        for (std::size_t i = 0; i < m; ++i) net[i] = air_in[i] - air_out[i];
        // The sink's own residual is the others' too.
        if (sink >= 0)
            for (std::size_t i = 0; i < m; ++i)
                if (static_cast<int>(i) != sink) net[static_cast<std::size_t>(sink)] += net[i];
        for (std::size_t i = 0; i < m; ++i) {
            const bool to_sink = static_cast<int>(i) != sink;
            const double extra = to_sink || sink < 0 ? net[i] : net[i];
            residual[i].time_s.push_back(t);
            residual[i].flow_m3_s_at.push_back(extra > 0 ? extra : 0);
            residual_back[i].time_s.push_back(t);
            residual_back[i].flow_m3_s_at.push_back(extra < 0 ? -extra : 0);
            any = any || extra != 0;
        }
    }
    if (any)
        for (std::size_t i = 0; i < m; ++i)
            for (GroupModel::Path* p : {&residual[i], &residual_back[i]}) {
                p->pass.assign(n, 1.0);
                if (p->from == -1) {
                    p->penetration = outdoor_penetration;
                    p->outdoor_penetration = true;
                }
                g.paths.push_back(*p);
            }
    return g;
}

std::size_t group_segment_of(const GroupModel& g, double t) {
    return static_cast<std::size_t>(std::upper_bound(g.edges_s.begin(), g.edges_s.end(), t) -
                                    g.edges_s.begin());
}

GroupRates group_rates_at(const GroupModel& g, double t) {
    const int m = static_cast<int>(g.zones.size());
    const std::size_t n = static_cast<std::size_t>(g.n > 0 ? g.n : 0);
    const std::size_t mm = static_cast<std::size_t>(m) * m;
    GroupRates r;
    r.m = m;
    r.a.assign(n * mm, 0.0);
    r.transfer.assign(n * mm, 0.0);
    r.emitted.assign(n * m, 0.0);
    r.captured.assign(n * m, 0.0);
    r.infiltrated.assign(n * m, 0.0);
    r.deposition.assign(n * m, 0.0);
    r.filter.assign(n * m, 0.0);
    r.exhaust.assign(n * m, 0.0);
    r.path_filter.assign(n * m, 0.0);
    std::vector<double> capture(static_cast<std::size_t>(m), 0.0);
    for (int i = 0; i < m; ++i) {
        const LinearModel& lm = g.own[static_cast<std::size_t>(i)];
        const Rates own = rates_at(lm, t);
        for (char on : own.source_on) r.source_on.push_back(on);
        r.own.push_back(own);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = k * m + static_cast<std::size_t>(i);
            r.deposition[at] = lm.deposition_per_s[k];
            r.filter[at] = own.filter_per_s[k];
            r.exhaust[at] = own.air_per_s;
            r.emitted[at] = own.emitted_number[k] * g.particle_volume_cm3[k];
            r.infiltrated[at] = own.infiltrated_number[k] * g.particle_volume_cm3[k];
            r.a[k * mm + static_cast<std::size_t>(i * m + i)] = -own.total_per_s[k];
        }
    }
    // What the exhausts on capture of each member's named sources at once.
    for (const GroupModel::Capture& c : g.captures) {
        const double on = c.on_time_s.empty() ? 1.0 : schedule_at(c.on_time_s, c.on_value, t);
        if (on == 0) continue;
        const LinearModel& lm = g.own[static_cast<std::size_t>(c.member)];
        const Rates own = rates_at(lm, t);
        for (const int s : c.sources) {
            if (!own.source_on[static_cast<std::size_t>(s)]) continue;
            const std::vector<double>& rate = lm.sources[static_cast<std::size_t>(s)].number_per_s;
            for (std::size_t k = 0; k < n; ++k)
                r.captured[k * m + static_cast<std::size_t>(c.member)] +=
                    on * c.efficiency * rate[k] * g.particle_volume_cm3[k];
        }
    }
    for (const GroupModel::Path& p : g.paths) {
        const double q = flow_at(p, t);
        if (q == 0) continue;
        for (std::size_t k = 0; k < n; ++k) {
            if (p.from >= 0) {
                const std::size_t i = static_cast<std::size_t>(p.from);
                const double out = q / g.volume_m3[i]; // 1/s of the zone's air
                r.a[k * mm + i * m + i] -= out;
                r.path_filter[k * m + i] += out * (1 - p.pass[k]);
                if (p.to >= 0) {
                    const std::size_t j = static_cast<std::size_t>(p.to);
                    r.transfer[k * mm + i * m + j] += out * p.pass[k];
                    r.a[k * mm + j * m + i] += q * p.pass[k] / g.volume_m3[j];
                } else {
                    r.exhaust[k * m + i] += out * p.pass[k];
                }
            } else if (p.to >= 0) {
                const std::size_t j = static_cast<std::size_t>(p.to);
                r.infiltrated[k * m + j] += q / g.volume_m3[j] * p.penetration[k] * p.pass[k] *
                                            g.outdoor_number[k] * g.particle_volume_cm3[k];
            }
        }
    }
    return r;
}

namespace {

// A time inside stretch seg, away from its edges.
double inside(const GroupModel& g, std::size_t seg) {
    const std::vector<double>& e = g.edges_s;
    if (e.empty()) return 0;
    if (seg == 0) return e[0] * 0.5;
    if (seg >= e.size()) return e.back() + 1.0;
    return (e[seg - 1] + e[seg]) * 0.5;
}

// A varying group's inflows at t on the stretch that holds inside, n blocks of m as volume:
// what the members' sources emit, what their exhausts capture of it at once, and what the air
// change and the paths from outdoors bring in.
void inflows_at(const GroupModel& g, const GroupRates& r, double t, double inside, double* emitted,
                double* captured, double* infiltrated) {
    const int m = r.m;
    const std::size_t n = static_cast<std::size_t>(g.n > 0 ? g.n : 0);
    std::fill(emitted, emitted + n * m, 0.0);
    std::fill(captured, captured + n * m, 0.0);
    std::fill(infiltrated, infiltrated + n * m, 0.0);
    std::vector<double> own_emitted(n), own_infiltrated(n), outdoor(n);
    for (int i = 0; i < m; ++i) {
        const LinearModel& lm = g.own[static_cast<std::size_t>(i)];
        inflows_at(lm, r.own[static_cast<std::size_t>(i)], t, inside, own_emitted.data(),
                   own_infiltrated.data());
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = k * m + static_cast<std::size_t>(i);
            emitted[at] = own_emitted[k] * g.particle_volume_cm3[k];
            infiltrated[at] = own_infiltrated[k] * g.particle_volume_cm3[k];
        }
    }
    for (const GroupModel::Capture& c : g.captures) {
        const double on = c.on_time_s.empty() ? 1.0 : schedule_at(c.on_time_s, c.on_value, inside);
        if (on == 0) continue;
        const LinearModel& lm = g.own[static_cast<std::size_t>(c.member)];
        const Rates& own = r.own[static_cast<std::size_t>(c.member)];
        for (const int src : c.sources) {
            if (!own.source_on[static_cast<std::size_t>(src)]) continue;
            const LinearModel::SourceTerm& term = lm.sources[static_cast<std::size_t>(src)];
            const double f = source_factor(term, t, inside);
            for (std::size_t k = 0; k < n; ++k)
                captured[k * m + static_cast<std::size_t>(c.member)] +=
                    on * c.efficiency * (f * term.number_per_s[k]) * g.particle_volume_cm3[k];
        }
    }
    if (g.outdoor_curve.given())
        outdoor_number_at(g.outdoor_curve, t, inside, outdoor.data());
    else
        outdoor = g.outdoor_number;
    const TimeCurve& pc = g.outdoor_curve.penetration;
    const double every = pc.given() ? curve_at(pc, t, inside) : 0.0;
    for (const GroupModel::Path& p : g.paths) {
        if (p.from != -1 || p.to < 0) continue;
        const double q = flow_at(p, inside);
        if (q == 0) continue;
        const std::size_t j = static_cast<std::size_t>(p.to);
        const bool follows = p.outdoor_penetration && pc.given();
        for (std::size_t k = 0; k < n; ++k)
            infiltrated[k * m + j] += q / g.volume_m3[j] * (follows ? every : p.penetration[k]) *
                                      p.pass[k] * outdoor[k] * g.particle_volume_cm3[k];
    }
}

void advance_stretch(GroupStepper& st, std::size_t seg, double from, double length,
                     const std::vector<double*>& volume,
                     const std::vector<ZoneAccounts*>& accounts) {
    const GroupModel& g = *st.model;
    const std::size_t n = static_cast<std::size_t>(g.n > 0 ? g.n : 0);
    if (seg != st.segment) {
        st.rates = group_rates_at(g, inside(g, seg));
        st.segment = seg;
        st.length_s = -1;
        ++st.rate_builds;
        const GroupRates& r = st.rates;
        const int m = r.m;
        const std::size_t mm = static_cast<std::size_t>(m) * m;
        st.pairs.clear();
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j)
                for (std::size_t k = 0; k < n; ++k)
                    if (r.transfer[k * mm + static_cast<std::size_t>(i * m + j)] != 0) {
                        st.pairs.push_back({i, j,
                                            g.volume_m3[static_cast<std::size_t>(i)] /
                                                g.volume_m3[static_cast<std::size_t>(j)]});
                        break;
                    }
    }
    const GroupRates& r = st.rates;
    const int m = r.m;
    const std::size_t mm = static_cast<std::size_t>(m) * m;
    if (length != st.length_s) {
        st.factors.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::vector<double> a(r.a.begin() + static_cast<std::ptrdiff_t>(k * mm),
                                        r.a.begin() + static_cast<std::ptrdiff_t>((k + 1) * mm));
            st.factors[k] = stretch_factors(a, m, length, g.varying);
        }
        st.length_s = length;
        ++st.factor_builds;
    }
    for (std::vector<double>* v : {&st.x, &st.s, &st.next, &st.integral, &st.received, &st.sent})
        v->resize(static_cast<std::size_t>(m));
    double* x = st.x.data();
    double* s = st.s.data();
    double* next = st.next.data();
    double* integral = st.integral.data();
    double* received = st.received.data();
    double* sent = st.sent.data();
    // Each member's rows, and the pairs of members the air carries particles between.
    struct Rows {
        double *emitted, *captured, *infiltrated, *in, *out, *deposited, *filtered, *exhausted;
        double *floor, *wall, *ceiling, *integral;
        const LinearModel* own;
    };
    std::vector<Rows> rows(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) {
        ZoneAccounts& acc = *accounts[static_cast<std::size_t>(i)];
        const LinearModel& lm = g.own[static_cast<std::size_t>(i)];
        rows[static_cast<std::size_t>(i)] = {
            acc[Pathway::emitted],
            acc[Pathway::captured],
            acc[Pathway::infiltrated],
            acc[Pathway::transferred_in],
            acc[Pathway::transferred_out],
            acc[Pathway::deposited],
            acc[Pathway::filtered],
            acc[Pathway::exhausted],
            lm.surfaces ? acc[Pathway::deposited_floor] : nullptr,
            lm.surfaces ? acc[Pathway::deposited_wall] : nullptr,
            lm.surfaces ? acc[Pathway::deposited_ceiling] : nullptr,
            acc.step_integral != nullptr ? acc.step_integral->data() : nullptr,
            &lm};
    }
    const std::vector<GroupStepper::Pair>& pairs = st.pairs;
    // What entered a member's air over the stretch: emitted, captured at the source, brought
    // in from outdoors, and their net as the balance adds it.
    struct Entered {
        double emitted, captured, infiltrated, net;
    };
    // Bin k after next and integral are known: the transfers from the integral of the sending
    // zone (what arrives counted in the receiving zone's air), then each member's new state and
    // its accounts, what else left being the rest of its balance, shared by the rates.
    const auto move_and_book = [&](std::size_t k, const auto& entered_of) {
        const double* transfer = r.transfer.data() + k * mm;
        for (const GroupStepper::Pair& p : pairs) {
            const double moved = transfer[p.from * m + p.to] * integral[p.from];
            sent[p.from] += moved;
            received[p.to] += moved * p.volumes;
        }
        for (int i = 0; i < m; ++i) {
            const Rows& row = rows[static_cast<std::size_t>(i)];
            const std::size_t at = k * m + static_cast<std::size_t>(i);
            const Entered in = entered_of(i, at);
            volume[static_cast<std::size_t>(i)][k] = next[i];
            if (row.integral != nullptr) row.integral[k] += integral[i];
            row.emitted[k] += in.emitted;
            row.captured[k] += in.captured;
            row.infiltrated[k] += in.infiltrated;
            row.in[k] += received[i];
            row.out[k] += sent[i];
            const double dep = r.deposition[at], filt = r.filter[at] + r.path_filter[at];
            const double exh = r.exhaust[at];
            const double rate = dep + filt + exh;
            if (!(rate > 0)) continue;
            const double removed = ((x[i] + in.net) + received[i]) - sent[i] - next[i];
            const double deposited = removed * (dep / rate);
            row.deposited[k] += deposited;
            row.filtered[k] += removed * (filt / rate);
            row.exhausted[k] += removed * (exh / rate);
            if (row.floor != nullptr) {
                row.floor[k] += deposited * row.own->floor_share[k];
                row.wall[k] += deposited * row.own->wall_share[k];
                row.ceiling[k] += deposited * row.own->ceiling_share[k];
            }
        }
    };
    // A varying group: each stretch's inflow the line through its ends, s0 + slope u.
    double *e0 = nullptr, *c0 = nullptr, *i0 = nullptr, *e1 = nullptr, *c1 = nullptr, *i1 = nullptr;
    const double mid = inside(g, seg);
    if (g.varying) {
        for (std::vector<double>& v : st.inflow) v.resize(n * static_cast<std::size_t>(m));
        e0 = st.inflow[0].data();
        c0 = st.inflow[1].data();
        i0 = st.inflow[2].data();
        e1 = st.inflow[3].data();
        c1 = st.inflow[4].data();
        i1 = st.inflow[5].data();
        inflows_at(g, r, from, mid, e0, c0, i0);
        inflows_at(g, r, from + length, mid, e1, c1, i1);
    }
    std::vector<double> slope(g.varying ? static_cast<std::size_t>(m) : 0);
    for (std::size_t k = 0; g.varying && k < n; ++k) {
        const StretchFactors& f = st.factors[k];
        const double* E = f.E.data();
        const double* F1 = f.F1.data();
        const double* F2 = f.F2.data();
        const double* F3 = f.F3.data();
        for (int i = 0; i < m; ++i) {
            const std::size_t at = k * m + static_cast<std::size_t>(i);
            x[i] = volume[static_cast<std::size_t>(i)][k];
            s[i] = (e0[at] - c0[at]) + i0[at];
            slope[static_cast<std::size_t>(i)] = (((e1[at] - c1[at]) + i1[at]) - s[i]) / length;
            received[i] = sent[i] = 0;
        }
        for (int i = 0; i < m; ++i) {
            double xi = 0, ii = 0;
            for (int j = 0; j < m; ++j) {
                const int e = i * m + j;
                const double sj = slope[static_cast<std::size_t>(j)];
                xi += E[e] * x[j] + F1[e] * s[j] + F2[e] * sj;
                ii += F1[e] * x[j] + F2[e] * s[j] + F3[e] * sj;
            }
            next[i] = xi;
            integral[i] = ii;
        }
        move_and_book(k, [&](int, std::size_t at) {
            const double emitted = (e0[at] + e1[at]) * 0.5 * length;
            const double caught = (c0[at] + c1[at]) * 0.5 * length;
            const double brought = (i0[at] + i1[at]) * 0.5 * length;
            return Entered{emitted, caught, brought, (emitted - caught) + brought};
        });
    }
    for (std::size_t k = 0; !g.varying && k < n; ++k) {
        const StretchFactors& f = st.factors[k];
        const double* E = f.E.data();
        const double* F1 = f.F1.data();
        const double* F2 = f.F2.data();
        for (int i = 0; i < m; ++i) {
            const std::size_t at = k * m + static_cast<std::size_t>(i);
            x[i] = volume[static_cast<std::size_t>(i)][k];
            s[i] = (r.emitted[at] - r.captured[at]) + r.infiltrated[at];
            received[i] = sent[i] = 0;
        }
        for (int i = 0; i < m; ++i) {
            double xi = 0, ii = 0;
            for (int j = 0; j < m; ++j) {
                const int e = i * m + j;
                xi += E[e] * x[j] + F1[e] * s[j];
                ii += F1[e] * x[j] + F2[e] * s[j];
            }
            next[i] = xi;
            integral[i] = ii;
        }
        move_and_book(k, [&](int i, std::size_t at) {
            return Entered{r.emitted[at] * length, r.captured[at] * length,
                           r.infiltrated[at] * length, s[i] * length};
        });
    }
    std::size_t at = 0;
    for (int i = 0; i < m; ++i) {
        ZoneAccounts& acc = *accounts[static_cast<std::size_t>(i)];
        const LinearModel& lm = g.own[static_cast<std::size_t>(i)];
        for (std::size_t j = 0; j < acc.source_on_s.size(); ++j, ++at) {
            if (!r.source_on[at]) continue;
            // A source on a curve counts its rate-seconds, which its per-particle rate multiplies.
            const LinearModel::SourceTerm& term = lm.sources[j];
            acc.source_on_s[j] +=
                term.rate.given()
                    ? (source_factor(term, from, mid) + source_factor(term, from + length, mid)) *
                          0.5 * length
                    : length;
        }
    }
}

} // namespace

void group_advance(GroupStepper& st, double t, double dt, const std::vector<double*>& volume,
                   const std::vector<ZoneAccounts*>& accounts) {
    const GroupModel& g = *st.model;
    const double end = t + dt;
    const std::vector<double>& e = g.edges_s;
    std::size_t seg = group_segment_of(g, t);
    double from = t;
    while (seg < e.size() && e[seg] < end) {
        if (e[seg] > from) {
            advance_stretch(st, seg, from, e[seg] - from, volume, accounts);
            from = e[seg];
            for (std::size_t i = 0; i < accounts.size(); ++i)
                if (accounts[i]->edge_states != nullptr)
                    accounts[i]->edge_states->push_back(
                        {from, std::vector<double>(volume[i], volume[i] + g.n)});
        }
        ++seg;
    }
    advance_stretch(st, seg, from, from == t ? dt : end - from, volume, accounts);
}

} // namespace quon
