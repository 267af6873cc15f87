// Measurements in and out: quon's standard table of measured size distributions (its reader and
// writer), the readers of instrument export files, the binning of a model distribution into an
// instrument's channels, aerodynamic and other equivalent diameters, the sampling conventions
// and the instrument presets. Plain data and functions; nothing here writes to a stream the
// caller did not pass, and every refusal is a MeasurementError naming the file, line and column.
#pragma once

#include "quon/error.h"

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quon::measure {

// ---------------------------------------------------------------------------------------------
// Channels, diameters and weights

// What a channel's diameter means: electrical mobility (SMPS, NanoScan), aerodynamic (APS),
// optical (light-scattering counters and sensors, for their calibration aerosol) or geometric
// (the volume-equivalent diameter the model's bins have).
enum class DiameterType { mobility, aerodynamic, optical, geometric };
const char* name(DiameterType type);
// False when text is none of "mobility", "aerodynamic", "optical", "geometric".
bool parse_diameter_type(const std::string& text, DiameterType& type);

// The moment a size distribution is weighted by: dW/dlogDp with W = N, S, V or M.
enum class Weight { number, surface, volume, mass };
const char* name(Weight weight);
bool parse_weight(const std::string& text, Weight& weight);

// One size channel, diameters in um. A channel with an edge the instrument does not state is
// open: 0 below (counts below a size) or infinity above (counts above a size). An open channel
// has a number but no dN/dlog10Dp, and is left out of fits and instrument series.
struct Channel {
    double lower_um = 0;
    double upper_um = std::numeric_limits<double>::infinity();
    bool open_below() const { return !(lower_um > 0); }
    bool open_above() const { return std::isinf(upper_um); }
    bool open() const { return open_below() || open_above(); }
    double log10_width() const; // log10(upper / lower); NaN when open
};

// A refusal of a measured file, a table or an option: what() is "FILE:LINE:COL: text" (the
// line and column from 1; ":COL" left out when 0, ":LINE:COL" when the line is 0). source is
// "file" when the file cannot be read at all (exit 1 in quon), "measurements" otherwise.
class MeasurementError : public quon::Error {
  public:
    MeasurementError(const std::string& file, int line, int column, const std::string& text,
                     bool unreadable = false);
    int column;
};

// ---------------------------------------------------------------------------------------------
// Times

// A time as a file gives it: microseconds since 1970-01-01T00:00:00, either an instant (UTC,
// zoned) or a local civil time of a zone nobody stated yet (counted as if it were UTC).
struct TimePoint {
    std::int64_t us = 0;
    bool zoned = false;
    int offset_minutes = 0; // zoned: the offset the time is written back with
};

// A fixed offset from UTC. Files and projects name zones as "UTC", "Z" or "+HH:MM" / "-HHMM".
struct TimeZone {
    int offset_minutes = 0;
    std::string text; // as given
};
// False (and why) when text is not one of the forms above.
bool parse_timezone(const std::string& text, TimeZone& zone, std::string& why);

// ISO 8601 "YYYY-MM-DDTHH:MM:SS[.f][Z|+HH:MM]" (a space for the T is accepted). With
// require_offset a time without its offset is refused, as time.start must carry one.
bool parse_iso8601(const std::string& text, TimePoint& time, std::string& why,
                   bool require_offset = false);
// The ISO 8601 form: with its offset when zoned, fractional seconds only when there are any.
std::string format_iso8601(const TimePoint& time);
// The local time read in zone: an instant.
TimePoint in_zone(TimePoint local, const TimeZone& zone);
// Seconds from start to t; both must be zoned.
double seconds_between(const TimePoint& start, const TimePoint& t);

// ---------------------------------------------------------------------------------------------
// The standard table

// One sample: one time, one zone, a size distribution over channels.
struct Spectrum {
    double time_s = std::numeric_limits<double>::quiet_NaN(); // mid-time since t = 0; NaN: none
    TimePoint time;        // mid-time as a date and time, when has_time
    bool has_time = false; // an ISO time is known (zoned or local)
    double sample_s = 0;   // the sample's length; it spans time +- sample_s / 2
    std::string zone;      // the zone of the room it was taken in; "" when not stated
    DiameterType diameter_type = DiameterType::geometric;
    std::vector<Channel> channels;       // sorted, not overlapping
    std::vector<double> dN_dlog10Dp_cm3; // per channel, #/cm3 per decade; NaN for an open one
    std::vector<double> number_cm3;      // per channel, #/cm3
    // What the sample's file said beside the distribution (NaN where not given).
    double temperature_C = std::numeric_limits<double>::quiet_NaN();
    double pressure_kPa = std::numeric_limits<double>::quiet_NaN();
    double rh_percent = std::numeric_limits<double>::quiet_NaN();
    int line = 0;               // the line of the file it was read from
    std::vector<int> row_lines; // read_table: the line of each channel's row
};

// A measured table: its samples in time order (per zone), and where they came from.
struct MeasuredTable {
    std::vector<Spectrum> spectra;
    // Provenance, in order: key (lower case, digits, '_') and value, one "# key: value" line each.
    std::vector<std::pair<std::string, std::string>> provenance;
    std::vector<std::string> warnings; // what the reader noticed, in words, with file and line
    int negative_values = 0;           // channel values below 0, kept as read
    int skipped_samples = 0;           // samples left out for a NaN (on request)
    bool has_time_s = false;           // every spectrum has time_s
    bool has_time = false;             // every spectrum has an ISO time
    const std::string* find(const std::string& key) const;      // provenance value, or null
    void set(const std::string& key, const std::string& value); // replaces or appends
};

// The format line and columns of the standard table, version 1:
//   # quon measurements 1
//   # KEY: VALUE                       (the provenance, one line each)
//   time_s,time,sample_s,lower_um,upper_um,diameter_type,dN_dlog10Dp_cm3,number_cm3,zone
// time_s and time are written when known; zone when any sample names one. An empty field is
// a value that does not exist (the missing edge and the dN/dlog10Dp of an open channel).
constexpr const char* table_format_line = "# quon measurements 1";

// Writes the table; numbers in their shortest round-trip form.
void write_table(std::ostream& out, const MeasuredTable& table);
// Reads a standard table from in; name is the file named in refusals.
MeasuredTable read_table(std::istream& in, const std::string& name);
// With skip_nan a sample with a missing value (NaN, NA, ... or neither value given) is left
// out and counted in skipped_samples, instead of refused.
MeasuredTable read_table(std::istream& in, const std::string& name, bool skip_nan);

// The sample whose span [time - sample_s / 2, time + sample_s / 2) holds time_s (of zone when
// not empty); refuses a time outside every sample of the table.
const Spectrum& sample_at(const MeasuredTable& table, double time_s, const std::string& zone,
                          const std::string& name);

// Sets negative channel values to 0 where a table feeds the model (inverted spectra hold small
// negatives); returns how many were set.
int clamp_negatives(Spectrum& spectrum);

// ---------------------------------------------------------------------------------------------
// Instrument files

// The layouts quon reads, by the names --instrument takes.
enum class Layout {
    automatic,      // recognise the layout, or refuse to guess between two
    table,          // quon's standard table
    aim,            // TSI Aerosol Instrument Manager export: SMPS, OPS or APS, tab or comma
    nanoscan,       // TSI NanoScan SMPS 3910 export
    grimm,          // GRIMM spectrometer, the instrument's export ("File name" first)
    grimm_software, // GRIMM spectrometer, the software's export ("<Header>" first)
    pms5003,        // Plantower PMS5003 counts above sizes per 0.1 L (as PurpleAir logs them)
    sps30,          // Sensirion SPS30 numbers below sizes per cm3
};
const char* name(Layout layout);
bool parse_layout(const std::string& text, Layout& layout);
// The names, for help texts and refusals: "aim, nanoscan, ...".
std::string layout_names();

// Where in its sample a file's time stamp lies, when the layout does not say.
enum class Stamp { unknown, start, middle, end };
// Which way round a date with slashes is read, when the dates do not show it.
enum class DateOrder { unknown, mdy, dmy, ymd };
// Whether counts per channel are per channel or above a size, when the file does not say.
enum class Counts { unknown, differential, cumulative };

struct ImportOptions {
    Layout layout = Layout::automatic;
    double density_g_cm3 = 0;     // > 0: converts a Weight of mass to number
    double shape_factor = 0;      // > 0: dynamic shape factor, for conversions to geometric
    std::string timezone;         // zone of file times that carry none ("" none)
    std::string start;            // ISO 8601 with offset: t = 0 ("" none)
    double sample_s = 0;          // > 0: length of each sample, where the file has none
    Stamp stamp = Stamp::unknown; // where the file's stamp lies, where the layout has none
    DateOrder date_order = DateOrder::unknown;
    Counts counts = Counts::unknown;
    bool skip_nan = false;     // leave out samples with a missing value, counted
    double open_edge_um = 0;   // > 0: the missing edge of the open channel
    std::string zone;          // names the zone of every sample ("" none)
    bool to_geometric = false; // convert channel edges to geometric diameters
    std::vector<std::pair<double, double>> optical_table; // optical -> geometric um, for optical
    std::string optical_table_name;                       // for the provenance
    bool diameter_type_given = false; // diameter_type overrides what the file implies
    DiameterType diameter_type = DiameterType::geometric;
};

// Reads an instrument export (or a standard table) from text; name is the file named in
// refusals and in the provenance. Refuses with MeasurementError.
MeasuredTable import_text(const std::string& text, const std::string& name,
                          const ImportOptions& options);
// The same from a file, read bounded (at most max_file_bytes); a file that cannot be read is a
// MeasurementError with source "file".
MeasuredTable import_file(const std::string& path, const ImportOptions& options);
constexpr std::size_t max_file_bytes = std::size_t(1) << 30; // 1 GiB

// Which layout a text looks like: Layout::automatic when none; refuses when two match.
Layout detect_layout(const std::string& text, const std::string& name);

// A two-column table "optical_um,geometric_um" (strictly increasing both), as --optical-table
// reads it.
std::vector<std::pair<double, double>> read_optical_table(std::istream& in,
                                                          const std::string& name);

// ---------------------------------------------------------------------------------------------
// Binning a model distribution into channels

// Model bins as bounds and numbers, bin 1 first: lower_um[k] < upper_um[k] <= lower_um[k+1].
// diameter_um, when given, is each bin's particle diameter (the model's d_k), which weights and
// masses use; else the geometric mean of the bounds.
struct ModelBins {
    std::vector<double> lower_um;
    std::vector<double> upper_um;
    std::vector<double> number_cm3;
    std::vector<double> diameter_um;
    double diameter(std::size_t k) const {
        return k < diameter_um.size() ? diameter_um[k] : std::sqrt(lower_um[k] * upper_um[k]);
    }
};

// The number in each channel: every bin's number split over the channels by the share of its
// ln-diameter width that lies in each (a bin is uniform in ln d between its bounds). An open
// channel gets NaN. Channels must be sorted and not overlap.
std::vector<double> bin_into_channels(const ModelBins& bins, const std::vector<Channel>& channels);

// The same weighted: each bin's W = number x w(d) with d its diameter(), w = 1, pi d^2 (um2), pi/6
// d^3 (um3), or rho pi/6 d^3 (ug/m3 per #/cm3 with rho in g/cm3).
std::vector<double> bin_into_channels(const ModelBins& bins, const std::vector<Channel>& channels,
                                      Weight weight, double density_g_cm3);

// dW/dlog10Dp of per-channel amounts: amount / log10(upper / lower); NaN for an open channel.
std::vector<double> per_log10_width(const std::vector<double>& amounts,
                                    const std::vector<Channel>& channels);

// ---------------------------------------------------------------------------------------------
// Equivalent diameters

// Cunningham slip correction C(d) = 1 + Kn (a1 + a2 exp(-a3 / Kn)), Kn = 2 lambda / d. The
// defaults are the constants of Kim et al., J. Res. NIST 110 (2005) 31, adopted by ISO 15900,
// with lambda = 67.30 nm at 296.15 K and 101.325 kPa.
struct SlipCorrection {
    double a1 = 1.165;
    double a2 = 0.483;
    double a3 = 0.997;
    double mean_free_path_um = 0.06730;
    double operator()(double d_um) const;
};
// The mean free path of air at T and P from its value at 296.15 K and 101.325 kPa, with the
// Sutherland constant 110.4 K (ISO 15900's form).
double mean_free_path_um(double temperature_K, double pressure_Pa, double reference_um = 0.06730);

constexpr double unit_density_g_cm3 = 1.0; // rho_0 of the aerodynamic diameter

// The aerodynamic diameter d_a of a particle of volume-equivalent diameter d_p, density rho_p
// and dynamic shape factor chi: rho_p C(d_p) d_p^2 = rho_0 chi C(d_a) d_a^2.
double aerodynamic_from_geometric(double d_p_um, double density_g_cm3, double shape_factor,
                                  const SlipCorrection& slip = {});
// Its inverse: d_p from d_a.
double geometric_from_aerodynamic(double d_a_um, double density_g_cm3, double shape_factor,
                                  const SlipCorrection& slip = {});
// The mobility diameter of a particle of volume-equivalent diameter d_p:
// d_m / C(d_m) = chi d_p / C(d_p), and its inverse.
double mobility_from_geometric(double d_p_um, double shape_factor, const SlipCorrection& slip = {});
double geometric_from_mobility(double d_m_um, double shape_factor, const SlipCorrection& slip = {});

// Optical to geometric diameter by a table the user gives (log-log interpolation); refuses a
// diameter outside it.
double geometric_from_optical(double d_o_um, const std::vector<std::pair<double, double>>& table);

// ---------------------------------------------------------------------------------------------
// Sampling conventions and PM

// How a sampler lets particles of aerodynamic diameter d through. iso7708_*: ISO 7708:1995 and
// EN 481:1993: inhalable E_I = 0.5 (1 + exp(-0.06 d)); thoracic, respirable and high-risk
// respirable E_I (1 - F(ln(d / G) / ln S)) with G = 11.64, 4.25 and 2.5 um, S = 1.5 and F the
// standard normal distribution. sharp_cut: 1 up to the cut, 0 above.
enum class Convention {
    sharp_cut,
    iso7708_inhalable,
    iso7708_thoracic,
    iso7708_respirable,
    iso7708_high_risk_respirable,
};
const char* name(Convention convention); // the name written beside a PM output
// The share of particles of aerodynamic diameter d_a (um) a sampler lets through; cut_um is
// used by sharp_cut only.
double penetration(Convention convention, double d_a_um, double cut_um = 0);

// A PM quantity of the model: which convention, which cut, by aerodynamic diameter.
struct PmSampler {
    Convention convention = Convention::sharp_cut;
    double cut_um = 2.5;        // sharp_cut only
    double density_g_cm3 = 1.0; // of the particles
    double shape_factor = 1.0;  // dynamic shape factor
    SlipCorrection slip;
};
// The convention of each PM output: PM10 by the thoracic convention, PM2.5 by the high-risk
// respirable one, PMx otherwise by a sharp cut at x.
PmSampler pm_by_convention(double x_um);
// The mass (ug/m3) of model bins that passes the sampler, each bin uniform in ln d
// between its bounds (the rule of the physical-diameter PM columns) and its aerodynamic
// diameter from its geometric one.
double pm_aerodynamic_ug_m3(const ModelBins& bins, const PmSampler& sampler);

// ---------------------------------------------------------------------------------------------
// Instrument presets

struct Preset {
    std::string name;        // as a project or --preset names it
    std::string description; // one line for the guide
    DiameterType diameter_type = DiameterType::geometric;
    std::vector<Channel> channels;
};
// Every preset: smps, ops, nanoscan, aps, grimm, pms5003, sps30.
const std::vector<Preset>& presets();
const Preset* find_preset(const std::string& name);
// Channels of n per decade from 10^(k_first / n) to 10^(k_last / n) um.
std::vector<Channel> decade_channels(int per_decade, int k_first, int k_last);

} // namespace quon::measure
