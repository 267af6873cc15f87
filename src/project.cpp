// Project loader: checks the header of a ".qprj" file and stores the values of its four
// sections (Ambient, Particle, Simulation, Zone) in the model record as they are read, then
// refuses values that the chosen run cannot compute with.
#include "src/quonLibrary.h"

#include "quonCommon/error.h"
#include "src/log.h"
#include "src/messages.h"
#include "src/model.h"
#include "src/reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// What the loader is reading, for the report of a reader error.
const char* readingWhat = "header, magic";
// Why read_project refused the file, for the driver's report.
std::string refusal;
int refusalLine = 0;

int read_int(ProjectReader& reader, const char* what) {
    readingWhat = what;
    return to_int(reader.next_token(0));
}

// Reals pass through 32-bit precision before they are widened.
double read_real(ProjectReader& reader, const char* what) {
    readingWhat = what;
    return static_cast<double>(to_float(reader.next_token(0)));
}

// FATAL report of a value the run cannot use; the value is shown in the unit of the file.
void refuse(int line, const char* section, const char* field, double value, const char* allowed) {
    char text[256];
    std::snprintf(text, sizeof text, "%s section: %s %g is not allowed; %s.", section, field, value,
                  allowed);
    error(LEVEL_FATAL, kLibrarySource, line, text, "");
}

void refuse_int(int line, const char* section, const char* field, int value, const char* allowed) {
    char text[256];
    std::snprintf(text, sizeof text, "%s section: %s %d is not allowed; %s.", section, field, value,
                  allowed);
    error(LEVEL_FATAL, kLibrarySource, line, text, "");
}

int read_terminator(ProjectReader& reader, const char* what, bool ambient, int line) {
    readingWhat = what;
    if (reader.next_token(1) == "-999") return 0;
    if (ambient) log_message(3, 1, "Expected section terminator -999, Ambient data.");
    error(LEVEL_FATAL, kLibrarySource, line, "Expected section terminator ", "-999", "");
    return 1;
}

// The planned step count must be a signed 32-bit number of steps of positive length.
bool step_count_fits(double tStep, double tSim) {
    if (!(tStep > 0) || !(tSim >= 0)) return false;
    return (tSim + 1e-5) / tStep < 2147483648.0;
}

} // namespace

int check_version(const std::string& text) {
    if (text.size() > 8) log_message(1, 1, "QPRJ version too long.");
    int major = 0, minor = 0, patch = 0; // numbers that cannot be read show as 0
    const int numbers = std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &patch);
    log_message(1, 1, "QPRJ version = %d.%d.%d", major, minor, patch);
    int differ = numbers == 3 ? 0 : 1; // a version without all three numbers is not 0.4.0
    if (major != 0) {
        log_message(1, 1, "Incorrect QPRJ version.");
        differ = 1;
    }
    if (minor != 4) {
        log_message(1, 1, "Incorrect QPRJ version.");
        differ = 1;
    }
    if (patch != 0) {
        log_message(1, 1, "Incorrect QPRJ version.");
        differ = 1;
    }
    return differ;
}

int read_ambient(ProjectReader& reader) {
    model.TKELVIN = read_real(reader, "Ambient section, air temperature");
    model._PATM = read_real(reader, "Ambient section, air pressure") / 101325.0;
    return read_terminator(reader, "Ambient section, terminator", true, kLineAmbientEnd);
}

int read_particle(ProjectReader& reader) {
    const char* section = "Particle";
    model._distType = read_int(reader, "Particle section, distribution type");
    if (model._distType < 0 || model._distType > 2) {
        refuse_int(kLineDistType, section, "distribution type", model._distType,
                   "use 0 (log-normal), 1 (monodisperse) or 2 (Smoluchowski)");
        return 1;
    }
    model._iRad = read_int(reader, "Particle section, number of size bins");
    if (model._iRad > kMaxBins) {
        refuse_int(kLineBinCount, section, "number of size bins", model._iRad,
                   "at most 1290 bins fit the splitting tables");
        return 1;
    }
    model._rad1 = read_real(reader, "Particle section, first-bin radius");
    model._vRat = read_real(reader, "Particle section, volume ratio");
    model._partRho = read_real(reader, "Particle section, particle density");
    model._geoMean = read_real(reader, "Particle section, geometric mean diameter");
    model._geoStdDev = read_real(reader, "Particle section, geometric standard deviation");
    model._numConc = read_real(reader, "Particle section, number concentration");
    model._NAERTY = 1;
    return read_terminator(reader, "Particle section, terminator", false, kLineParticleEnd);
}

