// Discretisation error of a run from two refined grids and two refined steps, by Richardson
// extrapolation of each headline result, with a recommendation of the grid and step that
// would bring every flagged result under the threshold and what that would cost.
#include "quon/accuracy.h"
#include "quon/memory.h"
#include "src/model.h"
#include "src/output/columns.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quon {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Differences below this share of the value are rounding, not discretisation.
constexpr double kRounding = 1e-12;
constexpr double kMinOrder = 0.5;
constexpr double kMaxOrder = 4.0;
constexpr int kMaxStepRefinement = 4096;
constexpr double kDecadesUm[] = {0.01, 0.1, 1.0, 10.0};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using output::json_number;
using output::printf_number;

std::string decade_label(double d_um) {
    std::string t = printf_number("%g", d_um);
    return "number_above_" + t + "um";
}

// Relative error of a row's total: both parts with their signs, as the errors add.
double combined(const AccuracyRow& r) {
    return r.grid_error + r.step_error;
}

double worst_part(const AccuracyRow& r) {
    return std::max({std::fabs(r.grid_error), std::fabs(r.step_error), std::fabs(combined(r))});
}

// Setup ~ a N^q with q fitted between the two finest grids (clamped to [2, 3]); the loop
// ~ b N^2 per step with b the median over the runs.
struct CostModel {
    double a = 0, q = 3, b = 0;
    double wall(int bins, long long steps) const {
        const double n = bins;
        return a * std::pow(n, q) + b * n * n * static_cast<double>(steps);
    }
};

CostModel fit_cost(const std::vector<AccuracyRun>& runs) {
    CostModel m;
    const AccuracyRun& g2 = runs[1];
    const AccuracyRun& g4 = runs[2];
    if (g2.setup_s > 0 && g4.setup_s > 0 && g4.bins > g2.bins)
        m.q = std::log(g4.setup_s / g2.setup_s) / std::log(double(g4.bins) / g2.bins);
    m.q = std::min(3.0, std::max(2.0, std::isfinite(m.q) ? m.q : 3.0));
    m.a = g4.setup_s / std::pow(double(g4.bins), m.q);
    std::vector<double> per;
    for (const AccuracyRun& r : runs)
        if (r.steps > 0) per.push_back(r.loop_s / (double(r.bins) * r.bins * r.steps));
    if (!per.empty()) {
        std::sort(per.begin(), per.end());
        m.b = per[per.size() / 2];
    }
    return m;
}

std::string cost_text(const CostModel& m) {
    return "wall time = " + printf_number("%.3g", m.a) + " s x bins^" + printf_number("%.2f", m.q) +
           " (set-up) + " + printf_number("%.3g", m.b) +
           " s x bins^2 x steps (time loop), fitted to the five runs";
}

} // namespace

Inputs refined_grid(const Inputs& inputs, int m) {
    Inputs out = inputs;
    out.volume_ratio = std::pow(inputs.volume_ratio, 1.0 / m);
    out.bin_count = (inputs.bin_count - 1) * m + 1;
    return out;
}

Inputs refined_step(const Inputs& inputs, int m) {
    Inputs out = inputs;
    // The same end time: the as-given run ends after (int)((duration + 1e-5) / step) steps.
    out.duration_s = planned_step_count(inputs) * inputs.step_s;
    out.step_s = inputs.step_s / m;
    return out;
}

ErrorEstimate richardson(double q1, double q2, double q4, double nominal_order) {
    ErrorEstimate e;
    const double d12 = q1 - q2;
    const double d24 = q2 - q4;
    const double scale = std::max({std::fabs(q1), std::fabs(q2), std::fabs(q4)});
    const bool tiny12 = std::fabs(d12) <= kRounding * scale;
    const bool tiny24 = std::fabs(d24) <= kRounding * scale;
    if (tiny12 && tiny24) {
        e.error = 0;
        e.order = nominal_order;
        e.observed_order = kNaN;
        return e;
    }
    e.observed_order = (tiny12 || tiny24) ? kNaN : std::log2(std::fabs(d12) / std::fabs(d24));
    const bool monotone = !tiny12 && !tiny24 && (d12 > 0) == (d24 > 0);
    const double p = e.observed_order;
    if (monotone && p >= kMinOrder && p <= kMaxOrder) {
        e.order = p;
        e.error = d12 / (1 - std::pow(2.0, -p));
        return e;
    }
    e.assumed = true;
    e.order = nominal_order;
    const double f = std::pow(2.0, nominal_order);
    const double first = std::max(std::fabs(d12), f * std::fabs(d24));
    const double sign = tiny12 ? (d24 >= 0 ? 1.0 : -1.0) : (d12 >= 0 ? 1.0 : -1.0);
    e.error = sign * first / (1 - 1 / f);
    return e;
}

