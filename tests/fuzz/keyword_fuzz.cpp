// libFuzzer target over the keyword loader and --set. The input is a project, then optionally a
// NUL byte and one --set assignment per line; each assignment is also tried on a legacy record.
// Whatever is accepted must hold only values a run can use; a refusal must be a quon::Error.
#include "quon/keyword.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool finite_all(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

bool sorted_table(const quon::DiameterTable& t, double lo, double hi) {
    if (t.diameter_um.size() < 2 || t.value.size() != t.diameter_um.size()) return false;
    for (std::size_t i = 0; i < t.diameter_um.size(); ++i) {
        if (!(t.diameter_um[i] > 0) || !(t.value[i] >= lo && t.value[i] <= hi)) return false;
        if (i > 0 && !(t.diameter_um[i] > t.diameter_um[i - 1])) return false;
    }
    return true;
}

bool schedule_ok(const quon::Schedule& s, bool on_off) {
    if (s.time_s.size() != s.value.size()) return false;
    for (std::size_t i = 0; i < s.time_s.size(); ++i) {
        if (!finite_all({s.time_s[i], s.value[i]})) return false;
        if (i == 0 ? s.time_s[0] != 0 : !(s.time_s[i] > s.time_s[i - 1])) return false;
        if (on_off ? (s.value[i] != 0 && s.value[i] != 1) : !(s.value[i] >= 0)) return false;
    }
    return true;
}

// Channels with stated edges (a measured sample): above 0, each upper above its lower, sorted
// and not overlapping, values 0 or above.
bool channels_ok(const std::vector<double>& lower, const std::vector<double>& upper,
                 const std::vector<double>* values) {
    if (lower.empty() || upper.size() != lower.size()) return false;
    if (values && values->size() != lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (!(lower[i] > 0) || !(upper[i] > lower[i]) || !std::isfinite(upper[i])) return false;
        if (i > 0 && !(lower[i] >= upper[i - 1])) return false;
        if (values && !((*values)[i] >= 0 && std::isfinite((*values)[i]))) return false;
    }
    return true;
}

// A number over time: times finite and strictly increasing, values allowed.
bool series_ok(const quon::TimeSeries& s, double lo, double hi) {
    if (s.time_s.size() != s.value.size()) return false;
    for (std::size_t i = 0; i < s.time_s.size(); ++i) {
        if (!std::isfinite(s.time_s[i]) || !(s.value[i] >= lo && s.value[i] <= hi)) return false;
        if (i > 0 && !(s.time_s[i] > s.time_s[i - 1])) return false;
    }
    return true;
}

bool size_ok(const quon::SizeDistribution& d) {
    if (d.from_channels)
        return d.modes.empty() && channels_ok(d.lower_um, d.upper_um, &d.dN_dlog10Dp_cm3);
    if (d.from_table) return d.modes.empty() && sorted_table(d.table, 0, HUGE_VAL);
    if (d.modes.empty()) return false;
    for (const auto& m : d.modes)
        if (!finite_all({m.number_cm3}) || !(m.number_cm3 >= 0) || !(m.gmd_um > 0) ||
            !(m.gsd > 1) || !std::isfinite(m.gsd) || !std::isfinite(m.gmd_um))
            return false;
    return true;
}

// What the legacy loader promises the stages, over the record.
bool legacy_usable(const quon::Inputs& in) {
    const quon::ZoneInputs& z = in.zones[0];
    const bool lai_nazaroff = z.deposition == quon::Deposition::lai_nazaroff_mixed ||
                              z.deposition == quon::Deposition::lai_nazaroff;
    const bool lognormal = z.distribution == quon::Distribution::lognormal && !z.initial_given;
    return finite_all({in.temperature_k, in.pressure_atm, in.first_radius_cm, in.volume_ratio,
                       in.density_g_cm3, z.gmd_um, z.gsd, z.number_cm3, in.step_s, in.duration_s,
                       z.floor_m2, z.wall_m2, z.volume_m3, z.air_changes_per_s,
                       z.friction_velocity_m_s, z.free_stream_velocity_m_s,
                       z.characteristic_length_m}) &&
           in.temperature_k > 0 && in.pressure_atm > 0 && in.first_radius_cm > 0 &&
           in.volume_ratio > 1 && in.bin_count <= 30000 && z.number_cm3 >= 0 &&
           (!lognormal || (z.gmd_um > 0 && z.gsd > 1)) && in.step_s > 0 && in.duration_s >= 0 &&
           (in.duration_s + 1e-5) / in.step_s < 2147483648.0 &&
           ((in.kernel != quon::Kernel::brownian && !lai_nazaroff) || in.density_g_cm3 > 0) &&
           (!lai_nazaroff || ((z.characteristic_length_m <= 0 || z.volume_m3 > 0) &&
                              z.floor_m2 >= 0 && z.wall_m2 >= 0)) &&
           z.air_changes_per_s >= 0;
}

