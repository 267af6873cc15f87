// The results file (a header and the size distribution at the start and at the end) and the
// end-of-run number and volume balance in the run log.
#include "src/diagnostics.h"
#include "src/run_record.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <locale>
#include <ostream>
#include <string>
#include <type_traits>

namespace quon {

namespace {

// Whether the stream writes numbers as printf in the C locale does: then a line of the
// distribution can be formed with to_chars, which gives the same characters.
bool plain_numbers(const std::ostream& out) {
    const std::ios::fmtflags flags = out.flags();
    const std::ios::fmtflags changed = std::ios::showpos | std::ios::uppercase |
                                       std::ios::showpoint | std::ios::showbase | std::ios::fixed;
    const std::ios::fmtflags base = flags & std::ios::basefield;
    return (flags & changed) == 0 && (base == std::ios::dec || base == 0) && out.width() == 0 &&
           out.getloc() == std::locale::classic();
}

// "%.6e" of x at at; gives the end.
char* scientific6(char* at, char* end, double x) {
    return std::to_chars(at, end, x, std::chars_format::scientific, 6).ptr;
}

// x as printf writes it with "%<width>d" (int) or "%<width>.5e" (double) at at; gives the end.
// The room at at is 32 characters.
template <class T> char* right_aligned(char* at, T x, int width) {
    char digits[32];
    char* end;
    if constexpr (std::is_same_v<T, double>)
        end =
            std::to_chars(digits, digits + sizeof digits, x, std::chars_format::scientific, 5).ptr;
    else
        end = std::to_chars(digits, digits + sizeof digits, x).ptr;
    const int length = static_cast<int>(end - digits);
    for (int pad = length; pad < width; ++pad) *at++ = ' ';
    std::memcpy(at, digits, static_cast<std::size_t>(length));
    return at + length;
}

} // namespace

void write_snapshot(std::ostream& out, const Run& run, double t) {
    const BinValues diameter = run.diameter_um();
    const BinValues number = run.number_cm3();
    out << "!time(s)\n";
    out << t << '\n';
    out << "!bin\tD(um)\tN(#/cm3)\n";
    const int n = run.bin_count();
    if (n >= 1 && plain_numbers(out)) {
        // Each line as the stream would write it, the stream left as the lines leave it.
        std::string text;
        char line[96];
        char* const end = line + sizeof line;
        for (int k = 1; k <= n; ++k) {
            char* at = std::to_chars(line, end, static_cast<unsigned>(k)).ptr;
            *at++ = '\t';
            at = scientific6(at, end, diameter[k - 1]);
            *at++ = '\t';
            at = scientific6(at, end, number[k - 1]);
            *at++ = '\n';
            text.append(line, static_cast<std::size_t>(at - line));
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.precision(6);
        out.unsetf(std::ios::scientific);
    } else {
        for (int k = 1; k <= n; ++k) {
            out.precision(6);
            out.setf(std::ios::scientific);
            out << static_cast<unsigned>(k) << "\t" << diameter[k - 1] << "\t" << number[k - 1]
                << '\n';
            out.unsetf(std::ios::scientific);
        }
    }
    // One flush a snapshot, not one a line: a reader of a pipe still gets each one once complete.
    out.flush();
}

Observer results_observer(std::ostream& results) {
    Observer o;
    std::ostream* out = &results;
    o.on_start = [out](const Run& run) {
        *out << "!nBins\tsimTime(s)\n";
        *out << run.inputs().bin_count << "\t" << run.inputs().duration_s << '\n';
        // The start's time written as every snapshot's, steps times the step: 0 steps.
        write_snapshot(*out, run, run.inputs().step_s * 0);
    };
    o.on_finish = [out](const Run& run, const Balance&) {
        write_snapshot(*out, run, run.time_s());
    };
    return o;
}

namespace {

// The legacy balance: removed particles counted at the volume of the bin they left, beside the
// airborne ones, per component.
void legacy_balance(Run::Record& r, Balance& b) {
    Context& c = r.context;
    const Inputs& in = r.inputs;
    const Grid& g = r.grid;
    const State& s = r.zones[0].state;
    SolverWork& work = r.work;
    const int n = in.bin_count;
    const int components = in.component_count;
    for (int m = 1; m <= components; ++m) {
        work.volume_initial[m] = 0;
        work.volume_final[m] = 0;
    }
    double number_initial = 0, number_final = 0;
    for (int k = 1; k <= n; ++k) {
        // Removed volumes become removed numbers at the volume of the bin they left.
        const double dep = s.removed_deposition[k] / g.volume_cm3[k];
        const double acr = s.removed_air_change[k] / g.volume_cm3[k];
        work.volume_initial[1] += g.volume_cm3[k] * s.initial_number[k];
        work.volume_final[1] += (dep + s.number_conc[k] + acr) * g.volume_cm3[k];
        number_initial += s.initial_number[k];
        number_final += s.number_conc[k];
        number_final += dep;
        number_final += acr;
    }
    for (int m = 2; m <= components; ++m)
        for (int k = 1; k <= n; ++k) {
            work.volume_initial[m] += s.initial_number[work.component_rows[m][k]];
            work.volume_final[m] += s.volume_conc[work.component_rows[m][k]];
        }

    log_message(c, Level::plain, true, "NumInit NumFinal");
    log_message(c, Level::plain, true, "%11.5e %11.5e (#/cm3)", number_initial, number_final);
    log_message(c, Level::plain, true, "    VolInit    VolFinal");
    log_message(c, Level::plain, true, "%11.5e %11.5e (cm3/cm3)", work.volume_initial[1],
                work.volume_final[1]);
    log_message(c, Level::plain, true, "%11.5e %11.5e (um3/cm3)", work.volume_initial[1] * 1e12,
                work.volume_final[1] * 1e12);
    log_message(c, Level::plain, true, "Diff(Final-Init) %11.5e (#/cm3)",
                number_final - number_initial);
    log_message(c, Level::plain, true,
                "TotalVolInit/VolFinal %11.5e \"(1.0 = >Vol conserved exactly)",
                work.volume_initial[1] / work.volume_final[1]);
    for (int m = 2; m <= components; ++m)
        log_message(c, Level::plain, true,
                    "Vol comp %d, VolBef/VolAft = %11.5e (if 1.0 => vol conserved exactly).", m - 1,
                    work.volume_initial[m] / work.volume_final[m]);

    b.number_initial_cm3 = number_initial;
    b.number_final_cm3 = number_final;
    for (int m = 1; m <= components; ++m) {
        b.volume_initial.push_back(work.volume_initial[m]);
        b.volume_final.push_back(work.volume_final[m]);
    }
}

// "Number in (#/cm3): initial X, emitted Y, ..." over the pathways of one direction.
void amounts_line(Context& c, const char* what, const char* unit, const char* first_name,
                  double first, const Accounts& a, Direction direction, bool volume) {
    std::string line = std::string(what) + " (" + unit + "): " + first_name + " ";
    char number[32];
    const double scale = volume ? 1e12 : 1.0;
    std::snprintf(number, sizeof number, "%.5e", first * scale);
    line += number;
    for (const PathwayInfo& p : pathways) {
        if (p.direction != direction || (volume && !p.moves_volume) || !a.is_counted(p.pathway))
            continue;
        const Amount& x = a[p.pathway];
        std::snprintf(number, sizeof number, "%.5e",
                      (volume ? x.volume_cm3_cm3 : x.number_cm3) * scale);
        line += std::string(", ") + p.name + " " + number;
    }
    log_message(c, Level::plain, true, "%s", line.c_str());
}

// The balance of a run whose step adds particles or removes them in more ways than the legacy
// removal: what came in (initial, emitted, infiltrated) against where it is (airborne and
// every way out), from the accounts.
// What came in and where it went, for a zone or the building: the initial and airborne
// particles and every pathway's amounts, per cm3 of the air they are counted in.
struct Tally {
    double number_initial = 0, number_airborne = 0, volume_initial = 0, volume_airborne = 0;
    Accounts accounts;
};

Tally zone_tally(const Run::Record& r, std::size_t z) {
    const Grid& g = r.grid;
    const State& s = r.zones[z].state;
    const int n = r.inputs.bin_count;
    Tally t;
    t.accounts = accounts_totals(r.zones[z].accounts, n >= 1 ? &g.volume_cm3[1] : nullptr, nullptr);
    for (int k = 1; k <= n; ++k) {
        t.number_initial += s.initial_number[k];
        t.number_airborne += s.number_conc[k];
        t.volume_initial += g.volume_cm3[k] * s.initial_number[k];
        t.volume_airborne += s.number_conc[k] * g.volume_cm3[k];
    }
    return t;
}

// The building's tally: each zone's weighted by its share of the building's air.
Tally building_tally(const Run::Record& r) {
    double air = 0;
    for (const ZoneInputs& z : r.inputs.zones) air += z.volume_m3;
    Tally b;
    for (std::size_t z = 0; z < r.zones.size(); ++z) {
        const Tally t = zone_tally(r, z);
        const double w = r.inputs.zones[z].volume_m3 / air;
        b.number_initial += t.number_initial * w;
        b.number_airborne += t.number_airborne * w;
        b.volume_initial += t.volume_initial * w;
        b.volume_airborne += t.volume_airborne * w;
        for (const PathwayInfo& p : pathways) {
            b.accounts[p.pathway].number_cm3 += t.accounts[p.pathway].number_cm3 * w;
            b.accounts[p.pathway].volume_cm3_cm3 += t.accounts[p.pathway].volume_cm3_cm3 * w;
            if (t.accounts.is_counted(p.pathway))
                b.accounts.counted[static_cast<std::size_t>(p.pathway)] = true;
        }
    }
    return b;
}

void print_balance(Context& c, const Tally& t, Balance& b) {
    const Accounts& a = t.accounts;
    double volume_in = t.volume_initial, volume_out = t.volume_airborne;
    for (const PathwayInfo& p : pathways) {
        if (p.direction == Direction::in) volume_in += a[p.pathway].volume_cm3_cm3;
        if (p.direction == Direction::out) volume_out += a[p.pathway].volume_cm3_cm3;
    }
    log_message(c, Level::plain, true, "NumInit NumFinal");
    log_message(c, Level::plain, true, "%11.5e %11.5e (#/cm3, NumFinal airborne)", t.number_initial,
                t.number_airborne);
    log_message(c, Level::plain, true, "    VolInit    VolFinal");
    log_message(c, Level::plain, true, "%11.5e %11.5e (cm3/cm3)", volume_in, volume_out);
    log_message(c, Level::plain, true, "%11.5e %11.5e (um3/cm3)", volume_in * 1e12,
                volume_out * 1e12);
    log_message(c, Level::plain, true, "Diff(Final-Init) %11.5e (#/cm3)",
                t.number_airborne - t.number_initial);
    log_message(c, Level::plain, true,
                "TotalVolInit/VolFinal %11.5e \"(1.0 = >Vol conserved exactly)",
                volume_in / volume_out);
    std::string in = "VolInit = initial", out = "VolFinal = airborne";
    for (const PathwayInfo& p : pathways) {
        if (!a.is_counted(p.pathway)) continue;
        if (p.direction == Direction::in) in += std::string(" + ") + p.name;
        if (p.direction == Direction::out && p.moves_volume) out += std::string(" + ") + p.name;
    }
    log_message(c, Level::plain, true, "%s; %s", in.c_str(), out.c_str());
    amounts_line(c, "Number in", "#/cm3", "initial", t.number_initial, a, Direction::in, false);
    amounts_line(c, "Number out", "#/cm3", "airborne", t.number_airborne, a, Direction::out, false);
    amounts_line(c, "Volume in", "um3/cm3", "initial", t.volume_initial, a, Direction::in, true);
    amounts_line(c, "Volume out", "um3/cm3", "airborne", t.volume_airborne, a, Direction::out,
                 true);

    b.number_initial_cm3 = t.number_initial;
    b.number_final_cm3 = t.number_airborne;
    b.volume_initial = {volume_in};
    b.volume_final = {volume_out};
    b.accounts = a;
}

// The balance of a run whose step adds particles or removes them in more ways than the legacy
// removal: what came in (initial, emitted, infiltrated) against where it is (airborne and
// every way out), from the accounts; with several zones each zone's and then the building's.
void accounts_balance(Run::Record& r, Balance& b) {
    Context& c = r.context;
    if (r.zones.size() == 1) {
        print_balance(c, zone_tally(r, 0), b);
        return;
    }
    for (std::size_t z = 0; z < r.zones.size(); ++z) {
        log_message(c, Level::plain, true, "\n===== ZONE %s =====", r.inputs.zones[z].name.c_str());
        print_balance(c, zone_tally(r, z), b);
    }
    log_message(c, Level::plain, true, "\n===== BUILDING (per cm3 of its air) =====");
    print_balance(c, building_tally(r), b);
}

} // namespace

Balance write_summary(Run::Record& r) {
    Context& c = r.context;
    const Grid& g = r.grid;
    SolverWork& work = r.work;
    const int n = r.inputs.bin_count;
    log_message(c, Level::plain, true, "\n===== solveQuon() completed %d of %d time steps.",
                work.completed, work.planned);
    Balance b;
    b.completed_steps = work.completed;
    b.planned_steps = work.planned;
    bool exact = false;
    for (const Zone& z : r.zones) exact = exact || z.exact_exchange;
    if (exact || r.zones.size() > 1) {
        accounts_balance(r, b);
    } else {
        legacy_balance(r, b);
        b.accounts =
            accounts_totals(r.zones[0].accounts, n >= 1 ? &g.volume_cm3[1] : nullptr, nullptr);
    }

    for (std::size_t z = 0; z < r.zones.size(); ++z) {
        const State& s = r.zones[z].state;
        if (r.zones.size() == 1)
            log_message(c, Level::plain, true,
                        "\n\"===== PARTICLE DISTRIBUTION DATA (final) =====");
        else
            log_message(c, Level::plain, true,
                        "\n\"===== PARTICLE DISTRIBUTION DATA (final, zone %s) =====",
                        r.inputs.zones[z].name.c_str());
        log_message(c, Level::plain, true, "   bin     dia(um) dist(#/cm3)");
        if (c.log_mode <= 0) continue;
        for (int k = 1; k <= n; ++k) {
            // "%6d %11.5e %11.5e", formed with to_chars.
            char text[64];
            char* at = right_aligned(text, k, 6);
            *at++ = ' ';
            at = right_aligned(at, g.diameter_um[k], 11);
            *at++ = ' ';
            at = right_aligned(at, s.number_conc[k], 11);
            *at = '\0';
            log_message(c, Level::plain, true, "%s", text);
        }
    }
    return b;
}

} // namespace quon