int read_simulation(ProjectReader& reader) {
    const char* section = "Simulation";
    model._tStep = read_real(reader, "Simulation section, time step");
    model._tSim = read_real(reader, "Simulation section, simulated time");
    model._depMethod = read_int(reader, "Simulation section, deposition method");
    if (model._depMethod < 0 || model._depMethod > 4) {
        refuse_int(kLineDepMethod, section, "deposition method", model._depMethod,
                   "use 0 (none), 1, 2 (Lai/Nazaroff), 3 or 4");
        return 1;
    }
    model._kernelType = read_int(reader, "Simulation section, kernel type");
    if (model._kernelType < 0 || model._kernelType > 2) {
        refuse_int(kLineKernelType, section, "kernel type", model._kernelType,
                   "use 0 (none), 1 (Brownian) or 2 (constant)");
        return 1;
    }
    if (read_terminator(reader, "Simulation section, terminator", false, kLineSimulationEnd) != 0)
        return 1;
    if (!step_count_fits(model._tStep, model._tSim)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Simulation section: time step %g s and simulated time %g s give no step "
                      "count; the time step must be above 0, the simulated time 0 or above, and "
                      "their ratio below 2147483648.",
                      model._tStep, model._tSim);
        error(LEVEL_FATAL, kLibrarySource, kLineStepCount, text, "");
        return 1;
    }
    return 0;
}

int read_zone(ProjectReader& reader) {
    model._floorArea = read_real(reader, "Zone section, floor area");
    model._wallArea = read_real(reader, "Zone section, wall area");
    model._zoneVol = read_real(reader, "Zone section, zone volume");
    model._ach = read_real(reader, "Zone section, air-change rate") / 3600.0;
    model._Ufric = read_real(reader, "Zone section, friction velocity");
    model._Ufree = read_real(reader, "Zone section, free-stream velocity");
    model._Lchar = read_real(reader, "Zone section, characteristic length");
    return read_terminator(reader, "Zone section, terminator", false, kLineZoneEnd);
}

int read_project(std::istream& stream, const std::string& path) {
    ProjectReader reader(stream);
    refusalLine = 0;
    log_message(1, 1, "Reading project file: %s (%s, %d)", path.c_str(), kLibrarySource,
                kLineLoaderLog);
    error(LEVEL_NOTE, kLibrarySource, kLineReadingNote, "Reading project file: ", path.c_str(),
          " and writing via error()", "");

    readingWhat = "header, magic";
    const std::string magic = reader.next_token(0);
    if (magic != "QUON") {
        log_message(3, 1, "%s is not a QUON input file.", path.c_str());
        refusal = "its first token is not QUON.";
        refusalLine = kLineNotProject;
        return 1;
    }
    readingWhat = "header, version";
    const std::string version = reader.next_token(0);
    if (check_version(version) != 0) {
        refusal = version.empty() ? std::string("it ends before its version.")
                                  : "its version " + version + " is not 0.4.0.";
        refusalLine = kLineBadVersion;
        return 1;
    }
    model._printFlags = read_int(reader, "header, detail bits");

    if (read_ambient(reader) != 0 || read_particle(reader) != 0 || read_simulation(reader) != 0 ||
        read_zone(reader) != 0)
        return 1;
    return 0;
}