double number_above(const SizeGrid& grid, const std::vector<double>& number_cm3, double d_um) {
    double sum = 0;
    for (std::size_t k = 0; k < grid.size() && k < number_cm3.size(); ++k)
        sum += number_cm3[k] * (1 - share_below(grid, k, d_um));
    return sum;
}

std::vector<Quantity> headline_quantities(const AccuracyRun& run) {
    const SummaryRow& s = run.end.summary;
    std::vector<Quantity> q;
    q.push_back({"number", "#/cm3", s.number_cm3, 0});
    q.push_back({"volume", "um3/cm3", s.volume_um3_cm3, 0});
    q.push_back({"gmd", "um", s.gmd_um, 0});
    q.push_back({"gsd", "", s.gsd, 0});
    q.push_back({"pm1", "ug/m3", s.pm1_ug_m3, s.mass_ug_m3});
    q.push_back({"pm2_5", "ug/m3", s.pm2_5_ug_m3, s.mass_ug_m3});
    q.push_back({"pm10", "ug/m3", s.pm10_ug_m3, s.mass_ug_m3});
    // Decades between the first and the last bin diameter, which every refined grid keeps, so
    // all five runs have the same quantities (the bin edges move with the ratio).
    if (run.grid.size() > 0) {
        const double lo = run.grid.diameter_um.front();
        const double hi = run.grid.diameter_um.back();
        for (const double d : kDecadesUm)
            if (d > lo && d < hi)
                q.push_back({decade_label(d), "#/cm3",
                             number_above(run.grid, run.end.number_cm3, d), s.number_cm3});
    }
    // Shares of every particle the run had: at the start and brought in since.
    double all = run.start.summary.number_cm3;
    for (const PathwayInfo& p : pathways)
        if (p.direction == Direction::in && !p.between_zones) all += s.number_of(p.pathway);
    const double inv = all > 0 ? 1 / all : 0;
    for (const PathwayInfo& p : pathways)
        if (p.direction == Direction::out && !p.between_zones)
            q.push_back({std::string(p.name) + "_share", "", s.number_of(p.pathway) * inv, 1});
    return q;
}

AccuracyRun run_for_accuracy(const Project& project, const std::atomic<bool>* stop) {
    AccuracyRun r;
    const auto t0 = std::chrono::steady_clock::now();
    SimulationOptions options;
    options.every_s = 0; // the start and the end only
    options.stop = stop;
    Simulation sim(project, options);
    r.setup_s = seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    if (!sim.advance_to_end()) throw Error(ErrorKind::stopped, "the accuracy estimate was stopped");
    r.steps = sim.completed_steps();
    sim.finish();
    r.loop_s = seconds_since(t1);
    r.bins = project.inputs.bin_count;
    r.volume_ratio = project.inputs.volume_ratio;
    r.step_s = sim.step_s();
    const Series& series = sim.series();
    r.grid = series.grid;
    r.start = series.rows.front();
    r.end = series.rows.back();
    return r;
}

