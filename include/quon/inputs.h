// What a project says: every setting of a run as the project file gave it, immutable after
// loading. Derived values (air properties, a friction velocity computed from the free-stream
// velocity, ...) live in the run, never here, so the inputs still say what the file said.
#pragma once

#include <string>
#include <vector>

namespace quon {

// Initial size distribution; the numbers are the legacy project's codes.
enum class Distribution : int { lognormal = 0, monodisperse = 1, smoluchowski = 2 };

// Deposition model; 3 and 4 are legacy label-only methods that compute no deposition.
enum class Deposition : int {
    none = 0,
    lai_nazaroff_mixed = 1, // closed form from 0.01 um, numerical integral below
    lai_nazaroff = 2,       // numerical integral for every bin
    label_only_3 = 3,
    label_only_4 = 4,
};

// Coagulation kernel.
enum class Kernel : int { none = 0, brownian = 1, constant = 2 };

// How coagulation moves particles between bins: the legacy splitting of each pair's volume
// over the bins around it (semi-implicit, first order in time), or the cell-average technique
// (each cell's births given to its neighbouring pivots so that number and volume are kept,
// positive second-order time integration), which needs far fewer bins for a distribution's tail.
enum class CoagulationScheme : int { split = 0, cell_average = 1 };

// One log-normal mode of a size distribution.
struct LogNormalMode {
    double number_cm3 = 0; // total number concentration of the mode, #/cm3
    double gmd_um = 0;     // geometric mean diameter, um
    double gsd = 0;        // geometric standard deviation, > 1
};

// A table over diameter read from a CSV file (rows sorted by diameter, at least two).
// A table over diameter read from a CSV file, or given inline in the project (path and text
// empty: the project text holds it); rows sorted by diameter, at least two.
struct DiameterTable {
    std::string path;                // as the project names it, relative to the project file
    std::string text;                // the whole file, for the outputs' provenance
    std::vector<double> diameter_um; // ascending
    std::vector<double> value;       // the table's second column, in its own unit
    // Values changed by --set KEY.COLUMN[I]=V, held here and never written back to the file:
    // each assignment as given, for the outputs' provenance.
    std::vector<std::string> changes;
};

// A size distribution: log-normal modes, a table of dN/dlog10Dp (#/cm3) at channel diameters,
// or channels with stated edges (a measured sample), dN/dlog10Dp constant within each.
struct SizeDistribution {
    std::vector<LogNormalMode> modes;
    bool from_table = false;
    DiameterTable table; // value = dN/dlog10Dp, #/cm3
    bool from_channels = false;
    std::vector<double> lower_um, upper_um; // each channel's edges, sorted, not overlapping
    std::vector<double> dN_dlog10Dp_cm3;    // per channel, 0 or above
};

// How a quantity given at times goes between them: straight from one value to the next
// (piecewise linear), or each value holding until the next time (piecewise constant). Before
// the first time the first value holds, after the last the last.
enum class Interpolation : int { linear = 0, constant = 1 };

// A number over time, from a file or the project: times strictly increasing.
struct TimeSeries {
    std::vector<double> time_s;
    std::vector<double> value;
    Interpolation interpolation = Interpolation::linear;
    std::string path; // the CSV file it was read from, "" when the project holds it
    std::string text; // the whole file, for the outputs' provenance
    bool given() const { return !time_s.empty(); }
};

// A piecewise-constant function of time: value[i] holds from time_s[i] to time_s[i + 1];
// time_s ascending, time_s[0] = 0. Empty means "no schedule".
struct Schedule {
    std::vector<double> time_s;
    std::vector<double> value;
};

// Particles emitted into the zone's air, on for duration_s from start_s, repeated
// repeat_count times every repeat_every_s (repeat_count 1: once).
struct Source {
    std::string name;
    double number_rate_per_s = 0; // particles per second into the whole zone
    // The rate in particles per second over time, in place of the constant rate and its on/off
    // block (a mass rate over time is turned into it with the size distribution and density).
    TimeSeries rate_over_time;
    double mass_rate_mg_min = 0; // the mass rate the project gave, turned into the number rate
    double density_g_cm3 = 0;    // the density that turned a mass rate into number
    SizeDistribution size;       // shape only; the modes' numbers weigh the modes
    double start_s = 0;
    double duration_s = 0;
    double repeat_every_s = 0;
    int repeat_count = 1;
};

// The outdoor concentration over time: a size distribution at each time, or a total number at
// each time times the shape of Outdoor::size (normalised to one particle).
struct OutdoorOverTime {
    std::vector<double> time_s;          // strictly increasing
    std::vector<SizeDistribution> sizes; // per time; empty when totals are given
    std::vector<double> total_cm3;       // per time, #/cm3; empty when sizes are given
    Interpolation interpolation = Interpolation::linear;
    std::string source; // the [[measured]] entry or file it came from, for messages
    bool given() const { return !time_s.empty(); }
};

// Outdoor air brought in by the air change: penetration x outdoor concentration per bin.
struct Outdoor {
    bool present = false;
    SizeDistribution size;  // outdoor concentration (the shape when over_time gives totals)
    double penetration = 1; // 0..1, every size, unless the table is given
    bool penetration_from_table = false;
    DiameterTable penetration_table;  // value = penetration factor 0..1
    OutdoorOverTime over_time;        // given: the concentration over time in place of size
    TimeSeries penetration_over_time; // given: the penetration of every size over time
};

// A measured sample as a zone's initial distribution: where it came from and what of it the
// model could not take.
struct MeasuredStart {
    bool given = false;
    std::string source;  // the [[measured]] entry or file
    double at_s = 0;     // the time asked for, s on the run's clock
    double sample_s = 0; // the sample that covers it: its mid-time and length
    double sample_time_s = 0;
    int negatives = 0;          // channel values below 0 set to 0
    double open_number_cm3 = 0; // the number of open channels, left out (no edge)
};

// A filter or air cleaner: first-order loss at flow x efficiency / volume while it is on.
struct Filter {
    std::string name;
    double flow_m3_h = 0;
    double efficiency = 1; // 0..1, every size, unless the table is given
    bool efficiency_from_table = false;
    DiameterTable efficiency_table;
    Schedule on; // value 1 on, 0 off; empty: always on
};

// Deposition given by measurement instead of (or scaling) the smooth-surface model.
struct MeasuredDeposition {
    enum class Kind { computed, rate, table };
    Kind kind = Kind::computed;
    double rate_per_h = 0; // Kind::rate: the loss rate of every size, 1/h
    DiameterTable table;   // Kind::table: rate_per_h over diameter, interpolated in log Dp
    double multiplier = 1; // Kind::computed: factor on the computed rates
};

// Where an airflow starts or ends: a zone, by its index in Inputs::zones, or outdoors.
constexpr int outdoors = -1;

// One well-mixed zone: its geometry, its air change with outdoors, its deposition, its initial
// particles, its sources and filters. Zone 1 is the one zone of a legacy or format-1 project,
// filled by the legacy loader exactly as the legacy program reads its zone section.
struct ZoneInputs {
    std::string name; // "" for the one zone of a legacy or format-1 project

