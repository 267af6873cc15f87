// Project loader: checks the header of a ".qprj" file and stores the values of its four
// sections (Ambient, Particle, Simulation, Zone) in the inputs as they are read, then refuses
// values that the chosen run cannot compute with.
#include "src/model/stages.h"

#include "quon/constants.h"
#include "quon/run.h"
#include "src/model/diagnostics.h"
#include "src/model/messages.h"
#include "src/model/reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quon {

namespace {

// What the loader is reading, for the report of a reader error, and where.
struct Loading {
    Context& context;
    ProjectReader reader;
    FieldLines& lines;
    const char* what = "header, magic";
    std::string token; // the last token read
    bool token_read = false;
};

std::string next(Loading& l, const char* what, int mode = 0) {
    l.what = what;
    l.token_read = false;
    l.token = l.reader.next_token(mode);
    l.token_read = true;
    return l.token;
}

int read_int(Loading& l, const char* what) {
    const std::string token = next(l, what);
    const int value = to_int(token);
    // strtol stops at the first character that is no digit: "1e2" reads as 1. Said only to
    // the front ends that list such findings; the legacy client's output has no room for it.
    if (token.find_first_not_of("+-0123456789") != std::string::npos)
        l.context.findings.push_back(
            {l.reader.token_line, std::string(what) + ": the token \"" + token +
                                      "\" was read as the integer " + std::to_string(value)});
    return value;
}

template <class Field> void read_int(Loading& l, const char* what, Field& field) {
    field = static_cast<Field>(read_int(l, what));
    l.lines[&field] = l.reader.token_line;
}

// Reals pass through 32-bit precision before they are widened.
void read_real(Loading& l, const char* what, double& field, double divisor = 0) {
    const double value = static_cast<double>(to_float(next(l, what)));
    field = divisor != 0 ? value / divisor : value;
    l.lines[&field] = l.reader.token_line;
}

int line_of(const FieldLines& lines, const void* field) {
    const auto at = lines.find(field);
    return at != lines.end() ? at->second : 0;
}

// FATAL report of a value the run cannot use; the value is shown in the unit of the file.
void refuse(Context& context, int project_line, int line, const char* section, const char* field,
            double value, const char* allowed) {
    char text[256];
    std::snprintf(text, sizeof text, "%s section: %s %g is not allowed; %s.", section, field, value,
                  allowed);
    report_at(context, project_line, level_fatal, library_source, line, text, "");
}

void refuse_int(Loading& l, int line, const char* section, const char* field, int value,
                const char* allowed) {
    char text[256];
    std::snprintf(text, sizeof text, "%s section: %s %d is not allowed; %s.", section, field, value,
                  allowed);
    report_at(l.context, l.reader.token_line, level_fatal, library_source, line, text, "");
}

void read_terminator(Loading& l, const char* what, bool ambient, int line) {
    if (next(l, what, 1) == "-999") return;
    if (ambient)
        log_message(l.context, Level::error, true,
                    "Expected section terminator -999, Ambient data.");
    try {
        report_at(l.context, l.reader.token_line, level_fatal, library_source, line,
                  "Expected section terminator ", "-999", "");
    } catch (Error& e) {
        e.field = what;
        e.found = l.token;
        e.at_terminator = true;
        throw;
    }
}

} // namespace

int check_version(Context& context, const std::string& text) {
    if (text.size() > 8) log_message(context, Level::note, true, "QPRJ version too long.");
    int major = 0, minor = 0, patch = 0; // numbers that cannot be read show as 0
    const int numbers = std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &patch);
    log_message(context, Level::note, true, "QPRJ version = %d.%d.%d", major, minor, patch);
    int differ = numbers == 3 ? 0 : 1; // a version without all three numbers is not 0.4.0
    if (major != 0) {
        log_message(context, Level::note, true, "Incorrect QPRJ version.");
        differ = 1;
    }
    if (minor != 4) {
        log_message(context, Level::note, true, "Incorrect QPRJ version.");
        differ = 1;
    }
    if (patch != 0) {
        log_message(context, Level::note, true, "Incorrect QPRJ version.");
        differ = 1;
    }
    return differ;
}