AccuracyReport estimate_accuracy(const Project& project, const AccuracyOptions& options) {
    const Inputs& in = project.inputs;
    const int max_bins =
        in.format == 0 ? std::min(options.max_bins, quon::max_bins) : options.max_bins;
    const long long finest = (static_cast<long long>(in.bin_count) - 1) * 4 + 1;
    if (finest > max_bins)
        throw Error(ErrorKind::refused, "the finest grid of the estimate would need " +
                                            std::to_string(finest) + " bins, above the limit of " +
                                            std::to_string(max_bins) +
                                            (in.format == 0 ? " of a legacy project" : "") +
                                            "; use a coarser grid for the check");
    if (planned_step_count(in) > std::numeric_limits<int>::max() / 4)
        throw Error(ErrorKind::refused,
                    "a quarter of the step would need more steps than a run can make");
    // The finest grid is the largest run: refused before the first run rather than
    // after three.
    check_memory(refined_grid(in, 4), true, 1,
                 "the finest grid of the estimate (" + std::to_string(finest) + " bins)");
    const AccuracyRunner run =
        options.runner ? options.runner : AccuracyRunner([stop = options.stop](const Project& p) {
            return run_for_accuracy(p, stop);
        });
    const Inputs variants[] = {in, refined_grid(in, 2), refined_grid(in, 4), refined_step(in, 2),
                               refined_step(in, 4)};
    const char* labels[] = {"as given", "grid/2", "grid/4", "step/2", "step/4"};
    std::vector<AccuracyRun> runs;
    for (int i = 0; i < 5; ++i) {
        Project p = project;
        p.inputs = variants[i];
        runs.push_back(run(p));
        runs.back().label = labels[i];
    }
    AccuracyReport report = assess_runs(std::move(runs), options);
    report.project = project.path;
    return report;
}

