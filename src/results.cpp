// The results file (a header and the size distribution at the start and at the end) and the
// end-of-run number and volume balance in the run log.
#include "src/diagnostics.h"
#include "src/run_record.h"

#include <charconv>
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
        write_snapshot(*out, run, run.inputs().step_s * 0);
    };
    o.on_finish = [out](const Run& run, const Balance&) {
        write_snapshot(*out, run, run.time_s());
    };
    return o;
}

Balance write_summary(Run::Record& r) {
    Context& c = r.context;
    const Inputs& in = r.inputs;
    const Grid& g = r.grid;
    const State& s = r.state;
    SolverWork& work = r.work;
    const int n = in.bin_count;
    const int components = in.component_count;
    log_message(c, 0, 1, "\n===== solveQuon() completed %d of %d time steps.", work.completed,
                work.planned);

    for (int m = 1; m <= components; ++m) {
        work.volume_initial[m] = 0;
        work.volume_final[m] = 0;
    }
    double numInit = 0, numFinal = 0;
    for (int k = 1; k <= n; ++k) {
        // Removed volumes become removed numbers at the volume of the bin they left.
        const double dep = s.removed_deposition[k] / g.volume_cm3[k];
        const double acr = s.removed_air_change[k] / g.volume_cm3[k];
        work.volume_initial[1] += g.volume_cm3[k] * s.initial_number[k];
        work.volume_final[1] += (dep + s.number_conc[k] + acr) * g.volume_cm3[k];
        numInit += s.initial_number[k];
        numFinal += s.number_conc[k];
        numFinal += dep;
        numFinal += acr;
    }
    for (int m = 2; m <= components; ++m)
        for (int k = 1; k <= n; ++k) {
            work.volume_initial[m] += s.initial_number[work.component_rows[m][k]];
            work.volume_final[m] += s.volume_conc[work.component_rows[m][k]];
        }

    log_message(c, 0, 1, "NumInit NumFinal");
    log_message(c, 0, 1, "%11.5e %11.5e (#/cm3)", numInit, numFinal);
    log_message(c, 0, 1, "    VolInit    VolFinal");
    log_message(c, 0, 1, "%11.5e %11.5e (cm3/cm3)", work.volume_initial[1], work.volume_final[1]);
    log_message(c, 0, 1, "%11.5e %11.5e (um3/cm3)", work.volume_initial[1] * 1e12,
                work.volume_final[1] * 1e12);
    log_message(c, 0, 1, "Diff(Final-Init) %11.5e (#/cm3)", numFinal - numInit);
    log_message(c, 0, 1, "TotalVolInit/VolFinal %11.5e \"(1.0 = >Vol conserved exactly)",
                work.volume_initial[1] / work.volume_final[1]);
    for (int m = 2; m <= components; ++m)
        log_message(c, 0, 1,
                    "Vol comp %d, VolBef/VolAft = %11.5e (if 1.0 => vol conserved exactly).", m - 1,
                    work.volume_initial[m] / work.volume_final[m]);

    log_message(c, 0, 1, "\n\"===== PARTICLE DISTRIBUTION DATA (final) =====");
    log_message(c, 0, 1, "   bin     dia(um) dist(#/cm3)");
    if (c.log_mode > 0)
        for (int k = 1; k <= n; ++k) {
            // "%6d %11.5e %11.5e", formed with to_chars.
            char text[64];
            char* at = right_aligned(text, k, 6);
            *at++ = ' ';
            at = right_aligned(at, g.diameter_um[k], 11);
            *at++ = ' ';
            at = right_aligned(at, s.number_conc[k], 11);
            *at = '\0';
            log_message(c, 0, 1, "%s", text);
        }

    Balance b;
    b.completed_steps = work.completed;
    b.planned_steps = work.planned;
    b.number_initial_cm3 = numInit;
    b.number_final_cm3 = numFinal;
    for (int m = 1; m <= components; ++m) {
        b.volume_initial.push_back(work.volume_initial[m]);
        b.volume_final.push_back(work.volume_final[m]);
    }
    return b;
}

} // namespace quon