    // Geometry, SI as the file gives it.
    double floor_m2 = 0;
    double wall_m2 = 0;
    double ceiling_m2 = -1; // below 0: the floor's, as the legacy deposition model has it
    double volume_m3 = 0;
    double characteristic_length_m = 0; // 0 or below: the cube root of the volume

    // A balanced air change with outdoors: in at the outdoor penetration, out as exhaust.
    double air_changes_per_s = 0; // the file gives per hour; / 3600
    Schedule ventilation_per_h;   // air changes per hour over time; empty: the constant rate

    Deposition deposition = Deposition::none;
    double friction_velocity_m_s = 0;    // 0 or below: from the free-stream velocity
    double free_stream_velocity_m_s = 0; // used only when the friction velocity is not given
    MeasuredDeposition measured_deposition;

    // The start: one mode as the legacy project gives it, or several modes or a table in its
    // place.
    Distribution distribution = Distribution::lognormal;
    double gmd_um = 0.02;          // geometric mean diameter of the initial mode, um
    double gsd = 1.4;              // its geometric standard deviation
    double number_cm3 = 1000000.0; // its total number concentration, #/cm3
    bool initial_given = false;
    SizeDistribution initial;
    MeasuredStart measured_start; // initial is a measured sample

    std::vector<Source> sources;
    std::vector<Filter> filters;
};

// A factor from 0 to 1 by particle size: one value for every size, or a table over diameter.
struct SizeFactor {
    double value = 1;
    bool from_table = false;
    DiameterTable table; // value = the factor, interpolated in log Dp
};

// An airflow along one path: from a zone or outdoors to another zone or outdoors. A door is two
// flows, one each way; infiltration a flow from outdoors; an exhaust fan a flow to outdoors.
struct Flow {
    std::string name;    // "" when none is given; a sweep or fit needs one to refer to it
    int from = outdoors; // a zone's index in Inputs::zones, or outdoors
    int to = outdoors;
    double flow_m3_h = 0;   // the constant flow, unless the schedule gives it
    Schedule schedule_m3_h; // the flow over time; empty: the constant
    // A flow from outdoors brings in this share of the outdoor air's particles of each size;
    // without one, the outdoor penetration.
    bool penetration_given = false;
    SizeFactor penetration;
    // A filter in the path catches this share of each size (0: none).
    SizeFactor filter_efficiency{0, false, {}};
};

// A local exhaust with capture (a range hood): while on it draws flow_m3_h out of its zone to
// outdoors, catches at once capture_efficiency of what the named sources emit (counted as
// captured), and the same flow of make-up air comes from makeup_from.
struct Exhaust {
    std::string name;
    int zone = 0;
    double flow_m3_h = 0;
    Schedule on;                      // 1 on, 0 off over time; empty: always on
    double capture_efficiency = 0;    // 0..1
    std::vector<std::string> sources; // the zone's sources whose emission it captures
    int makeup_from = outdoors;       // a zone's index, or outdoors
};

// Path flows over time from a CSV file as a multizone airflow program exports them: each row
// holds until the next row of its path (piecewise constant); a path without a row has no flow.
struct FlowTable {
    std::string path; // as the project names it
    std::string text; // the whole file, for the outputs' provenance
    double balance_tolerance = 1e-3;
    // Where the residual of a zone that this table's flows reach goes, within the tolerance: a
    // zone's index or outdoors; and the largest such residual over the zones and the times at
    // which the flows change, m3/h (the run reports it).
    int balance_with = outdoors;
    double largest_residual_m3_h = 0;
    double air_density_kg_m3 = 0; // the file's flows were kg/s, turned into m3/h with it; 0: m3/h
    struct Row {
        double time_s = 0;
        int from = outdoors, to = outdoors;
        double flow_m3_h = 0;
    };
    std::vector<Row> rows; // by time, then as the file lists them
};

// A near field around the sources in a room, as the loader made it: the room split into the
// near-field zone and the far field (the room's name, its surfaces, its ventilation of
// air_changes_per_h x the room's volume), joined by two flows of exchange_m3_h.
struct NearField {
    bool present = false;
    int zone = -1;              // the near field's index in Inputs::zones ("near_field")
    int far_field = -1;         // the far field's index
    double room_volume_m3 = 0;  // the room's volume before the split
    double exchange_m3_h = 0;   // beta, each way
    double free_surface_m2 = 0; // 0 when exchange_m3_h was given
    double air_speed_m_s = 0;
};

// Measured size distributions a project names ([[measured]], or a file named by an input),
// read as `quon import` reads them and placed on the run's clock (time.start is t = 0).
struct MeasuredData {
    std::string name;      // the [[measured]] entry's; the file's path for a file named directly
    std::string path;      // as the project names it
    std::string text;      // the whole file, for the outputs' provenance
    int zone = 0;          // where it was measured: an index of Inputs::zones, or outdoors
    bool compared = false; // measured in a zone: the outputs show the model beside it
    std::string diameter_type = "geometric"; // of its channels, as quon/measurements.h names it
    double density_g_cm3 = 0; // for conversions of its diameters and weights (0: not given)
    double shape_factor = 1;
    std::vector<std::pair<double, double>> optical_table; // optical -> geometric um
    struct Sample {
        double time_s = 0;                      // mid-time on the run's clock
        double sample_s = 0;                    // length; the sample spans time_s +- sample_s / 2
        std::vector<double> lower_um, upper_um; // 0 below and infinity above an open channel
        std::vector<double> number_cm3;         // per channel, as read (negatives kept)
        std::vector<double> dN_dlog10Dp_cm3;    // NaN for an open channel
        std::string zone;                       // as the file names it ("" none)
        int line = 0;                           // of the file
    };
    std::vector<Sample> samples;
    bool totals = false; // a series of totals (time_s,number_cm3): one value a sample, no edges
    std::vector<std::string> notes; // what the reader said (negatives, skipped samples, totals)
};

// The model binned into an instrument's channels at every output time.
struct Instrument {
    std::string name;
    std::string preset;                     // "" when the edges are given
    std::vector<double> lower_um, upper_um; // channels in the instrument's diameter, sorted
    std::string diameter_type = "geometric";
    std::string weight = "number"; // number, surface, volume or mass
    double density_g_cm3 = 1;      // for a mass weight and aerodynamic diameters
    double shape_factor = 1;       // dynamic shape factor, for aerodynamic and mobility diameters
    std::vector<std::pair<double, double>> optical_table; // optical -> geometric um
    int zone = 0; // an index of Inputs::zones, or building (-3): the zones' volume-weighted mean
    int measured = -1; // the index of the MeasuredData whose channels these are, or -1
};
constexpr int building = -3;

// PM by aerodynamic diameter beside the physical one: [pm] diameter = "aerodynamic".
struct PmSettings {
    bool aerodynamic = false;
    double density_g_cm3 = 0; // 0: the grid's
    double shape_factor = 1;
    bool iso7708 = true; // PM10 thoracic, PM2.5 high-risk respirable, PM1 sharp; false: all sharp
};

// Where an occupant may be besides a zone: outdoors (the constant above: in the outdoor air) or
// away (out of the building's air and of the outdoor air: not counted).
constexpr int away = -2;

// How hard a person breathes, for the reference breathing rates of ICRP Publication 66 (adult
// male): sleeping 0.45, sitting 0.54, light exercise 1.5, heavy exercise 3.0 m3/h.
enum class Activity : int { sleeping = 0, sitting = 1, light_exercise = 2, heavy_exercise = 3 };

// A person whose exposure is followed: where they are over time and how much air they breathe.
struct Occupant {
    std::string name; // names the person's rows and curves; different for each occupant
    // Where the person is: place from from_s until the next stay's from_s, the last to the end
    // of the run; from_s ascending, the first 0. place is a zone's index in Inputs::zones,
    // outdoors or away. Empty: in zone 0 the whole run.
    struct Stay {
        double from_s = 0;
        int place = 0;
    };
    std::vector<Stay> schedule;
    // The breathing rate, m3/h (0 or above), unless activity is given.
    double breathing_m3_h = 0.54;
    // The activity from from_s on, the last to the end of the run (from_s ascending, the first
    // 0); the breathing rate is the level's reference rate. Empty: breathing_m3_h throughout.
    struct Effort {
        double from_s = 0;
        Activity level = Activity::sitting;
    };
    std::vector<Effort> activity;
};

// How the exposure metrics of a run are taken.
struct ExposureSettings {
    // The project asks for exposure metrics (an [exposure] table); a project with occupants or
    // of named zones has them anyway.
    bool given = false;
    // The reference period of the time-weighted average, s: the integral over the first
    // average_over_s of the run divided by average_over_s, no exposure counted after the run
    // ends (28800: the 8-hour TWA of a shorter event). 0: the run's duration.
    double average_over_s = 0;
    // The length of the rolling average whose highest value is reported, s: at least one step,
    // at most the run. 0: 900 s (the 15-minute average of a short-term exposure limit), and no
    // rolling maximum for a run shorter than that or of longer steps.
    double rolling_window_s = 0;
};

// The ceiling area of a zone: the floor's unless given.
inline double ceiling_area_m2(const ZoneInputs& zone) {
    return zone.ceiling_m2 < 0 ? zone.floor_m2 : zone.ceiling_m2;
}

// Every setting of a run. Field defaults are the values a legacy project starts from before
// its sections are read.
struct Inputs {
    // Header.
    int detail_bits = 0; // run-log sections to switch on (DetailBit)