AccuracyReport assess_runs(std::vector<AccuracyRun> runs, const AccuracyOptions& options) {
    AccuracyReport report;
    report.threshold = options.threshold;
    report.runs = std::move(runs);
    const std::vector<AccuracyRun>& r = report.runs;
    std::vector<std::vector<Quantity>> q;
    for (const AccuracyRun& run : r) q.push_back(headline_quantities(run));

    auto value_of = [&](std::size_t run, const std::string& name) {
        for (const Quantity& x : q[run])
            if (x.name == name) return x.value;
        return kNaN;
    };
    bool any_assumed = false;
    for (const Quantity& x : q[0]) {
        AccuracyRow row;
        row.quantity = x.name;
        row.unit = x.unit;
        row.value = x.value;
        row.negligible = x.total > 0 && !(std::fabs(x.value) >= options.negligible_share * x.total);
        if (!std::isfinite(x.value) || (x.total == 0 && x.value == 0)) row.negligible = true;
        if (!row.negligible) {
            const ErrorEstimate g = richardson(x.value, value_of(1, x.name), value_of(2, x.name),
                                               options.nominal_grid_order);
            const ErrorEstimate s = richardson(x.value, value_of(3, x.name), value_of(4, x.name),
                                               options.nominal_step_order);
            const double scale = std::fabs(x.value);
            row.grid_error = std::isfinite(g.error) ? g.error / scale : kNaN;
            row.step_error = std::isfinite(s.error) ? s.error / scale : kNaN;
            row.grid_order = g.order;
            row.step_order = s.order;
            row.grid_order_assumed = g.assumed;
            row.step_order_assumed = s.assumed;
            any_assumed = any_assumed || g.assumed || s.assumed;
            row.flagged = !(worst_part(row) <= options.threshold);
        }
        report.rows.push_back(row);
    }
    if (any_assumed)
        report.notes.push_back("*: observed order erratic (differences change sign or the order "
                               "lies outside [0.5, 4]); "
                               "the nominal order " +
                               printf_number("%g", options.nominal_grid_order) +
                               " (grid, in ln volume ratio) or " +
                               printf_number("%g", options.nominal_step_order) +
                               " (step) is assumed, with the larger of the two differences");

    // Recommendation: the cheapest refinement (m_g, m_s) whose fitted models, |e_g| m_g^-p_g +
    // |e_s| m_s^-p_s, stay below margin x threshold for every quantity.
    AccuracyRecommendation& rec = report.recommendation;
    const AccuracyRun& base = r[0];
    const CostModel cost = fit_cost(r);
    rec.cost_model = cost_text(cost);
    rec.needed = std::any_of(report.rows.begin(), report.rows.end(),
                             [](const AccuracyRow& row) { return row.flagged; });
    rec.volume_ratio = base.volume_ratio;
    rec.bins = base.bins;
    rec.step_s = base.step_s;
    rec.steps = base.steps;
    rec.estimated_wall_s = cost.wall(base.bins, base.steps);
    rec.feasible = !rec.needed;
    if (rec.needed) {
        const double target = options.recommendation_margin * options.threshold;
        const int max_mg = static_cast<int>((max_bins - 1) / std::max(1, base.bins - 1));
        const int max_ms = static_cast<int>(std::min<long long>(
            kMaxStepRefinement, std::numeric_limits<int>::max() / std::max(1, base.steps)));
        // Errors are relative to the converged value, value x (1 - grid - step): a quantity
        // that the grid changes by a large share (a sparse tail) must reach the threshold of
        // what it converges to, not of its coarse value.
        auto predicted = [](const AccuracyRow& row, int mg, int ms) {
            const double converged = 1 - row.grid_error - row.step_error;
            const double scale = converged > 0.01 ? converged : 0.01;
            return (std::fabs(row.grid_error) * std::pow(double(mg), -row.grid_order) +
                    std::fabs(row.step_error) * std::pow(double(ms), -row.step_order)) /
                   scale;
        };
        // A quantity that even the finest grid and step allowed cannot bring under the target
        // is left out of the search and named.
        std::vector<const AccuracyRow*> fit;
        std::string beyond;
        for (const AccuracyRow& row : report.rows) {
            if (row.negligible) continue;
            if (predicted(row, std::max(1, max_mg), max_ms) <= target) {
                fit.push_back(&row);
            } else {
                beyond += (beyond.empty() ? "" : ", ") + row.quantity;
            }
        }
        double best = std::numeric_limits<double>::infinity();
        for (int mg = 1; mg <= std::max(1, max_mg); ++mg) {
            for (int ms = 1; ms <= max_ms; ++ms) {
                bool ok = true;
                for (const AccuracyRow* row : fit)
                    if (!(predicted(*row, mg, ms) <= target)) {
                        ok = false;
                        break;
                    }
                if (!ok) continue;
                const int bins = (base.bins - 1) * mg + 1;
                const double wall = cost.wall(bins, static_cast<long long>(base.steps) * ms);
                if (wall < best) {
                    best = wall;
                    rec.grid_refinement = mg;
                    rec.step_refinement = ms;
                    rec.bins = bins;
                    rec.volume_ratio = std::pow(base.volume_ratio, 1.0 / mg);
                    rec.step_s = base.step_s / ms;
                    rec.steps = base.steps * ms;
                    rec.estimated_wall_s = wall;
                }
                break; // a shorter step only costs more
            }
        }
        rec.feasible = beyond.empty();
        rec.beyond_reach = beyond;
        if (!beyond.empty())
            report.notes.push_back("Beyond reach of " +
                                   std::to_string((base.bins - 1) * max_mg + 1) +
                                   " bins and a step of 1/" + std::to_string(max_ms) +
                                   " (left out of the recommendation): " + beyond);
    }
    return report;
}