namespace {

void read_ambient(Loading& l, Inputs& in) {
    read_real(l, "Ambient section, air temperature", in.temperature_k);
    read_real(l, "Ambient section, air pressure", in.pressure_atm, constants::pa_per_atm);
    read_terminator(l, "Ambient section, terminator", true, line_ambient_end);
}

void read_particle(Loading& l, Inputs& in) {
    const char* section = "Particle";
    const int type = read_int(l, "Particle section, distribution type");
    ZoneInputs& zone = in.zones[0];
    zone.distribution = static_cast<Distribution>(type);
    l.lines[&zone.distribution] = l.reader.token_line;
    if (type < 0 || type > 2)
        refuse_int(l, line_distribution, section, "distribution type", type,
                   "use 0 (log-normal), 1 (monodisperse) or 2 (Smoluchowski)");
    read_int(l, "Particle section, number of size bins", in.bin_count);
    if (in.bin_count > max_bins)
        refuse_int(l, line_bin_count, section, "number of size bins", in.bin_count,
                   "at most 1290 bins fit the splitting tables");
    read_real(l, "Particle section, first-bin radius", in.first_radius_cm);
    read_real(l, "Particle section, volume ratio", in.volume_ratio);
    read_real(l, "Particle section, particle density", in.density_g_cm3);
    read_real(l, "Particle section, geometric mean diameter", zone.gmd_um);
    read_real(l, "Particle section, geometric standard deviation", zone.gsd);
    read_real(l, "Particle section, number concentration", zone.number_cm3);
    in.component_count = 1;
    read_terminator(l, "Particle section, terminator", false, line_particle_end);
}

void read_simulation(Loading& l, Inputs& in) {
    const char* section = "Simulation";
    read_real(l, "Simulation section, time step", in.step_s);
    read_real(l, "Simulation section, simulated time", in.duration_s);
    const int method = read_int(l, "Simulation section, deposition method");
    in.zones[0].deposition = static_cast<Deposition>(method);
    l.lines[&in.zones[0].deposition] = l.reader.token_line;
    if (method < 0 || method > 4)
        refuse_int(l, line_deposition, section, "deposition method", method,
                   "use 0 (none), 1, 2 (Lai/Nazaroff), 3 or 4");
    const int kernel = read_int(l, "Simulation section, kernel type");
    in.kernel = static_cast<Kernel>(kernel);
    l.lines[&in.kernel] = l.reader.token_line;
    if (kernel < 0 || kernel > 2)
        refuse_int(l, line_kernel, section, "kernel type", kernel,
                   "use 0 (none), 1 (Brownian) or 2 (constant)");
    read_terminator(l, "Simulation section, terminator", false, line_simulation_end);
    if (!step_count_fits(in.step_s, in.duration_s)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Simulation section: time step %g s and simulated time %g s give no step "
                      "count; the time step must be above 0, the simulated time 0 or above, and "
                      "their ratio below 2147483648.",
                      in.step_s, in.duration_s);
        report_at(l.context, line_of(l.lines, &in.duration_s), level_fatal, library_source,
                  line_step_count, text, "");
    }
}

void read_zone(Loading& l, Inputs& inputs) {
    ZoneInputs& in = inputs.zones[0];
    read_real(l, "Zone section, floor area", in.floor_m2);
    read_real(l, "Zone section, wall area", in.wall_m2);
    read_real(l, "Zone section, zone volume", in.volume_m3);
    read_real(l, "Zone section, air-change rate", in.air_changes_per_s, constants::s_per_h);
    read_real(l, "Zone section, friction velocity", in.friction_velocity_m_s);
    read_real(l, "Zone section, free-stream velocity", in.free_stream_velocity_m_s);
    read_real(l, "Zone section, characteristic length", in.characteristic_length_m);
    read_terminator(l, "Zone section, terminator", false, line_zone_end);
}

