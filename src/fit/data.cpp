#include "src/fit/data.h"

#include "src/measure/text.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace quon::fit {

namespace {

using measure::detail::Field;
using measure::detail::Line;
using measure::detail::refuse;

const std::pair<Quantity, const char*> kNames[] = {
    {Quantity::dN_dlog10Dp, "dN_dlog10Dp_cm3"},
    {Quantity::number, "number_cm3"},
    {Quantity::volume, "volume_um3_cm3"},
    {Quantity::mass, "mass_ug_m3"},
    {Quantity::pm1, "pm1_ug_m3"},
    {Quantity::pm2_5, "pm2_5_ug_m3"},
    {Quantity::pm10, "pm10_ug_m3"},
};

Data from_table(const std::string& text, const std::string& name, const std::string& zone,
                bool skip_nan) {
    std::istringstream in(text);
    const measure::MeasuredTable table = measure::read_table(in, name, skip_nan);
    if (!table.has_time_s)
        refuse(name, 0, 0,
               "the table has no time_s column; a fit compares at times since t = 0 (import the "
               "file with --start)");
    std::set<std::string> zones;
    for (const measure::Spectrum& s : table.spectra) zones.insert(s.zone);
    if (zone.empty() && zones.size() > 1) {
        std::string list;
        for (const std::string& z : zones) list += (list.empty() ? "" : ", ") + z;
        refuse(name, 0, 0,
               "the table holds samples of several zones (" + list +
                   "); name the zone the experiment compares: zone=NAME");
    }
    Data d;
    d.file = name;
    d.column = "dN_dlog10Dp_cm3";
    d.skipped_nan = table.skipped_samples;
    d.warnings = table.warnings;
    bool typed = false;
    for (const measure::Spectrum& s : table.spectra) {
        if (!zone.empty() && s.zone != zone) continue;
        if (typed && s.diameter_type != d.diameter_type)
            refuse(name, s.line, 0,
                   std::string("this sample's channels are ") + measure::name(s.diameter_type) +
                       " diameters, the first sample's " + measure::name(d.diameter_type) +
                       "; a fit's data have one diameter type");
        d.diameter_type = s.diameter_type;
        typed = true;
        DataSample out;
        out.time_s = s.time_s;
        out.sample_s = s.sample_s;
        out.zone = s.zone;
        for (std::size_t c = 0; c < s.channels.size(); ++c) {
            if (s.channels[c].open()) {
                ++d.open_channels;
                continue;
            }
            out.channels.push_back(s.channels[c]);
            out.value.push_back(s.dN_dlog10Dp_cm3[c]);
            out.number_cm3.push_back(s.number_cm3[c]);
            out.line.push_back(c < s.row_lines.size() ? s.row_lines[c] : s.line);
        }
        if (!out.channels.empty()) d.samples.push_back(std::move(out));
    }
    if (d.samples.empty())
        refuse(name, 0, 0,
               zone.empty() ? "the table has no sample with a closed channel to compare"
                            : "the table has no sample of zone \"" + zone + "\"");
    return d;
}

Data from_series(const std::string& text, const std::string& name, const std::string& column,
                 bool skip_nan) {
    std::string file_column = column, quantity_name = column;
    if (const std::size_t colon = column.find(':'); colon != std::string::npos) {
        file_column = column.substr(0, colon);
        quantity_name = column.substr(colon + 1);
    }
    Data d;
    d.file = name;
    d.column = file_column;
    if (!parse_total(quantity_name, d.quantity) || d.quantity == Quantity::dN_dlog10Dp)
        refuse(name, 0, 0,
               "column=" + column + ": \"" + quantity_name +
                   "\" is not a total quon models; use number_cm3, volume_um3_cm3, mass_ug_m3, "
                   "pm1_ug_m3, pm2_5_ug_m3 or pm10_ug_m3 (or FILE_COLUMN:QUANTITY)");
    std::vector<Line> lines = measure::detail::cut_lines(text, name);
    std::map<std::string, int> at;
    std::size_t i = 0;
    int header_line = 0;
    std::vector<std::string> names;
    for (; i < lines.size(); ++i) {
        const std::string t = measure::detail::trim(lines[i].text);
        if (t.empty() || t[0] == '#') continue;
        measure::detail::split(lines[i], ',', name);
        header_line = lines[i].number;
        for (std::size_t f = 0; f < lines[i].fields.size(); ++f) {
            const Field& field = lines[i].fields[f];
            if (at.count(field.text))
                refuse(name, header_line, field.column,
                       "column \"" + field.text + "\" appears twice");
            at[field.text] = static_cast<int>(f);
            names.push_back(field.text);
        }
        ++i;
        break;
    }
    if (header_line == 0) refuse(name, 0, 0, "the series has no header line");
    if (!at.count("time_s"))
        refuse(name, header_line, 1,
               "the series has no time_s column (seconds since the project's t = 0)");
    if (!at.count(file_column)) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        refuse(name, header_line, 1,
               "the series has no column \"" + file_column + "\"; its columns are " + list);
    }
    const int time_at = at["time_s"], value_at = at[file_column];
    const int sample_at = at.count("sample_s") ? at["sample_s"] : -1;
    double previous = -std::numeric_limits<double>::infinity();
    int previous_line = 0;
    for (; i < lines.size(); ++i) {
        Line& line = lines[i];
        const std::string t = measure::detail::trim(line.text);
        if (t.empty() || t[0] == '#') continue;
        measure::detail::split(line, ',', name);
        if (line.fields.size() > names.size())
            refuse(name, line.number, line.fields[names.size()].column,
                   "the row has more fields than the header names");
        while (line.fields.size() < names.size())
            line.fields.push_back(Field{"", static_cast<int>(line.text.size()) + 1});
        const auto read = [&](int index, const char* what, double& v) {
            const Field& f = line.fields[index];
            if (measure::detail::parse_number(f.text, v)) return true;
            if (measure::detail::is_missing(f.text)) {
                if (skip_nan) return false;
                refuse(name, line.number, f.column,
                       std::string(what) +
                           " has no value (NaN or empty); give --skip-nan to leave such rows "
                           "out (they are counted)");
            }
            refuse(name, line.number, f.column,
                   std::string(what) + " \"" + f.text + "\" is not a finite number");
        };
        DataSample s;
        double v = 0;
        if (!read(time_at, "time_s", s.time_s) || !read(value_at, file_column.c_str(), v) ||
            (sample_at >= 0 && !read(sample_at, "sample_s", s.sample_s))) {
            ++d.skipped_nan;
            continue;
        }
        if (sample_at >= 0 && !(s.sample_s > 0))
            refuse(name, line.number, line.fields[sample_at].column,
                   "sample_s = " + line.fields[sample_at].text + "; a sample lasts more than 0 s");
        if (!(s.time_s > previous))
            refuse(name, line.number, line.fields[time_at].column,
                   "this row's time is not after the previous row's (line " +
                       std::to_string(previous_line) + "); rows come in time order, each once");
        previous = s.time_s;
        previous_line = line.number;
        s.value.push_back(v);
        s.number_cm3.push_back(
            d.quantity == Quantity::number ? v : std::numeric_limits<double>::quiet_NaN());
        s.line.push_back(line.number);
        d.samples.push_back(std::move(s));
    }
    if (d.skipped_nan > 0)
        d.warnings.push_back(name + ": " + std::to_string(d.skipped_nan) +
                             " row(s) with a missing value left out");
    if (d.samples.empty()) refuse(name, header_line, 0, "the series has no rows to compare");
    return d;
}