std::string format_accuracy_table(const AccuracyReport& report) {
    std::string t;
    const AccuracyRun* base = report.runs.empty() ? nullptr : &report.runs[0];
    const bool merged = report.merged > 0;
    if (merged)
        t += "Worst estimated errors of " + report.project +
             " (the case each comes from in the last column)\n";
    else
        t += "Accuracy of " + (report.project.empty() ? std::string("the run") : report.project) +
             "\n";
    if (!report.runs.empty()) t += "Runs:";
    for (const AccuracyRun& r : report.runs) {
        char line[200];
        std::snprintf(
            line, sizeof line, "\n  %-9s %5d bins, volume ratio %.6g, step %.6g s x %d, %.3g s",
            r.label.c_str(), r.bins, r.volume_ratio, r.step_s, r.steps, r.setup_s + r.loop_s);
        t += line;
    }
    if (!report.runs.empty()) t += "\n";
    t += "Errors relative to the value at the end of the run; flagged above " +
         printf_number("%g", 100 * report.threshold) + " %.\n\n";
    char line[400];
    std::snprintf(line, sizeof line, "%-22s %13s %-8s %11s %11s %7s %7s  %s", "quantity", "value",
                  "unit", "grid error", "step error", "p grid", "p step", "flag");
    t += line;
    t += merged ? "  case\n" : "\n";
    for (const AccuracyRow& r : report.rows) {
        if (r.negligible) {
            std::snprintf(line, sizeof line, "%-22s %13.6g %-8s %11s %11s %7s %7s  %-4s",
                          r.quantity.c_str(), r.value, r.unit.c_str(), "negligible", "negligible",
                          "", "", "");
        } else {
            const std::string pg =
                printf_number("%.2f", r.grid_order) + (r.grid_order_assumed ? "*" : " ");
            const std::string ps =
                printf_number("%.2f", r.step_order) + (r.step_order_assumed ? "*" : " ");
            std::snprintf(line, sizeof line, "%-22s %13.6g %-8s %9.3f %% %9.3f %% %7s %7s  %-4s",
                          r.quantity.c_str(), r.value, r.unit.c_str(), 100 * r.grid_error,
                          100 * r.step_error, pg.c_str(), ps.c_str(), r.flagged ? "FLAG" : "");
        }
        std::string text = line;
        if (merged) text += "  " + r.from;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        t += text + "\n";
    }
    for (const std::string& n : report.notes) t += n + "\n";
    const AccuracyRecommendation& rec = report.recommendation;
    t += "\n";
    if (!rec.needed) {
        t += "Every estimated error is within the threshold; the grid and step as given suffice.\n";
    } else if (merged) {
        std::snprintf(line, sizeof line,
                      "Recommended for every case: its volume ratio^(1/%d) (same diameter range) "
                      "and its step / %d; the costliest case then runs volume ratio %.9g with %d "
                      "bins, step %.9g s (%d steps): expected %.3g s of run time",
                      rec.grid_refinement, rec.step_refinement, rec.volume_ratio, rec.bins,
                      rec.step_s, rec.steps, rec.estimated_wall_s);
        t += line;
        if (!rec.feasible) t += " for every quantity but " + rec.beyond_reach;
        t += ".\n";
    } else {
        std::snprintf(line, sizeof line,
                      "Recommended: volume ratio %.9g with %d bins (ratio^(1/%d), same diameter "
                      "range), step %.9g s (%d steps): expected %.3g s of run time",
                      rec.volume_ratio, rec.bins, rec.grid_refinement, rec.step_s, rec.steps,
                      rec.estimated_wall_s);
        t += line;
        if (!rec.feasible) t += " for every quantity but " + rec.beyond_reach;
        if (base != nullptr)
            t += printf_number(" (as given: %.3g s)", base->setup_s + base->loop_s);
        t += ".\n";
    }
    t += "Cost model: " + rec.cost_model + ".\n";
    return t;
}

std::string accuracy_json(const AccuracyReport& report) {
    auto str = [](const std::string& s) { return json_string(s); };
    std::string j =
        "{\"threshold_percent\": " + json_number(100 * report.threshold) +
        ", \"errors\": \"percent of the value, signed: value minus converged\", \"rows\": [";
    for (std::size_t i = 0; i < report.rows.size(); ++i) {
        const AccuracyRow& r = report.rows[i];
        j += i ? ", " : "";
        j += "{\"quantity\": " + str(r.quantity) + ", \"unit\": " + str(r.unit) +
             ", \"value\": " + json_number(r.value);
        if (r.negligible) {
            j += ", \"grid_error\": \"negligible\", \"step_error\": \"negligible\", "
                 "\"grid_order\": null, \"step_order\": null";
        } else {
            j += ", \"grid_error\": " + json_number(100 * r.grid_error) +
                 ", \"step_error\": " + json_number(100 * r.step_error) +
                 ", \"grid_order\": " + json_number(r.grid_order) +
                 ", \"step_order\": " + json_number(r.step_order) +
                 ", \"grid_order_assumed\": " + (r.grid_order_assumed ? "true" : "false") +
                 ", \"step_order_assumed\": " + (r.step_order_assumed ? "true" : "false");
        }
        j += std::string(", \"flagged\": ") + (r.flagged ? "true" : "false") + "}";
    }
    const AccuracyRecommendation& rec = report.recommendation;
    j += "], \"recommendation_needed\": " + std::string(rec.needed ? "true" : "false") +
         ", \"recommendation_feasible\": " + (rec.feasible ? "true" : "false") +
         ", \"recommended_volume_ratio\": " + json_number(rec.volume_ratio) +
         ", \"recommended_bins\": " + std::to_string(rec.bins) +
         ", \"recommended_step_s\": " + json_number(rec.step_s) +
         ", \"recommended_steps\": " + std::to_string(rec.steps) +
         ", \"recommended_wall_time_s\": " + json_number(rec.estimated_wall_s) +
         ", \"beyond_reach\": " + str(rec.beyond_reach) +
         ", \"cost_model\": " + str(rec.cost_model) + "}";
    return j;
}

