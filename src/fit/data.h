// A fit's measured data: quon's standard table of size distributions, or a series of one total
// (number, volume, mass or PM) over time, read into samples of values with their places in
// the file.
#pragma once

#include "quon/measurements.h"

#include <string>
#include <vector>

namespace quon::fit {

// What a measured value is, as the model computes it.
enum class Quantity {
    dN_dlog10Dp, // per channel, #/cm3 per decade
    number,      // total, #/cm3
    volume,      // total, um3/cm3
    mass,        // total, ug/m3
    pm1,
    pm2_5,
    pm10,
};
const char* name(Quantity q); // the column name it has in quon's files
// False when text names none of the totals.
bool parse_total(const std::string& text, Quantity& q);

struct DataSample {
    double time_s = 0;
    double sample_s = 0; // 0: an instant, compared by interpolation
    std::string zone;
    std::vector<measure::Channel> channels; // empty for a total
    std::vector<double> value;              // per channel, or the one total
    std::vector<double> number_cm3;         // per channel the number in it; a total number
    std::vector<int> line;                  // of each value
};

struct Data {
    std::string file;
    Quantity quantity = Quantity::dN_dlog10Dp;
    std::string column; // as the file names it
    measure::DiameterType diameter_type = measure::DiameterType::geometric;
    std::vector<DataSample> samples;
    int skipped_nan = 0;   // samples (rows of a series) left out for a missing value
    int open_channels = 0; // values of open channels left out (they have no dN/dlog10Dp)
    std::vector<std::string> warnings;
    bool total() const { return quantity != Quantity::dN_dlog10Dp; }
};

// Reads path: a standard table (its first line "# quon measurements 1") when column is empty,
// else a CSV series with a time_s column (and optionally sample_s) and the column named by
// "NAME" (a total's name) or "FILE_COLUMN:QUANTITY". zone picks the samples of one zone of a
// table that holds several. Refuses with measure::MeasurementError naming the file, line and
// column; a file that cannot be read is an Error of source "file".
Data read_data(const std::string& path, const std::string& column, const std::string& zone,
               bool skip_nan);
Data read_data_text(const std::string& text, const std::string& name, const std::string& column,
                    const std::string& zone, bool skip_nan);

} // namespace quon::fit