std::string read_bounded(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(ErrorKind::unreadable, "cannot be read", path, 0, "file");
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof())
        throw Error(ErrorKind::unreadable, "cannot be read", path, 0, "file");
    if (text.tellp() > static_cast<std::streamoff>(measure::max_file_bytes))
        refuse(path, 0, 0, "the file is larger than 1 GiB");
    return text.str();
}

} // namespace

const char* name(Quantity q) {
    for (const auto& [k, n] : kNames)
        if (k == q) return n;
    return "";
}

bool parse_total(const std::string& text, Quantity& q) {
    for (const auto& [k, n] : kNames)
        if (text == n) {
            q = k;
            return true;
        }
    return false;
}

Data read_data_text(const std::string& text, const std::string& name, const std::string& column,
                    const std::string& zone, bool skip_nan) {
    const bool table = text.rfind("# quon measurements", 0) == 0 ||
                       text.rfind("\xEF\xBB\xBF# quon measurements", 0) == 0;
    if (column.empty()) {
        if (!table)
            refuse(name, 1, 0,
                   "not quon's standard table of measurements (its first line is \"# quon "
                   "measurements 1\"; quon import writes it); for a series of a total, name its "
                   "column: --data " +
                       name + ",column=NAME");
        return from_table(text, name, zone, skip_nan);
    }
    if (table)
        refuse(name, 1, 0,
               "column=" + column +
                   " is for a series of a total; this is a standard table of size "
                   "distributions, compared channel by channel without column=");
    Data d = from_series(text, name, column, skip_nan);
    for (DataSample& s : d.samples) s.zone = zone;
    return d;
}

Data read_data(const std::string& path, const std::string& column, const std::string& zone,
               bool skip_nan) {
    return read_data_text(read_bounded(path), path, column, zone, skip_nan);
}

} // namespace quon::fit
