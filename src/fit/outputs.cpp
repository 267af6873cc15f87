// What a fit writes: fit.json, fit.csv, the fitted projects and the summary on the screen.
#include "quon/fit.h"

#include "quon/series.h"
#include "quon/sweep.h"
#include "src/fit/project.h"
#include "src/output/columns.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace quon::fit {

namespace {

using output::json_number;
using output::printf_number;

std::string json_strings(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + json_string(list[i]);
    return out + "]";
}

std::string json_interval(const Interval& iv) {
    if (!iv.given) return "null";
    return "[" + json_number(iv.lower) + ", " + json_number(iv.upper) + "]";
}

const char* noise_name(Noise::Kind k) {
    switch (k) {
    case Noise::Kind::relative:
        return "relative";
    case Noise::Kind::absolute:
        return "absolute";
    case Noise::Kind::counting:
        return "counting";
    }
    return "";
}

std::string g4(double v) {
    return printf_number("%.4g", v);
}

std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s;
}

} // namespace

void write_fit_json(const FitResult& r, const std::string& version, const std::string& command_line,
                    std::ostream& out) {
    out << "{\n";
    out << "  \"program\": \"quon fit\",\n";
    out << "  \"version\": " << json_string(version) << ",\n";
    out << "  \"command_line\": " << json_string(command_line) << ",\n";
    out << "  \"experiments\": [";
    for (std::size_t e = 0; e < r.experiments.size(); ++e) {
        const FitResult::ExperimentFacts& x = r.experiments[e];
        out << (e ? "," : "") << "\n    {\"name\": " << json_string(x.name)
            << ", \"project\": " << json_string(x.project) << ", \"data\": " << json_string(x.data)
            << ", \"quantity\": " << json_string(x.column) << ", \"zone\": " << json_string(x.zone)
            << ", \"set\": " << json_strings(x.sets) << ", \"own\": " << json_strings(x.own)
            << ", \"samples\": " << x.samples << ", \"points\": " << x.points
            << ", \"skipped_nan\": " << x.skipped_nan
            << ", \"open_channels_left_out\": " << x.open_channels << "}";
    }
    out << "\n  ],\n";
    out << "  \"noise\": {\"model\": \"" << noise_name(r.noise.kind)
        << "\", \"text\": " << json_string(r.noise.text) << ", \"level\": "
        << (r.noise.level_given && r.noise.kind != Noise::Kind::counting
                ? json_number(r.noise.level)
                : "null")
        << ", \"flow_l_min\": "
        << (r.noise.kind == Noise::Kind::counting ? json_number(r.noise.flow_l_min) : "null")
        << ", \"sample_s\": "
        << (r.noise.kind == Noise::Kind::counting ? json_number(r.noise.sample_s) : "null")
        << "},\n";
    out << "  \"stop\": {\"converged\": " << (r.converged ? "true" : "false")
        << ", \"reason\": " << json_string(r.stop_reason) << ", \"iterations\": " << r.iterations
        << "},\n";
    out << "  \"runs\": {\"total\": " << r.runs << ", \"search\": " << r.runs_search
        << ", \"covariance\": " << r.runs_covariance << ", \"profile\": " << r.runs_profile
        << ", \"bootstrap\": " << r.runs_bootstrap << ", \"threads\": " << r.jobs
        << ", \"wall_time_s\": " << json_number(r.wall_s) << "},\n";
    out << "  \"residuals\": {\"points\": " << r.n << ", \"parameters\": " << r.p
        << ", \"degrees_of_freedom\": " << r.dof
        << ", \"sum_of_squares\": " << json_number(r.sum_squares)
        << ", \"residual_sd\": " << json_number(r.residual_sd)
        << ", \"t_0975\": " << json_number(r.t_quantile) << "},\n";
    out << "  \"identifiable\": " << (r.identifiable ? "true" : "false") << ",\n";
    out << "  \"parameters\": [";
    for (std::size_t j = 0; j < r.parameters.size(); ++j) {
        const ParameterResult& p = r.parameters[j];
        out << (j ? "," : "") << "\n    {\"name\": " << json_string(p.name)
            << ", \"key\": " << json_string(p.key)
            << ", \"experiment\": " << json_string(p.experiment) << ", \"scale\": \""
            << (p.log ? "log" : "linear") << "\", \"start\": " << json_number(p.start)
            << ", \"lower\": " << json_number(p.lower) << ", \"upper\": " << json_number(p.upper)
            << ", \"estimate\": " << json_number(p.estimate)
            << ", \"standard_error\": " << json_number(p.se) << ", \"standard_error_of\": \""
            << (p.log ? "ln(estimate)" : "estimate")
            << "\", \"interval_95\": " << json_interval(p.interval)
            << ", \"identifiable\": " << (p.identifiable ? "true" : "false")
            << ", \"verdict\": " << json_string(p.verdict)
            << ", \"at_bound\": " << (p.at_bound ? "true" : "false")
            << ", \"trades_with\": " << json_strings(p.trades_with)
            << ", \"separate_with\": " << json_string(p.separate_with)
            << ", \"profile_95\": " << json_interval(p.profile)
            << ", \"bootstrap_95\": " << json_interval(p.bootstrap) << "}";
    }
    out << "\n  ],\n";
    out << "  \"correlation\": [";
    for (std::size_t i = 0; i < r.correlation.size(); ++i) {
        out << (i ? "," : "") << "\n    [";
        for (std::size_t j = 0; j < r.correlation[i].size(); ++j)
            out << (j ? ", " : "") << json_number(r.correlation[i][j]);
        out << "]";
    }
    out << "\n  ],\n";
    out << "  \"singular_values\": [";
    for (std::size_t i = 0; i < r.singular_values.size(); ++i)
        out << (i ? ", " : "") << json_number(r.singular_values[i]);
    out << "],\n";
    out << "  \"bootstrap\": ";
    if (r.bootstrap_replicates > 0)
        out << "{\"replicates\": " << r.bootstrap_replicates
            << ", \"failed\": " << r.bootstrap_failed << ", \"seed\": " << r.seed << "}";
    else
        out << "null";
    out << ",\n";
    out << "  \"warnings\": " << json_strings(r.warnings) << "\n";
    out << "}\n";
}

