// Sweep plans: the --vary lists, the full grid and the Latin-hypercube sample, and the checks
// of a plan against its base before any case runs.
#include "quon/sweep.h"

#include "quon/files.h"
#include "quon/keyword.h"
#include "quon/memory.h"
#include "quon/run.h"
#include "quon/simulation.h"
#include "src/research/output/columns.h"
#include "src/research/sweep_sample.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace quon {

namespace {

// A sweep directory numbers its cases with five digits.
constexpr std::size_t kMaxCases = 100000;

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto p = s.find(at, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

bool parse_double(const std::string& text, double& x) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, x);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(x);
}

bool parse_count(const std::string& text, long long& n) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, n);
    return r.ec == std::errc() && r.ptr == end;
}

using output::shortest;

[[noreturn]] void refuse(const std::string& text) {
    throw SweepError(text);
}

// A uniform integer in [0, range), without the bias of a plain modulo.
std::uint64_t uniform_below(std::mt19937_64& rng, std::uint64_t range) {
    const std::uint64_t threshold = (0 - range) % range; // 2^64 mod range
    std::uint64_t x;
    do x = rng();
    while (x < threshold);
    return x % range;
}

// A uniform double in [0, 1) from the top 53 bits of one draw.
double uniform01(std::mt19937_64& rng) {
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// The point at fraction t of the range, in the value (lin) or in log10 of it (log).
double at_fraction(const SweepAxis& a, double t) {
    if (a.kind == SweepAxis::Kind::lin) return a.lo + (a.hi - a.lo) * t;
    const double l = std::log10(a.lo), h = std::log10(a.hi);
    return std::pow(10.0, l + (h - l) * t);
}

// A value or key that a line of cases.csv or a message could not hold as it is.
bool has_control(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

void check_keys(const std::vector<SweepAxis>& axes) {
    if (axes.empty()) refuse("a sweep needs at least one --vary KEY=LIST");
    std::set<std::string> seen;
    for (const SweepAxis& a : axes)
        if (!seen.insert(a.key).second) refuse("--vary " + a.key + " is given twice");
}

void refuse_distributions(const std::vector<SweepAxis>& axes) {
    for (const SweepAxis& a : axes)
        if (a.kind == SweepAxis::Kind::distribution)
            refuse("--vary " + a.key + "=" + a.text +
                   ": a distribution needs --sample monte-carlo:N");
}

} // namespace

SweepAxis parse_vary(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        refuse("--vary " + text +
               ": needs KEY=LIST, for example ventilation.air_changes_per_h=0.5,1,2");
    SweepAxis a;
    a.key = trim(text.substr(0, eq));
    const std::string list = trim(text.substr(eq + 1));
    const std::string at = "--vary " + text + ": ";
    if (has_control(text))
        refuse("--vary " + a.key +
               ": a key or value holds a control character (a newline, a "
               "tab); no setting takes one");
    if (a.key.empty()) refuse(at + "the key is empty");
    if (a.key.find_first_of(" \t,:") != std::string::npos)
        refuse(at + "\"" + a.key + "\" is not a dotted key");
    if (list.empty()) refuse(at + "the list is empty");
    a.text = list;
    if (names_distribution(list)) {
        a.kind = SweepAxis::Kind::distribution;
        a.distribution = parse_distribution(list, at);
        return a;
    }
    const bool lin = list.rfind("lin:", 0) == 0, log = list.rfind("log:", 0) == 0;
    if (lin || log) {
        a.kind = lin ? SweepAxis::Kind::lin : SweepAxis::Kind::log;
        const std::vector<std::string> p = split(list.substr(4), ':');
        if (p.size() != 3) refuse(at + "a range is " + list.substr(0, 4) + "LO:HI:N");
        long long n = 0;
        if (!parse_double(trim(p[0]), a.lo)) refuse(at + "LO \"" + p[0] + "\" is not a number");
        if (!parse_double(trim(p[1]), a.hi)) refuse(at + "HI \"" + p[1] + "\" is not a number");
        if (!parse_count(trim(p[2]), n) || n < 2)
            refuse(at + "N \"" + p[2] + "\" is not a whole number of at least 2");
        if (n > static_cast<long long>(kMaxCases))
            refuse(at + "N is above " + std::to_string(kMaxCases));
        if (!(a.lo < a.hi)) refuse(at + "LO must be below HI");
        if (log && !(a.lo > 0)) refuse(at + "a log: range needs LO above 0");
        for (long long i = 0; i < n; ++i) {
            const double x =
                i == 0       ? a.lo
                : i == n - 1 ? a.hi
                             : at_fraction(a, static_cast<double>(i) / static_cast<double>(n - 1));
            a.values.push_back(shortest(x));
        }
        return a;
    }
    std::set<std::string> seen;
    for (const std::string& raw : split(list, ',')) {
        const std::string v = trim(raw);
        if (v.empty()) refuse(at + "a value of the list is empty");
        if (!seen.insert(v).second) refuse(at + "the value " + v + " is listed twice");
        a.values.push_back(v);
    }
    return a;
}

SweepAxis list_axis(const std::string& key, const std::vector<std::string>& values) {
    SweepAxis a = parse_vary(key + "=0");
    if (values.empty()) refuse("vary " + key + ": no values");
    std::set<std::string> seen;
    for (const std::string& v : values) {
        if (v.empty()) refuse("vary " + key + ": a value is empty");
        if (has_control(v))
            refuse("vary " + key +
                   ": a value holds a control character (a newline, a tab); no "
                   "setting takes one");
        if (!seen.insert(v).second) refuse("vary " + key + ": the value " + v + " is listed twice");
    }
    a.values = values;
    return a;
}

SweepSample parse_sample(const std::string& text) {
    SweepSample sample;
    long long n = 0;
    const bool latin = text.rfind("latin:", 0) == 0;
    const bool monte_carlo = text.rfind("monte-carlo:", 0) == 0;
    const std::string count = latin ? text.substr(6) : monte_carlo ? text.substr(12) : "";
    if ((!latin && !monte_carlo) || !parse_count(count, n) || n < 1)
        refuse("--sample " + text +
               ": use latin:N or monte-carlo:N with N a whole number of at least 1");
    if (n > static_cast<long long>(kMaxCases))
        refuse("--sample " + text + ": N is above " + std::to_string(kMaxCases));
    sample.kind = latin ? SweepSample::Kind::latin : SweepSample::Kind::monte_carlo;
    sample.n = static_cast<int>(n);
    return sample;
}

SweepPlan full_grid(const std::vector<SweepAxis>& axes) {
    check_keys(axes);
    refuse_distributions(axes);
    SweepPlan plan;
    std::size_t count = 1;
    for (const SweepAxis& a : axes) {
        plan.keys.push_back(a.key);
        count *= a.values.size();
        if (count > kMaxCases)
            refuse("the grid has more than " + std::to_string(kMaxCases) +
                   " cases; use --sample latin:N");
    }
    plan.values.assign(count, std::vector<std::string>(axes.size()));
    for (std::size_t c = 0; c < count; ++c) {
        std::size_t rest = c;
        for (std::size_t k = axes.size(); k-- > 0;) {
            plan.values[c][k] = axes[k].values[rest % axes[k].values.size()];
            rest /= axes[k].values.size();
        }
    }
    return plan;
}

SweepPlan latin_hypercube(const std::vector<SweepAxis>& axes, int n, std::uint64_t seed) {
    check_keys(axes);
    refuse_distributions(axes);
    if (n < 1) refuse("a Latin-hypercube sample needs at least one case");
    std::mt19937_64 rng(seed);
    SweepPlan plan;
    plan.values.assign(n, std::vector<std::string>(axes.size()));
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const SweepAxis& a = axes[k];
        plan.keys.push_back(a.key);
        // Fisher-Yates: case c falls in stratum order[c].
        std::vector<std::size_t> order(n);
        for (int i = 0; i < n; ++i) order[i] = i;
        for (std::size_t i = n - 1; i > 0; --i)
            std::swap(order[i], order[uniform_below(rng, i + 1)]);
        for (int c = 0; c < n; ++c) {
            if (a.kind == SweepAxis::Kind::list) {
                plan.values[c][k] = a.values[order[c] % a.values.size()];
                continue;
            }
            const double t = (static_cast<double>(order[c]) + uniform01(rng)) / n;
            // Rounding may carry the top of the last stratum onto HI; keep it inside.
            const double x = std::min(std::max(at_fraction(a, t), a.lo), a.hi);
            plan.values[c][k] = shortest(x);
        }
    }
    return plan;
}

