// libFuzzer target over the token reader and the project loader. A refused project ends the
// input with quon::Error; a project that loads must hold only values the stages can use.
#include "quon/run.h"
#include "src/model/model.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

// What a loaded project promises the stages.
bool usable(const quon::Inputs& m) {
    if (m.component_count != 1) return false; // every section was read
    const double reals[] = {m.temperature_k,
                            m.pressure_atm,
                            m.first_radius_cm,
                            m.volume_ratio,
                            m.density_g_cm3,
                            m.zones[0].gmd_um,
                            m.zones[0].gsd,
                            m.zones[0].number_cm3,
                            m.step_s,
                            m.duration_s,
                            m.zones[0].floor_m2,
                            m.zones[0].wall_m2,
                            m.zones[0].volume_m3,
                            m.zones[0].air_changes_per_s,
                            m.zones[0].friction_velocity_m_s,
                            m.zones[0].free_stream_velocity_m_s,
                            m.zones[0].characteristic_length_m};
    for (double v : reals)
        if (!std::isfinite(v)) return false;
    const int distribution = static_cast<int>(m.zones[0].distribution);
    const int deposition = static_cast<int>(m.zones[0].deposition);
    const int kernel = static_cast<int>(m.kernel);
    const bool laiNazaroff = quon::has_settling_arrays(m.zones[0].deposition);
    return m.temperature_k > 0 && m.pressure_atm > 0 && m.first_radius_cm > 0 &&
           m.volume_ratio > 1 &&
           (distribution != 0 || (m.zones[0].gmd_um > 0 && m.zones[0].gsd > 1)) &&
           m.zones[0].number_cm3 >= 0 && distribution >= 0 && distribution <= 2 &&
           m.bin_count <= 1290 && deposition >= 0 && deposition <= 4 && kernel >= 0 &&
           kernel <= 2 && m.step_s > 0 && m.duration_s >= 0 &&
           m.duration_s / m.step_s < 2147483648.0 &&
           ((kernel != 1 && !laiNazaroff) || m.density_g_cm3 > 0) &&
           (!laiNazaroff ||
            ((m.zones[0].characteristic_length_m <= 0 || m.zones[0].volume_m3 > 0) &&
             m.zones[0].floor_m2 >= 0 && m.zones[0].wall_m2 >= 0)) &&
           m.zones[0].air_changes_per_s >= 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quon::Context context; // no sinks: the reports are dropped
    context.log_mode = 3;  // the log lines are still formed
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    quon::Inputs inputs;
    try {
        inputs = quon::load_legacy_project(context, stream, "fuzz.qprj");
    } catch (const quon::Error& e) {
        // A refusal is a FATAL report that names a line of this library.
        if (context.diagnostics.empty() || e.line != context.diagnostics.back().line)
            __builtin_trap();
        return 0;
    }
    // A run is prepared whenever the loader returns.
    if (!usable(inputs)) __builtin_trap();
    return 0;
}