    // Ambient air.
    double temperature_k = 298.15;
    double pressure_atm = 1.0; // the file gives Pa; Pa / 101325

    // Particles and grid.
    int bin_count = 70;
    double first_radius_cm = 0.006; // radius of bin 1, cm (keyword projects give a diameter)
    double volume_ratio = 1.5;      // particle volume ratio of neighbouring bins
    double density_g_cm3 = 1.0;     // particle density
    int component_count = 0;        // aerosol components; 1 once the particle section is read

    // Time.
    double step_s = 0;
    double duration_s = 0;
    double output_every_s = 0; // keyword projects: seconds between output rows; 0 start and end
    Kernel kernel = Kernel::none;
    CoagulationScheme scheme = CoagulationScheme::split;

    Outdoor outdoor; // the outdoor air every air change and flow from outdoors brings in

    // The keyword format the project was read from: 0 a legacy project, 1 one zone, 2 named
    // zones (whose outputs have a zone axis).
    int format = 0;
    std::vector<ZoneInputs> zones = std::vector<ZoneInputs>(1);
    std::vector<Flow> flows;
    std::vector<Exhaust> exhausts;
    std::vector<FlowTable> flow_tables;
    // Where the residual of a zone's air balance goes, within the tolerance: a zone's index or
    // outdoors.
    int balance_with = outdoors;
    // The largest residual of the typed flows over the zones no flow table reaches and the
    // times at which the flows change, m3/h (at most 1e-9 of the zone's flows).
    double largest_residual_m3_h = 0;
    NearField near_field;

    // Exposure: how its metrics are taken and the people whose exposure is followed.
    ExposureSettings exposure;
    std::vector<Occupant> occupants;

    // Measurements: t = 0 as a date and time (ISO 8601 with its offset; "" none), the measured
    // data the project names, the instruments whose view of the model the outputs show, and PM
    // by aerodynamic diameter.
    std::string start;
    std::vector<MeasuredData> measured;
    std::vector<Instrument> instruments;
    PmSettings pm;
};

// Whether a zone's step goes beyond the legacy arithmetic: sources, outdoor air, schedules,
// filters, a measured or scaled deposition or its own initial distribution. Such a zone is
// advanced by the exact linear update; any other by the legacy removal, bit for bit. (A zone
// that airflows or an exhaust join to others or to outdoors is advanced with them.)
inline bool has_extensions(const Inputs& in, const ZoneInputs& zone) {
    return zone.initial_given || !zone.sources.empty() || in.outdoor.present ||
           !zone.ventilation_per_h.time_s.empty() || !zone.filters.empty() ||
           zone.measured_deposition.kind != MeasuredDeposition::Kind::computed ||
           zone.measured_deposition.multiplier != 1;
}

} // namespace quon