bool factor_ok(const quon::SizeFactor& f) {
    return f.from_table ? sorted_table(f.table, 0, 1) : (f.value >= 0 && f.value <= 1);
}

bool place_ok(const quon::Inputs& in, int place) {
    return place == quon::outdoors || (place >= 0 && place < static_cast<int>(in.zones.size()));
}

// The network of format 2: every path between two places, flows 0 or above, each zone's air
// balanced to its tolerance at every change.
bool network_usable(const quon::Inputs& in) {
    if (in.format != 2 && (in.zones.size() != 1 || !in.flows.empty() || !in.exhausts.empty() ||
                           !in.flow_tables.empty()))
        return false;
    for (const auto& f : in.flows)
        if (!place_ok(in, f.from) || !place_ok(in, f.to) || f.from == f.to ||
            !std::isfinite(f.flow_m3_h) || f.flow_m3_h < 0 ||
            !schedule_ok(f.schedule_m3_h, false) ||
            (f.penetration_given && (f.from != quon::outdoors || !factor_ok(f.penetration))) ||
            !factor_ok(f.filter_efficiency))
            return false;
    for (const auto& x : in.exhausts)
        if (x.zone < 0 || !place_ok(in, x.zone) || !place_ok(in, x.makeup_from) ||
            x.makeup_from == x.zone || !(x.flow_m3_h >= 0) || !std::isfinite(x.flow_m3_h) ||
            !(x.capture_efficiency >= 0 && x.capture_efficiency <= 1) || !schedule_ok(x.on, true))
            return false;
    for (const auto& t : in.flow_tables)
        for (const auto& r : t.rows)
            if (!place_ok(in, r.from) || !place_ok(in, r.to) || r.from == r.to ||
                !(r.flow_m3_h >= 0) || !std::isfinite(r.flow_m3_h) || !(r.time_s >= 0))
                return false;
    for (const auto& at : quon::air_balance(in))
        for (const auto& z : at.zones) {
            const double tol =
                z.flow_table >= 0 ? in.flow_tables[z.flow_table].balance_tolerance : 1e-9;
            if (!(std::fabs(z.in_m3_h - z.out_m3_h) <= tol * std::max(z.in_m3_h, z.out_m3_h)))
                return false;
        }
    for (std::size_t i = 1; i < in.zones.size(); ++i)
        if (!(in.zones[i - 1].name < in.zones[i].name)) return false; // by name, each once
    return true;
}

// What the keyword loader promises of each zone.
bool zone_usable(const quon::Inputs& in, const quon::ZoneInputs& z) {
    const bool lai_nazaroff = z.deposition == quon::Deposition::lai_nazaroff_mixed ||
                              z.deposition == quon::Deposition::lai_nazaroff;
    if (!finite_all({z.floor_m2, z.wall_m2, z.volume_m3, z.air_changes_per_s,
                     z.friction_velocity_m_s, z.free_stream_velocity_m_s,
                     z.characteristic_length_m}) ||
        z.air_changes_per_s < 0 || (in.zones.size() > 1 && !(z.volume_m3 > 0)) ||
        !(z.ceiling_m2 == -1 || z.ceiling_m2 >= 0) || !std::isfinite(z.ceiling_m2))
        return false;
    if (z.floor_m2 < 0 || z.wall_m2 < 0 || z.volume_m3 < 0 || z.characteristic_length_m < 0 ||
        z.friction_velocity_m_s < 0 || z.free_stream_velocity_m_s < 0)
        return false;
    if (lai_nazaroff &&
        (!(z.volume_m3 > 0) || !(z.friction_velocity_m_s > 0 || z.free_stream_velocity_m_s > 0)))
        return false;
    if ((!z.sources.empty() || !z.filters.empty()) && !(z.volume_m3 > 0)) return false;
    if (z.initial_given && !size_ok(z.initial)) return false;
    if (!schedule_ok(z.ventilation_per_h, false)) return false;
    for (const auto& s : z.sources)
        if (!size_ok(s.size) || !series_ok(s.rate_over_time, 0, HUGE_VAL) ||
            !finite_all({s.number_rate_per_s, s.start_s, s.duration_s, s.repeat_every_s}) ||
            s.number_rate_per_s < 0 || s.start_s < 0 || s.duration_s < 0 || s.repeat_count < 1 ||
            (s.repeat_count > 1 && !(s.repeat_every_s > 0 && s.repeat_every_s >= s.duration_s)))
            return false;
    for (const auto& f : z.filters)
        if (!std::isfinite(f.flow_m3_h) || f.flow_m3_h < 0 || !schedule_ok(f.on, true) ||
            (f.efficiency_from_table ? !sorted_table(f.efficiency_table, 0, 1)
                                     : !(f.efficiency >= 0 && f.efficiency <= 1)))
            return false;
    const auto& d = z.measured_deposition;
    if (d.kind == quon::MeasuredDeposition::Kind::rate && !(d.rate_per_h >= 0)) return false;
    if (d.kind == quon::MeasuredDeposition::Kind::table && !sorted_table(d.table, 0, HUGE_VAL))
        return false;
    return std::isfinite(d.multiplier) && d.multiplier >= 0;
}