void write_fit_csv(const FitResult& r, std::ostream& out) {
    out << "experiment,zone,time_s,sample_s,lower_um,upper_um,quantity,data,model,background,"
           "residual,line\n";
    const auto num = [](double v) { return std::isfinite(v) ? output::shortest(v) : ""; };
    for (const PointResult& p : r.points)
        out << csv_field(p.experiment) << "," << csv_field(p.zone) << "," << num(p.time_s) << ","
            << num(p.sample_s) << "," << num(p.lower_um) << "," << num(p.upper_um) << ","
            << p.quantity << "," << num(p.data) << "," << num(p.model) << "," << num(p.background)
            << "," << num(p.residual) << "," << p.line << "\n";
}

std::string fitted_project_text(const FitResult& r, std::size_t experiment,
                                const std::string& out_dir, const std::string& base_name,
                                std::vector<std::pair<std::string, std::string>>& tables) {
    const FittedProject& f = r.fitted.at(experiment);
    const auto* projects =
        static_cast<const std::vector<std::unique_ptr<ProjectTemplate>>*>(r.projects.get());
    const ProjectTemplate& project = *projects->at(f.project_index);
    std::string head = "# Fitted by quon fit from " + f.project + " (experiment " + f.experiment +
                       "): quon run on this file gives the model of fit.csv.\n";
    for (const ParameterResult& p : r.parameters) {
        if (p.key.empty() || (!p.experiment.empty() && p.experiment != f.experiment)) continue;
        head += "#   " + p.key + " = " + output::shortest(p.estimate) + "  (" +
                (p.identifiable ? "identified" : "not identifiable") + ")\n";
    }
    bool set_line = false;
    for (const std::string& a : f.assignments) {
        bool estimate = false;
        for (const ParameterResult& p : r.parameters)
            estimate = estimate || (!p.key.empty() && a.rfind(p.key + "=", 0) == 0);
        if (estimate) continue;
        if (!set_line) head += "# with the fit's settings:\n";
        set_line = true;
        head += "#   " + a + "\n";
    }
    return head + "\n" + project.fitted_text(f.assignments, out_dir, base_name, tables);
}