// Refuses values that the chosen run would use and that can only give non-finite or
// meaningless results.
void check_inputs() {
    const ModelState& m = model;
    const struct {
        const char* section;
        const char* field;
        double value;
    } reals[] = {
        {"Ambient", "air temperature (K)", m.TKELVIN},
        {"Ambient", "air pressure (Pa)", m._PATM * 101325.0},
        {"Particle", "first-bin radius (cm)", m._rad1},
        {"Particle", "volume ratio", m._vRat},
        {"Particle", "particle density (g/cm3)", m._partRho},
        {"Particle", "geometric mean diameter (um)", m._geoMean},
        {"Particle", "geometric standard deviation", m._geoStdDev},
        {"Particle", "number concentration (#/cm3)", m._numConc},
        {"Simulation", "time step (s)", m._tStep},
        {"Simulation", "simulated time (s)", m._tSim},
        {"Zone", "floor area (m2)", m._floorArea},
        {"Zone", "wall area (m2)", m._wallArea},
        {"Zone", "zone volume (m3)", m._zoneVol},
        {"Zone", "air-change rate (1/h)", m._ach * 3600.0},
        {"Zone", "friction velocity (m/s)", m._Ufric},
        {"Zone", "free-stream velocity (m/s)", m._Ufree},
        {"Zone", "characteristic length (m)", m._Lchar},
    };
    for (const auto& r : reals)
        if (!std::isfinite(r.value))
            refuse(kLineNotFinite, r.section, r.field, r.value, "it must be a finite number");

    if (!(m.TKELVIN > 0))
        refuse(kLineTemperature, "Ambient", "air temperature (K)", m.TKELVIN, "it must be above 0");
    if (!(m._PATM > 0))
        refuse(kLinePressure, "Ambient", "air pressure (Pa)", m._PATM * 101325.0,
               "it must be above 0");
    if (!(m._rad1 > 0))
        refuse(kLineRad1, "Particle", "first-bin radius (cm)", m._rad1, "it must be above 0");
    if (!(m._vRat > 1))
        refuse(kLineVolumeRatio, "Particle", "volume ratio", m._vRat,
               "it must be above 1 (the grid must increase)");
    if (m._distType == 0 && !(m._geoMean > 0))
        refuse(kLineGeoMean, "Particle", "geometric mean diameter (um)", m._geoMean,
               "it must be above 0 for a log-normal start");
    if (m._distType == 0 && !(m._geoStdDev > 1))
        refuse(kLineGeoStdDev, "Particle", "geometric standard deviation", m._geoStdDev,
               "it must be above 1 for a log-normal start");
    if (m._numConc < 0)
        refuse(kLineNumConc, "Particle", "number concentration (#/cm3)", m._numConc,
               "it must be 0 or above");

    const bool laiNazaroff = has_settling_arrays(m._depMethod);
    if ((m._kernelType == 1 || laiNazaroff) && !(m._partRho > 0))
        refuse(kLineDensity, "Particle", "particle density (g/cm3)", m._partRho,
               "it must be above 0 for the Brownian kernel and deposition methods 1 and 2");
    if (laiNazaroff) {
        if (m._Lchar > 0 && !(m._zoneVol > 0))
            refuse(kLineZoneVolume, "Zone", "zone volume (m3)", m._zoneVol,
                   "it must be above 0 for deposition methods 1 and 2");
        if (m._floorArea < 0)
            refuse(kLineFloorArea, "Zone", "floor area (m2)", m._floorArea,
                   "it must be 0 or above");
        if (m._wallArea < 0)
            refuse(kLineWallArea, "Zone", "wall area (m2)", m._wallArea, "it must be 0 or above");
    }
    if (m._ach < 0)
        refuse(kLineAirChange, "Zone", "air-change rate (1/h)", m._ach * 3600.0,
               "it must be 0 or above");

    // The top bin as the grid builds it: the sum of two of its volumes must stay finite.
    if (m._iRad >= 1 && m._rad1 > 0 && m._vRat > 1) {
        const double top = std::pow(m._vRat, (m._iRad - 1.0) / 3.0) * m._rad1;
        const double volume = top * 4.188790204786387 * top * top;
        if (!std::isfinite(volume + volume)) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "Particle section: %d bins with volume ratio %g from radius %g cm put "
                          "the top bin beyond the range of numbers; use fewer bins or a smaller "
                          "volume ratio.",
                          m._iRad, m._vRat, m._rad1);
            error(LEVEL_FATAL, kLibrarySource, kLineGridOverflow, text, "");
        }
    }
}

void load_project(std::istream& stream, const std::string& path) {
    int refused = 0;
    try {
        refused = read_project(stream, path);
    } catch (const std::exception& e) {
        error(LEVEL_FATAL, kLibrarySource, kLineReadError, "Cannot read project file ",
              path.c_str(), " (", readingWhat, "): ", e.what(), "");
        return;
    }
    if (refused != 0) {
        if (refusalLine != 0)
            error(LEVEL_FATAL, kLibrarySource, refusalLine, path.c_str(),
                  " is not a valid project file: ", refusal.c_str(), "");
        return;
    }
    check_inputs();
}