std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() &&
                       word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_-./+=:@%,") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

// Whether one dotted path lies in or over the other.
bool keyword_base(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext != ".qprj";
}

std::string refusal_text(const Error& e) {
    return e.text.empty() ? e.what() : e.text;
}

} // namespace

void check_sweep(const SweepSetup& setup, int at_once, const std::atomic<bool>* stop) {
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    const SweepPlan& plan = setup.plan;
    const bool keyword = keyword_base(setup.base);
    std::string text;
    try {
        text = read_file_bounded(setup.base, input_file_limit);
    } catch (const FileError& e) {
        refuse(e.what());
    }
    const std::string base_dir = std::filesystem::path(setup.base).parent_path().string();

    // Two keys that change one setting would leave one axis without effect.
    if (keyword) {
        std::vector<std::vector<std::string>> changed;
        for (const std::string& key : plan.keys) {
            try {
                changed.push_back(key_settings(text, setup.base, key));
            } catch (const Error& e) {
                refuse("--vary " + key + ": " + refusal_text(e));
            }
        }
        for (std::size_t i = 0; i < plan.keys.size(); ++i)
            for (std::size_t j = i + 1; j < plan.keys.size(); ++j)
                for (const std::string& a : changed[i])
                    for (const std::string& b : changed[j])
                        if (same_setting(a, b))
                            refuse("--vary " + plan.keys[i] + " and --vary " + plan.keys[j] +
                                   " name one setting of the base (" +
                                   (a.size() <= b.size() ? a : b) + "); vary it once");
    }

    // A distribution draws real numbers: a key of names or of whole numbers cannot take them.
    for (const std::string& vary : setup.vary) {
        SweepAxis a;
        try {
            a = parse_vary(vary);
        } catch (const SweepError&) {
            continue; // the plan was made from it: it parsed then
        }
        if (a.kind != SweepAxis::Kind::distribution) continue;
        KeyValueKind kind = KeyValueKind::other;
        try {
            kind = keyword ? key_value_kind(text, setup.base, a.key) : legacy_key_value_kind(a.key);
        } catch (const Error& e) {
            refuse("--vary " + a.key + ": " + refusal_text(e));
        }
        if (kind == KeyValueKind::integer)
            refuse("--vary " + vary + ": " + a.key +
                   " takes whole numbers, which a distribution does not draw; vary it by a list");
        if (kind == KeyValueKind::other)
            refuse("--vary " + vary + ": " + a.key +
                   " takes no number drawn from a distribution (it is a name, a schedule or a "
                   "table); vary it by a list");
    }

    // A Monte Carlo sample draws many values of each key from a range of them: its smallest
    // and its largest stand for the rest, since a key's allowed values are a range.
    const bool sampled = setup.sample.rfind("monte-carlo:", 0) == 0;
    std::vector<std::set<std::string>> checked(plan.keys.size());
    for (std::size_t k = 0; sampled && k < plan.keys.size(); ++k) {
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        std::string lo_text, hi_text;
        bool numbers = true;
        for (const auto& row : plan.values) {
            double x = 0;
            if (!parse_double(row[k], x)) {
                numbers = false;
                break;
            }
            if (x < lo) lo = x, lo_text = row[k];
            if (x > hi) hi = x, hi_text = row[k];
        }
        if (!numbers) continue;
        std::set<std::string>& skip = checked[k];
        for (const auto& row : plan.values)
            if (row[k] != lo_text && row[k] != hi_text) skip.insert(row[k]);
    }

    // Each value on its own: one that the base refuses refuses the sweep, whatever the others.
    Project legacy;
    std::unique_ptr<ParsedKeywordProject> parsed;
    try {
        if (keyword)
            parsed = std::make_unique<ParsedKeywordProject>(text, setup.base,
                                                            base_dir.empty() ? "." : base_dir);
        else
            legacy = load_project(setup.base);
    } catch (const Error& e) {
        refuse(setup.base + ": " + refusal_text(e));
    }
    // Parsed once: a sample of 100000 cases checks each of its values.
    const auto load_with = [&](const std::vector<std::string>& sets) {
        if (keyword) return parsed->load(sets).inputs;
        Inputs in = legacy.inputs;
        for (const std::string& s : sets) apply_set_legacy(in, s);
        return in;
    };
    for (std::size_t k = 0; k < plan.keys.size(); ++k) {
        std::set<std::string> seen;
        for (const auto& row : plan.values) {
            if (stopped()) return;
            const std::string& v = row[k];
            if (!seen.insert(v).second || checked[k].count(v)) continue;
            try {
                load_with({plan.keys[k] + "=" + v});
                continue;
            } catch (const Error& e) {
                // Refused beside the base's other values; in its cases the other varied keys
                // may make it good (a repeat count with its repeat interval).
                bool some_case = false;
                for (std::size_t c = 0; c < plan.values.size() && !some_case; ++c) {
                    if (plan.values[c][k] != v) continue;
                    std::vector<std::string> sets;
                    for (std::size_t j = 0; j < plan.keys.size(); ++j)
                        sets.push_back(plan.keys[j] + "=" + plan.values[c][j]);
                    try {
                        load_with(sets);
                        some_case = true;
                    } catch (const Error&) {
                    }
                }
                if (!some_case)
                    refuse("--vary " + plan.keys[k] + "=" + v +
                           ": every case with this value is "
                           "refused: " +
                           refusal_text(e));
            }
        }
    }

    // The memory of at_once of the largest case; only a key of the grid changes its size.
    if (at_once <= 0) return;
    bool grid_varies = false;
    for (const std::string& key : plan.keys)
        grid_varies = grid_varies || key.rfind("grid.", 0) == 0;
    Inputs largest;
    std::string which = "the base";
    std::size_t most = 0;
    const std::size_t cases = grid_varies ? plan.values.size() : 1;
    for (std::size_t c = 0; c < cases; ++c) {
        if (stopped()) return;
        std::vector<std::string> sets;
        if (grid_varies)
            for (std::size_t k = 0; k < plan.keys.size(); ++k)
                sets.push_back(plan.keys[k] + "=" + plan.values[c][k]);
        Inputs in;
        try {
            in = load_with(sets);
        } catch (const Error&) {
            continue; // refused for its combination of values: it allocates nothing
        }
        const std::size_t bytes = estimate_memory_bytes(in, true);
        if (bytes > most) {
            most = bytes;
            largest = in;
            if (grid_varies) {
                char name[32];
                std::snprintf(name, sizeof name, "case-%05zu", c);
                which = name;
            }
        }
    }
    const int n = static_cast<int>(
        std::min<std::size_t>(plan.values.size(), static_cast<std::size_t>(at_once)));
    try {
        check_memory(largest, true, n,
                     which + " (grid.bins = " + std::to_string(largest.bin_count) + ")");
    } catch (const Error& e) {
        refuse(e.what());
    }
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

} // namespace quon