int read_all(Loading& l, const std::string& path, Inputs& in, LegacyRefusal& refusal) {
    Context& context = l.context;
    log_message(context, Level::note, true, "Reading project file: %s (%s, %d)", path.c_str(),
                library_source, line_loader_log);
    report(context, level_note, library_source, line_reading_note,
           "Reading project file: ", path.c_str(), " and writing via error()", "");

    const std::string magic = next(l, "header, magic");
    if (magic != "QUON") {
        log_message(context, Level::error, true, "%s is not a QUON input file.", path.c_str());
        refusal = {"its first token is not QUON.", line_not_project, l.reader.token_line};
        return 1;
    }
    const std::string version = next(l, "header, version");
    if (check_version(context, version) != 0) {
        refusal = {version.empty() ? std::string("it ends before its version.")
                                   : "its version " + version + " is not 0.4.0.",
                   line_bad_version, l.reader.token_line};
        return 1;
    }
    read_int(l, "header, detail bits", in.detail_bits);
    read_ambient(l, in);
    read_particle(l, in);
    read_simulation(l, in);
    read_zone(l, in);
    return 0;
}

} // namespace

int read_project(Context& context, std::istream& stream, const std::string& path, Inputs& in,
                 LegacyRefusal& refusal, FieldLines& lines) {
    Loading l{context, ProjectReader(stream), lines, "header, magic", {}, false};
    return read_all(l, path, in, refusal);
}

// Refuses values that the chosen run would use and that can only give non-finite or
// meaningless results.
void check_inputs(Context& context, const Inputs& in, const FieldLines& lines) {
    Context& c = context;
    const ZoneInputs& z = in.zones[0];
    const struct {
        const char* section;
        const char* field;
        double value;
        const void* at;
    } reals[] = {
        {"Ambient", "air temperature (K)", in.temperature_k, &in.temperature_k},
        {"Ambient", "air pressure (Pa)", in.pressure_atm * constants::pa_per_atm, &in.pressure_atm},
        {"Particle", "first-bin radius (cm)", in.first_radius_cm, &in.first_radius_cm},
        {"Particle", "volume ratio", in.volume_ratio, &in.volume_ratio},
        {"Particle", "particle density (g/cm3)", in.density_g_cm3, &in.density_g_cm3},
        {"Particle", "geometric mean diameter (um)", z.gmd_um, &z.gmd_um},
        {"Particle", "geometric standard deviation", z.gsd, &z.gsd},
        {"Particle", "number concentration (#/cm3)", z.number_cm3, &z.number_cm3},
        {"Simulation", "time step (s)", in.step_s, &in.step_s},
        {"Simulation", "simulated time (s)", in.duration_s, &in.duration_s},
        {"Zone", "floor area (m2)", z.floor_m2, &z.floor_m2},
        {"Zone", "wall area (m2)", z.wall_m2, &z.wall_m2},
        {"Zone", "zone volume (m3)", z.volume_m3, &z.volume_m3},
        {"Zone", "air-change rate (1/h)", z.air_changes_per_s * constants::s_per_h,
         &z.air_changes_per_s},
        {"Zone", "friction velocity (m/s)", z.friction_velocity_m_s, &z.friction_velocity_m_s},
        {"Zone", "free-stream velocity (m/s)", z.free_stream_velocity_m_s,
         &z.free_stream_velocity_m_s},
        {"Zone", "characteristic length (m)", z.characteristic_length_m,
         &z.characteristic_length_m},
    };
    for (const auto& r : reals)
        if (!std::isfinite(r.value))
            refuse(c, line_of(lines, r.at), line_not_finite, r.section, r.field, r.value,
                   "it must be a finite number");

    auto at = [&](const void* field) { return line_of(lines, field); };
    const bool lognormal = z.distribution == Distribution::lognormal;
    if (!(in.temperature_k > 0))
        refuse(c, at(&in.temperature_k), line_temperature, "Ambient", "air temperature (K)",
               in.temperature_k, "it must be above 0");
    if (!(in.pressure_atm > 0))
        refuse(c, at(&in.pressure_atm), line_pressure, "Ambient", "air pressure (Pa)",
               in.pressure_atm * constants::pa_per_atm, "it must be above 0");
    if (!(in.first_radius_cm > 0))
        refuse(c, at(&in.first_radius_cm), line_first_radius, "Particle", "first-bin radius (cm)",
               in.first_radius_cm, "it must be above 0");
    if (!(in.volume_ratio > 1))
        refuse(c, at(&in.volume_ratio), line_volume_ratio, "Particle", "volume ratio",
               in.volume_ratio, "it must be above 1 (the grid must increase)");
    if (lognormal && !(z.gmd_um > 0))
        refuse(c, at(&z.gmd_um), line_gmd, "Particle", "geometric mean diameter (um)", z.gmd_um,
               "it must be above 0 for a log-normal start");
    if (lognormal && !(z.gsd > 1))
        refuse(c, at(&z.gsd), line_gsd, "Particle", "geometric standard deviation", z.gsd,
               "it must be above 1 for a log-normal start");
    if (z.number_cm3 < 0)
        refuse(c, at(&z.number_cm3), line_number, "Particle", "number concentration (#/cm3)",
               z.number_cm3, "it must be 0 or above");

    const bool laiNazaroff = has_settling_arrays(z.deposition);
    if ((in.kernel == Kernel::brownian || laiNazaroff) && !(in.density_g_cm3 > 0))
        refuse(c, at(&in.density_g_cm3), line_density, "Particle", "particle density (g/cm3)",
               in.density_g_cm3,
               "it must be above 0 for the Brownian kernel and deposition methods 1 and 2");
    if (laiNazaroff) {
        if (z.characteristic_length_m > 0 && !(z.volume_m3 > 0))
            refuse(c, at(&z.volume_m3), line_zone_volume, "Zone", "zone volume (m3)", z.volume_m3,
                   "it must be above 0 for deposition methods 1 and 2");
        if (z.floor_m2 < 0)
            refuse(c, at(&z.floor_m2), line_floor_area, "Zone", "floor area (m2)", z.floor_m2,
                   "it must be 0 or above");
        if (z.wall_m2 < 0)
            refuse(c, at(&z.wall_m2), line_wall_area, "Zone", "wall area (m2)", z.wall_m2,
                   "it must be 0 or above");
    }
    if (z.air_changes_per_s < 0)
        refuse(c, at(&z.air_changes_per_s), line_air_change, "Zone", "air-change rate (1/h)",
               z.air_changes_per_s * constants::s_per_h, "it must be 0 or above");

    // The top bin as the grid builds it: the sum of two of its volumes must stay finite.
    const int n = in.bin_count;
    if (n >= 1 && in.first_radius_cm > 0 && in.volume_ratio > 1) {
        const double top = std::pow(in.volume_ratio, (n - 1.0) / 3.0) * in.first_radius_cm;
        const double volume = top * constants::four_thirds_pi * top * top;
        if (!std::isfinite(volume + volume)) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "Particle section: %d bins with volume ratio %g from radius %g cm put "
                          "the top bin beyond the range of numbers; use fewer bins or a smaller "
                          "volume ratio.",
                          n, in.volume_ratio, in.first_radius_cm);
            report_at(c, at(&in.bin_count), level_fatal, library_source, line_grid_overflow, text,
                      "");
        }
    }
}