// The keyword project's own promises on top of the legacy ones.
bool keyword_usable(const quon::Inputs& in) {
    if (!legacy_usable(in) || in.bin_count < 1 || in.component_count != 1) return false;
    if (!(in.output_every_s >= 0) || !std::isfinite(in.output_every_s)) return false;
    // Outdoor air over time: a size distribution at each time, or totals with the shape.
    const auto& over = in.outdoor.over_time;
    if (over.sizes.empty() ? over.total_cm3.size() != over.time_s.size()
                           : over.sizes.size() != over.time_s.size())
        return false;
    for (std::size_t i = 0; i < over.time_s.size(); ++i)
        if (!std::isfinite(over.time_s[i]) || (i > 0 && !(over.time_s[i] > over.time_s[i - 1])) ||
            (over.sizes.empty() ? !(over.total_cm3[i] >= 0) : !size_ok(over.sizes[i])))
            return false;
    if (!series_ok(in.outdoor.penetration_over_time, 0, 1)) return false;
    for (const auto& ins : in.instruments)
        if (!channels_ok(ins.lower_um, ins.upper_um, nullptr) ||
            (ins.diameter_type == "optical" && ins.optical_table.empty()) ||
            !(ins.density_g_cm3 > 0) || !(ins.shape_factor > 0))
            return false;
    if (in.outdoor.present &&
        (!(over.given() && !over.sizes.empty() ? in.outdoor.size.modes.empty()
                                               : size_ok(in.outdoor.size)) ||
         (in.outdoor.penetration_from_table
              ? !sorted_table(in.outdoor.penetration_table, 0, 1)
              : !(in.outdoor.penetration >= 0 && in.outdoor.penetration <= 1))))
        return false;
    for (const auto& z : in.zones)
        if (!zone_usable(in, z)) return false;
    return network_usable(in);
}

// The room example as the legacy loader holds it.
quon::Inputs legacy_room() {
    quon::Inputs in;
    in.component_count = 1;
    in.temperature_k = static_cast<double>(298.15f);
    in.bin_count = 70;
    in.first_radius_cm = static_cast<double>(6e-7f);
    in.step_s = 1;
    in.duration_s = 3600;
    in.zones[0].deposition = quon::Deposition::lai_nazaroff;
    in.kernel = quon::Kernel::brownian;
    in.zones[0].floor_m2 = 10;
    in.zones[0].wall_m2 = 40;
    in.zones[0].volume_m3 = 30;
    in.zones[0].air_changes_per_s = 0.5 / 3600.0;
    in.zones[0].friction_velocity_m_s = static_cast<double>(0.01f);
    in.zones[0].characteristic_length_m = 2.5;
    return in;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string text = input.substr(0, nul);
    std::vector<std::string> sets;
    if (nul != std::string::npos) {
        std::istringstream lines(input.substr(nul + 1));
        std::string line;
        while (std::getline(lines, line) && sets.size() < 8) sets.push_back(line);
    }

    try {
        const quon::LoadedProject p =
            quon::load_keyword_text(text, "fuzz.toml", QUON_FUZZ_TABLES, sets);
        if (!keyword_usable(p.inputs)) __builtin_trap();
    } catch (const quon::Error&) {
    }

    for (const auto& s : sets) {
        quon::Inputs room = legacy_room();
        try {
            quon::apply_set_legacy(room, s);
        } catch (const quon::Error&) {
            continue;
        }
        if (!legacy_usable(room)) __builtin_trap();
    }
    return 0;
}