AccuracyReport worst_of(const std::vector<AccuracyReport>& reports) {
    AccuracyReport w;
    w.merged = static_cast<int>(reports.size());
    w.project = std::to_string(reports.size()) + (reports.size() == 1 ? " case" : " cases");
    AccuracyRecommendation& rec = w.recommendation;
    rec.feasible = true;
    std::vector<std::string> beyond; // quantities beyond reach in any report, in first order
    for (const AccuracyReport& r : reports) {
        w.threshold = std::max(w.threshold, r.threshold);
        for (const AccuracyRow& row : r.rows) {
            auto it = std::find_if(w.rows.begin(), w.rows.end(), [&](const AccuracyRow& x) {
                return x.quantity == row.quantity;
            });
            if (it == w.rows.end()) {
                w.rows.push_back(row);
                w.rows.back().from = r.project;
            } else if (!row.negligible && (it->negligible || worst_part(row) > worst_part(*it))) {
                *it = row;
                it->from = r.project;
            }
        }
        // The note on assumed orders holds for all; the others name their case.
        for (const std::string& n : r.notes) {
            const std::string note = n.rfind("*:", 0) == 0 ? n : r.project + ": " + n;
            if (std::find(w.notes.begin(), w.notes.end(), note) == w.notes.end())
                w.notes.push_back(note);
        }
        const AccuracyRecommendation& a = r.recommendation;
        if (!a.needed) continue;
        rec.needed = true;
        rec.grid_refinement = std::max(rec.grid_refinement, a.grid_refinement);
        rec.step_refinement = std::max(rec.step_refinement, a.step_refinement);
        if (!a.feasible) rec.feasible = false;
        for (std::size_t start = 0; start < a.beyond_reach.size();) {
            const std::size_t end =
                std::min(a.beyond_reach.find(", ", start), a.beyond_reach.size());
            const std::string name = a.beyond_reach.substr(start, end - start);
            if (std::find(beyond.begin(), beyond.end(), name) == beyond.end())
                beyond.push_back(name);
            start = end + 2;
        }
    }
    for (const std::string& name : beyond)
        rec.beyond_reach += (rec.beyond_reach.empty() ? "" : ", ") + name;
    // Every report at the shared refinement; the costliest one's grid, step and time stand for
    // the sweep.
    rec.estimated_wall_s = -1;
    for (const AccuracyReport& r : reports) {
        if (r.runs.size() < 5) continue;
        const AccuracyRun& base = r.runs[0];
        const int bins = (base.bins - 1) * rec.grid_refinement + 1;
        const long long steps = static_cast<long long>(base.steps) * rec.step_refinement;
        const CostModel cost = fit_cost(r.runs);
        const double wall = cost.wall(bins, steps);
        if (wall > rec.estimated_wall_s) {
            rec.estimated_wall_s = wall;
            rec.bins = bins;
            rec.volume_ratio = std::pow(base.volume_ratio, 1.0 / rec.grid_refinement);
            rec.step_s = base.step_s / rec.step_refinement;
            rec.steps =
                static_cast<int>(std::min<long long>(steps, std::numeric_limits<int>::max()));
            rec.cost_model = r.project + ": " + cost_text(cost);
        }
    }
    if (rec.estimated_wall_s < 0) rec.estimated_wall_s = 0;
    return w;
}

} // namespace quon