Inputs load_legacy_project(Context& context, std::istream& stream, const std::string& path) {
    Inputs in;
    LegacyRefusal refusal;
    FieldLines lines;
    Loading l{context, ProjectReader(stream), lines, "header, magic", {}, false};
    int refused = 0;
    try {
        refused = read_all(l, path, in, refusal);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        try {
            report_at(context, l.reader.token_line, level_fatal, library_source, line_read_error,
                      "Cannot read project file ", path.c_str(), " (", l.what, "): ", e.what(), "");
        } catch (Error& refusal) {
            refusal.field = l.what;
            refusal.found = l.token_read ? l.token : std::string();
            throw;
        }
    }
    if (refused != 0)
        report_at(context, refusal.project_line, level_fatal, library_source, refusal.line,
                  path.c_str(), " is not a valid project file: ", refusal.text.c_str(), "");
    check_inputs(context, in, lines);
    return in;
}

void refuse_same_file(Context& context, const std::string& project_path) {
    report(context, level_fatal, library_source, line_same_file,
           "The results would overwrite the project file ", project_path.c_str(),
           "; give the project file another extension than .qsim.", "");
}

void report_results_write_failure(Context& context, const std::string& results_path) {
    report(context, level_error, library_source, line_results_write,
           "Could not write the results file ", results_path.c_str(), " completely.", "");
}

} // namespace quon
