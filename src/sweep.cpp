// Sweep plans: the --vary lists, the full grid and the Latin-hypercube sample.
#include "quon/sweep.h"
#include "src/output/columns.h"

#include <algorithm>
#include <charconv>
#include <cmath>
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

void check_keys(const std::vector<SweepAxis>& axes) {
    if (axes.empty()) refuse("a sweep needs at least one --vary KEY=LIST");
    std::set<std::string> seen;
    for (const SweepAxis& a : axes)
        if (!seen.insert(a.key).second) refuse("--vary " + a.key + " is given twice");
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
    if (a.key.empty()) refuse(at + "the key is empty");
    if (a.key.find_first_of(" \t,:") != std::string::npos)
        refuse(at + "\"" + a.key + "\" is not a dotted key");
    if (list.empty()) refuse(at + "the list is empty");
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

int parse_sample(const std::string& text) {
    long long n = 0;
    if (text.rfind("latin:", 0) != 0 || !parse_count(text.substr(6), n) || n < 1)
        refuse("--sample " + text + ": use latin:N with N a whole number of at least 1");
    if (n > static_cast<long long>(kMaxCases))
        refuse("--sample " + text + ": N is above " + std::to_string(kMaxCases));
    return static_cast<int>(n);
}

SweepPlan full_grid(const std::vector<SweepAxis>& axes) {
    check_keys(axes);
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
