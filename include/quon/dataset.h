// A series' variables as plain data: dimensions, variables over them with their attributes, and
// global attributes. BASE.nc and sweep.nc are described here once, from a quon::Series and from a
// merged sweep; the netCDF writer writes a description as it is, and the Python module hands the
// same description to xarray, so names, units and layout are typed in one place.
#pragma once

#include "quon/series.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quon {

// A text attribute, or a double one (numeric).
struct DatasetAttribute {
    std::string name;
    std::string text;
    bool numeric = false;
    double number = 0;
};

struct DatasetDimension {
    std::string name;
    std::size_t size = 0;
};

// float64 and int32 variables hold their values in `values` (int32 ones whole numbers); a text
// variable holds one string per element in `texts` (netCDF: a char array whose last dimension,
// NAME_strlen, is as wide as the longest string).
enum class DatasetType { float64, int32, text };

struct DatasetVariable {
    std::string name;
    DatasetType type = DatasetType::float64;
    std::vector<std::string> dims; // names of the dataset's dimensions, outermost first
    std::vector<double> values;    // row-major over dims
    std::vector<std::string> texts;
    // In file order. "_FillValue" (numeric) marks the value that stands for none; "coordinates"
    // names the variables that label this one's elements, as CF has it.
    std::vector<DatasetAttribute> attributes;
};

struct Dataset {
    std::vector<DatasetDimension> dims;
    std::vector<DatasetVariable> variables; // in file order
    std::vector<DatasetAttribute> attributes;
};

// BASE.nc: dimensions time and bin, the coordinate time(time) in seconds, the grid, the
// distribution and every summary column. Throws std::invalid_argument as the writers do when the
// rows do not fit the grid.
Dataset describe_series(const Series& series);

// One case of a merged sweep, read from its case directory.
struct MergedCase {
    std::string status = "missing"; // done, refused, failed or missing
    std::string warnings;           // every warning of its run, one per line
    // Its summary rows, one value per column of MergedSweep::columns (NaN: none).
    std::vector<std::vector<double>> rows;
    // Over (time, bin), as its size file lists them; fewer values are padded with NaN.
    std::vector<double> number_cm3;
    std::vector<double> dn_dlog10dp_cm3;
    // Its exposure metrics and doses, from BASE.exposure.csv (present false: none kept).
    ExposureResults exposure;
};

// The statistics of a Monte Carlo sample: each metric of sweep-summary.csv (the last summary
// row's columns and the exposure columns) over the done cases that have a value, its
// percentiles with their 95 % intervals, and each input's rank correlations with it.
struct MergedStatistics {
    std::vector<double> percents;            // 5, 25, 50, 75, 95
    std::vector<std::string> metrics, units; // the columns, their units as the CSV files write
    std::vector<int> cases;                  // per metric, the cases with a value
    // metric x percent; NaN where too few cases give a bound.
    std::vector<double> value, low, high;
    std::vector<std::string> inputs; // the varied keys whose values are numbers
    // metric x input: Spearman's rank correlation and the partial rank correlation.
    std::vector<double> spearman, partial;
};

// Everything sweep.nc holds: the plan, and every case's series over the same columns.
struct MergedSweep {
    std::string version;
    std::string base; // the base project
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> values; // values[c][k], as cases.csv writes them
    std::vector<std::string> columns;             // the summary's CSV names, time_s first
    std::vector<double> diameter_um;              // the shared grid; empty: no distribution
    std::vector<MergedCase> cases;
    bool sampled = false; // a Monte Carlo sample: statistics holds its percentiles
    MergedStatistics statistics;
};

// sweep.nc: dimensions case, time and (with a shared grid) bin; each varied key a variable over
// case named by sweep_variable_name, the key itself in its attribute "key"; the coordinate
// time(time) when the output times of every done case begin the longest one's. Where the cases
// kept their exposure metrics, those of BASE.nc over (case, subject) and the doses over (case,
// occupant) and (case, occupant, region), the subjects and occupants of the first done case
// that has them; for a Monte Carlo sample the statistics over (metric, percent) and (metric,
// input).
Dataset describe_sweep(const MergedSweep& sweep);

// The name of the variable of a varied key: every character but a letter, digit or underscore
// made an underscore ("ventilation.air_changes_per_h" -> "ventilation_air_changes_per_h"), so
// that xarray offers it as an attribute; an underscore in front of a leading digit, and "_2",
// "_3", ... after a name in taken (the sweep's other names and the keys' before it).
std::string sweep_variable_name(const std::string& key, const std::vector<std::string>& taken);

// The number of elements of a variable of the dataset: the product of its dimensions' sizes.
// Throws std::invalid_argument for a dimension the dataset lacks.
std::size_t element_count(const Dataset& dataset, const DatasetVariable& variable);

// Throws std::invalid_argument naming the variable whose values do not fill its shape, or whose
// dimension the dataset lacks.
void check_dataset(const Dataset& dataset);

// Creates (or overwrites) the netCDF file at path (64-bit offset format; the file holds no
// date, so a dataset gives the same bytes every time). Throws std::runtime_error naming the path
// and the netCDF library's message on any failure, and with netcdf_unavailable_reason() when the
// writer cannot be loaded. Calls from several threads are taken one at a time.
void write_netcdf(const Dataset& dataset, const std::string& path);

// Why netCDF files cannot be written (what to install), or empty when they can. The first call
// loads the netCDF writer; later calls give the same answer.
std::string netcdf_unavailable_reason();

} // namespace quon