std::string format_summary(const FitResult& r) {
    std::ostringstream out;
    out << "quon fit: " << r.n << " points of " << r.experiments.size() << " experiment"
        << (r.experiments.size() == 1 ? "" : "s") << ", " << r.p << " free parameter"
        << (r.p == 1 ? "" : "s") << ", noise " << r.noise.text << "\n";
    out << "  stop: " << r.stop_reason << " (" << r.iterations << " iteration"
        << (r.iterations == 1 ? "" : "s") << ")\n";
    out << "  runs: " << r.runs << " forward runs (search " << r.runs_search << ", covariance "
        << r.runs_covariance;
    if (r.runs_profile) out << ", profiles " << r.runs_profile;
    if (r.runs_bootstrap) out << ", bootstrap " << r.runs_bootstrap;
    out << ") on " << r.jobs << " thread" << (r.jobs == 1 ? "" : "s") << ", "
        << printf_number("%.2f", r.wall_s) << " s\n";
    out << "  residuals: standard deviation " << g4(r.residual_sd)
        << (r.noise.level_given ? " in units of the stated noise" : "") << ", " << r.dof
        << " degrees of freedom, t(0.975, " << r.dof
        << ") = " << printf_number("%.4f", r.t_quantile) << "\n\n";

    std::size_t width = 9;
    for (const ParameterResult& p : r.parameters) width = std::max(width, p.name.size());
    width += 2;
    const bool profile = std::any_of(r.parameters.begin(), r.parameters.end(),
                                     [](const ParameterResult& p) { return p.profile.given; });
    const bool bootstrap = std::any_of(r.parameters.begin(), r.parameters.end(),
                                       [](const ParameterResult& p) { return p.bootstrap.given; });
    const auto interval = [](const Interval& iv) {
        return iv.given ? g4(iv.lower) + " to " + g4(iv.upper) : std::string("-");
    };
    out << "  " << pad("parameter", width) << pad("estimate", 12) << pad("95 % interval", 24)
        << pad("se", 12);
    if (profile) out << pad("profile 95 %", 24);
    if (bootstrap) out << pad("bootstrap 95 %", 24);
    out << "verdict\n";
    for (const ParameterResult& p : r.parameters) {
        const std::string se = !p.identifiable ? std::string("-")
                               : p.log         ? printf_number("%.3g %%", 100 * p.se)
                                               : g4(p.se);
        out << "  " << pad(p.name, width) << pad(g4(p.estimate), 12)
            << pad(interval(p.interval), 24) << pad(se, 12);
        if (profile) out << pad(interval(p.profile), 24);
        if (bootstrap) out << pad(interval(p.bootstrap), 24);
        out << (p.identifiable ? "identified" : "NOT IDENTIFIABLE") << "\n";
    }
    out << "  (se of a logarithmic parameter: the standard error of its logarithm, in %; its "
           "interval is exp(ln estimate +- t se))\n";

    if (r.p > 1) {
        out << "\n  correlation\n";
        for (std::size_t i = 0; i < r.correlation.size(); ++i) {
            out << "  "
                << pad("[" + std::to_string(i + 1) + "] " + r.parameters[i].name, width + 5);
            for (std::size_t j = 0; j <= i; ++j) out << printf_number("%8.4f", r.correlation[i][j]);
            out << "\n";
        }
    }
    std::vector<std::string> lost;
    for (const ParameterResult& p : r.parameters)
        if (!p.identifiable) lost.push_back(p.name);
    if (!lost.empty()) {
        out << "\n";
        for (const ParameterResult& p : r.parameters) {
            if (p.identifiable) continue;
            out << "  " << p.name << ": " << p.verdict << ".\n";
            if (!p.trades_with.empty()) {
                out << "    It trades with ";
                for (std::size_t i = 0; i < p.trades_with.size(); ++i)
                    out << (i ? ", " : "") << p.trades_with[i];
                out << "; no interval is given. Data that would separate them: " << p.separate_with
                    << ".\n";
            } else {
                out << "    No interval is given. Data that would determine it: " << p.separate_with
                    << ".\n";
            }
        }
    }
    if (!r.converged)
        out << "\n  The stop rule was not met: the estimates are where the search stopped, and "
               "the intervals describe that point, not a minimum.\n";
    return out.str();
}

} // namespace quon::fit
