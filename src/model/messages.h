// Every source name and line number that a diagnostic of the library prints, in one list, so
// that a user who reports "(file quonLibrary, line N)" can be traced here. The names and
// numbers are part of the output format.
#pragma once

namespace quon {

// Source paths the library reports as its own; the report shows their base names.
inline const char* const library_source = "src/quonLibrary.cpp";
inline const char* const heap_source = "quonCommon/heap.cpp";

enum DiagnosticLine : int {
    // Loader.
    line_loader_log = 67,   // printed in the "Reading project file" log line
    line_reading_note = 68, // NOTE "Reading project file: ..."
    line_ambient_end = 155, // FATAL "Expected section terminator -999"
    line_particle_end = 185,
    line_simulation_end = 210,
    line_zone_end = 237,

    // Zone completion and splitting tables.
    line_need_volume_or_length = 484,
    line_need_free_or_friction = 501,
    line_list_overflow = 855,
    line_finish_note = 1397,

    // Refusals and reports of this library's own, from 2000 upward.
    line_read_error = 2001,    // a token that is no number, a stream that ends
    line_not_project = 2002,   // magic is not QUON
    line_bad_version = 2003,   // version is not 0.4.0
    line_distribution = 2004,  // distribution type not 0, 1, 2
    line_bin_count = 2005,     // bin count above 1290
    line_deposition = 2006,    // deposition method not 0..4
    line_kernel = 2007,        // kernel type not 0, 1, 2
    line_step_count = 2008,    // time step, simulated time, step count
    line_same_file = 2009,     // results would overwrite the project file
    line_no_deposition = 2010, // WARNING: methods 3 and 4 compute no deposition
    line_not_finite = 2011,    // a real value that is nan or inf
    line_temperature = 2012,
    line_pressure = 2013,
    line_first_radius = 2014,
    line_volume_ratio = 2015,
    line_gmd = 2016,
    line_gsd = 2017,
    line_number = 2018,
    line_density = 2019,
    line_zone_volume = 2020,
    line_floor_area = 2021,
    line_wall_area = 2022,
    line_air_change = 2023,
    line_grid_overflow = 2024, // the top bin's volume is beyond the double range
    line_results_write = 2030, // ERROR: the results file could not be written

    // Tracked allocation (heap_source).
    line_too_small = 129,
    line_allocation_failed = 144,
    line_freed_more = 364,
    line_balance_report = 368,
    line_index_order = 767,
};

} // namespace quon
