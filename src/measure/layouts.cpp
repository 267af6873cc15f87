// The readers of instrument export layouts. Each takes the file's lines and says what it states:
// channels, the unit and weight of the values, the time stamps, the stated totals. Nothing in
// a file is followed: a path a file names is metadata at most.
#include "src/measure/layouts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace quon::measure::detail {

namespace {

// The text inside the last (...) or [...] of a label: its unit.
std::string label_unit(const std::string& label) {
    for (const char* pair : {"()", "[]"}) {
        const std::size_t close = label.rfind(pair[1]);
        if (close == std::string::npos) continue;
        const std::size_t open = label.rfind(pair[0], close);
        if (open == std::string::npos) continue;
        return trim(label.substr(open + 1, close - open - 1));
    }
    return "";
}

// The label without its unit, normalised: "Sample Length (s)" -> "sample length".
std::string label_root(const std::string& label) {
    const std::size_t cut = label.find_first_of("([");
    return normalise(trim(label.substr(0, cut)));
}

// A size unit as a factor to um.
bool size_unit(const std::string& text, double& um) {
    const std::string t = squeeze(text);
    if (t == "nm") {
        um = 1e-3;
        return true;
    }
    if (t == "um" || t == "micron" || t == "microns" || t == "micrometer" || t == "micrometre") {
        um = 1;
        return true;
    }
    return false;
}

int first_nonempty(const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!trim(lines[i].text).empty()) return static_cast<int>(i);
    return -1;
}

RawValue read_value(const Field& f, int line, const std::string& name) {
    RawValue v;
    v.column = f.column;
    if (is_missing(f.text)) {
        v.missing = true;
        return v;
    }
    if (!parse_printed(f.text, v.printed))
        refuse(name, line, f.column, "\"" + f.text + "\" is not a number");
    return v;
}

const Field& field_or_empty(const Line& line, int index) {
    static const Field empty{};
    return index >= 0 && index < static_cast<int>(line.fields.size()) ? line.fields[index] : empty;
}

// The columns that hold a sample's time stamp, found by their labels.
struct StampColumns {
    int date = -1;
    int time = -1;
    int combined = -1; // date and time in one, or Unix seconds
    Stamp stamp = Stamp::unknown;
    std::string label;
};

Stamp stamp_of(const std::string& root) {
    if (contains(root, "start")) return Stamp::start;
    if (contains(root, "end") || contains(root, "stop")) return Stamp::end;
    if (contains(root, "mid")) return Stamp::middle;
    return Stamp::unknown;
}

bool find_stamp(const std::string& root, int index, StampColumns& s, const std::string& label) {
    const std::string sq = squeeze(root);
    if (sq == "date" && s.date < 0) {
        s.date = index;
        return true;
    }
    if ((sq == "time" || sq == "starttime" || sq == "endtime" || sq == "stoptime" ||
         sq == "sampletime" || sq == "midtime") &&
        s.time < 0) {
        s.time = index;
        s.stamp = stamp_of(root);
        s.label = label;
        return true;
    }
    if ((sq == "datetime" || sq == "dateandtime" || sq == "utcdatetime" || sq == "timestamp" ||
         sq == "createdat" || sq == "starttimestamp" || sq == "startdatetime") &&
        s.combined < 0) {
        s.combined = index;
        s.stamp = stamp_of(root);
        s.label = label;
        return true;
    }
    return false;
}

bool epoch_text(const std::string& t) {
    if (t.empty()) return false;
    for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
    return true;
}

RawStamp stamp_from(const Line& line, const StampColumns& s, const std::string& name) {
    RawStamp r;
    r.line = line.number;
    if (s.combined >= 0) {
        const Field& f = field_or_empty(line, s.combined);
        r.time = f.text;
        r.time_column = f.column;
        r.epoch = epoch_text(f.text);
    } else {
        const Field& d = field_or_empty(line, s.date);
        const Field& t = field_or_empty(line, s.time);
        r.date = d.text;
        r.date_column = d.column;
        r.time = t.text;
        r.time_column = t.column;
        if (s.date < 0) {
            // A time column alone holds the date as well.
            r.date.clear();
            r.epoch = epoch_text(t.text);
        }
    }
    if (trim(r.time).empty())
        refuse(name, line.number, r.time_column ? r.time_column : 1, "the sample has no time");
    return r;
}

// A row of samples: its line, its stamp and the value of each channel's column (a missing
// field at the line's end, so that a message points past the text).
RawSample sample_of(const Line& line, const StampColumns& stamp, const std::vector<int>& channels,
                    const std::string& name) {
    RawSample s;
    s.line = line.number;
    s.values.reserve(channels.size() + 1);
    s.stamp = stamp_from(line, stamp, name);
    for (int c : channels) {
        RawValue v = read_value(field_or_empty(line, c), line.number, name);
        if (v.column == 0) v.column = static_cast<int>(line.text.size()) + 1;
        s.values.push_back(v);
    }
    return s;
}

// Every row after the header line, each a sample of the channels' columns and nothing more.
void read_samples(std::vector<Line>& lines, std::size_t header, char delim, const std::string& name,
                  const StampColumns& stamp, const std::vector<int>& channels, RawTable& t) {
    for (std::size_t i = header + 1; i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, delim, name);
        if (t.first_data_line == 0) t.first_data_line = line.number;
        t.samples.push_back(sample_of(line, stamp, channels, name));
        std::vector<Field>().swap(line.fields); // read: its text stays, its fields go
    }
}

void require_stamp_columns(const StampColumns& s, const std::string& name, int line) {
    if (s.combined < 0 && s.time < 0)
        refuse(name, line, 0,
               "the header names no time column (Date and Time, Start Time, Date Time, ...)");
}

double temperature_C(double v, const std::string& unit) {
    const std::string u = squeeze(unit);
    if (u == "k") return v - 273.15;
    if (u == "f" || u == "degf") return (v - 32.0) * 5.0 / 9.0;
    return v;
}

double pressure_kPa(double v, const std::string& unit) {
    const std::string u = squeeze(unit);
    if (u == "pa") return v / 1000.0;
    if (u == "hpa" || u == "mbar" || u == "mb") return v / 10.0;
    if (u == "atm") return v * 101.325;
    if (u == "psi") return v * 6.894757;
    return v;
}

struct KeyValue {
    std::string value;
    std::string unit;
    int line = 0;
    int column = 0;
};

double sample_length(const KeyValue& kv, const std::string& name) {
    double v = 0;
    if (!parse_number(kv.value, v) || !(v > 0))
        refuse(name, kv.line, kv.column,
               "the sample length \"" + kv.value + "\" is not a number of seconds above 0");
    const std::string u = squeeze(kv.unit);
    if (u == "min") v *= 60;
    if (u == "h") v *= 3600;
    return v;
}

// A channel label as a size: "0.337" (a midpoint), "<0.523" (open below), ">32" (open above).
enum class LabelKind { none, midpoint, below, above };
LabelKind channel_label(const std::string& text, Printed& size) {
    std::string t = trim(text);
    LabelKind kind = LabelKind::midpoint;
    if (!t.empty() && t[0] == '<') {
        kind = LabelKind::below;
        t = trim(t.substr(1));
    } else if (!t.empty() && t[0] == '>') {
        kind = LabelKind::above;
        t = trim(t.substr(1));
    }
    return parse_printed(t, size) && size.value > 0 ? kind : LabelKind::none;
}

} // namespace

// ---- TSI Aerosol Instrument Manager ----------------------------------------------------------

RawTable read_aim(std::vector<Line>& lines, const std::string& name, const ImportOptions& o) {
    RawTable t;
    t.layout = "aim";
    const int first = first_nonempty(lines);
    if (first < 0) refuse(name, 0, 0, "the file is empty");
    const char delim = guess_delimiter(lines[first].text);
    t.provenance.emplace_back("delimiter", delim == '\t'  ? "tab"
                                           : delim == ';' ? "semicolon"
                                                          : "comma");
    std::map<std::string, KeyValue> keys;
    std::vector<Printed> lb, ub;
    int edges_line = 0;
    std::string edge_unit;
    std::size_t i = static_cast<std::size_t>(first);
    int header = -1;
    for (; i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, delim, name);
        const std::string& label = line.fields[0].text;
        const std::string root = label_root(label);
        const std::string sq = squeeze(root);
        if (sq == "sample" || sq == "samplenumber" || sq == "sampleno") {
            header = static_cast<int>(i);
            break;
        }
        const bool lower = sq == "lb" || sq == "lowerbound" || sq == "binlowerbound" ||
                           sq == "lowerbounds" || sq == "binlb";
        const bool upper = sq == "ub" || sq == "upperbound" || sq == "binupperbound" ||
                           sq == "upperbounds" || sq == "binub";
        if (lower || upper) {
            std::vector<Printed>& edges = lower ? lb : ub;
            for (std::size_t f = 1; f < line.fields.size(); ++f) {
                if (line.fields[f].text.empty()) continue;
                Printed p;
                if (!parse_printed(line.fields[f].text, p) || !(p.value > 0))
                    refuse(name, line.number, line.fields[f].column,
                           "bin edge \"" + line.fields[f].text + "\" is not a size above 0");
                edges.push_back(p);
            }
            edges_line = line.number;
            if (!label_unit(label).empty()) edge_unit = label_unit(label);
            continue;
        }
        if (!root.empty() && !keys.count(root)) {
            const Field value = line.fields.size() >= 2 ? line.fields[1] : Field{};
            keys[root] = {value.text, label_unit(label), line.number, value.column};
        }
    }
    if (header < 0)
        refuse(name, 0, 0,
               "no sample table: no line starts with \"Sample #\" (the header of the "
               "rows of samples)");
    Line& head = lines[header];
    t.channel_line = head.number;

    // Instrument and what it measures.
    for (const char* key : {"instrument model", "instrument", "model"})
        if (keys.count(key)) {
            t.instrument = keys[key].value;
            break;
        }
    if (o.diameter_type_given) {
        t.diameter_type = o.diameter_type;
    } else {
        const std::string m = normalise(t.instrument);
        if (contains(m, "smps") || contains(m, "3936") || contains(m, "3938") ||
            contains(m, "3080") || contains(m, "3082") || contains(m, "dma"))
            t.diameter_type = DiameterType::mobility;
        else if (contains(m, "aps") || contains(m, "3321"))
            t.diameter_type = DiameterType::aerodynamic;
        else if (contains(m, "ops") || contains(m, "3330"))
            t.diameter_type = DiameterType::optical;
        else
            refuse(name, keys.count("instrument model") ? keys["instrument model"].line : 0,
                   keys.count("instrument model") ? keys["instrument model"].column : 0,
                   "cannot tell what diameter instrument model \"" + t.instrument +
                       "\" measures; give --diameter-type mobility, aerodynamic, optical or "
                       "geometric");
    }

    // The header row.
    StampColumns stamp;
    int total = -1;
    std::string total_unit;
    int temperature = -1, pressure = -1, humidity = -1;
    std::string temperature_unit, pressure_unit;
    std::string midpoint_unit;
    struct ChannelColumn {
        int index;
        LabelKind kind;
        Printed size;
    };
    std::vector<ChannelColumn> columns;
    for (std::size_t f = 0; f < head.fields.size(); ++f) {
        const std::string& label = head.fields[f].text;
        const std::string root = label_root(label);
        if (f == 0) continue;
        if (find_stamp(root, static_cast<int>(f), stamp, label)) continue;
        if (starts_with(root, "total conc")) {
            total = static_cast<int>(f);
            total_unit = label_unit(label);
        } else if (contains(root, "temp")) {
            temperature = static_cast<int>(f);
            temperature_unit = label_unit(label);
        } else if (contains(root, "pressure")) {
            pressure = static_cast<int>(f);
            pressure_unit = label_unit(label);
        } else if (contains(root, "humidity") || squeeze(root) == "rh") {
            humidity = static_cast<int>(f);
        } else if (starts_with(root, "diameter midpoint") || starts_with(root, "midpoint")) {
            midpoint_unit = label_unit(label);
        } else {
            Printed size;
            const LabelKind kind = channel_label(label, size);
            if (kind != LabelKind::none) columns.push_back({static_cast<int>(f), kind, size});
        }
    }
    require_stamp_columns(stamp, name, head.number);
    if (stamp.stamp == Stamp::start || stamp.stamp == Stamp::end) {
        t.stamp = stamp.stamp;
        t.stamp_source = "column \"" + stamp.label + "\"";
    }
    if (columns.empty()) refuse(name, head.number, 0, "the file has no size channels");

    // The size unit, from wherever the file states it.
    double unit_um = 0;
    for (const std::string& u :
         {edge_unit, midpoint_unit, keys.count("lower size") ? keys["lower size"].unit : "",
          keys.count("diameter midpoint") ? keys["diameter midpoint"].unit : ""}) {
        double v = 0;
        if (u.empty() || !size_unit(u, v)) continue;
        if (unit_um != 0 && v != unit_um)
            refuse(name, head.number, 0, "the file states its sizes both in nm and in um");
        unit_um = v;
    }
    if (unit_um == 0)
        refuse(name, head.number, 0,
               "the file does not state the unit of its sizes (nm or um): no unit beside the bin "
               "edges, the Diameter Midpoint or the Lower Size");
    t.size_unit_um = unit_um;

    // Channels: from the edge rows, else from a decade grid through the midpoints.
    std::vector<Printed> mids;
    std::vector<int> mid_columns;
    for (const ChannelColumn& c : columns)
        if (c.kind == LabelKind::midpoint) {
            mids.push_back(c.size);
            mid_columns.push_back(head.fields[c.index].column);
        }
    std::vector<Channel> closed;
    if (!lb.empty() || !ub.empty()) {
        if (lb.size() != mids.size() || ub.size() != mids.size())
            refuse(name, edges_line, 0,
                   "the bin edge rows give " + std::to_string(lb.size()) + " lower and " +
                       std::to_string(ub.size()) + " upper edges for " +
                       std::to_string(mids.size()) + " channels");
        for (std::size_t k = 0; k < mids.size(); ++k) {
            Channel c{lb[k].value * unit_um, ub[k].value * unit_um};
            const double m = mids[k].value;
            if (m < lb[k].value - lb[k].half_unit - mids[k].half_unit ||
                m > ub[k].value + ub[k].half_unit + mids[k].half_unit)
                refuse(name, head.number, mid_columns[k],
                       "channel midpoint " + shortest(m) + " lies outside its bin edges " +
                           shortest(lb[k].value) + " to " + shortest(ub[k].value));
            closed.push_back(c);
        }
        t.provenance.emplace_back("channel_edges", "from the file's bin edge rows");
    } else {
        int per_decade = 0;
        if (!decade_grid_edges(mids, unit_um, closed, per_decade))
            refuse(name, head.number, 0,
                   "the file has no bin edge rows (LB, UB) and its channel midpoints do not lie "
                   "on a grid of channels per decade; the channels' edges cannot be told");
        t.provenance.emplace_back(
            "channel_edges", "from the midpoints, on the grid of " + std::to_string(per_decade) +
                                 " channels per decade (no bin edge rows in the file)");
    }
    std::size_t k = 0;
    for (const ChannelColumn& c : columns) {
        Channel ch;
        if (c.kind == LabelKind::midpoint) {
            ch = closed[k++];
        } else if (c.kind == LabelKind::below) {
            ch.lower_um = 0;
            ch.upper_um = c.size.value * unit_um;
        } else {
            ch.lower_um = c.size.value * unit_um;
        }
        t.channels.push_back(ch);
        t.channel_columns.push_back(head.fields[c.index].column);
    }
    // An open channel's printed edge is its neighbour's edge, written to fewer digits.
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const double tolerance = columns[c].size.half_unit * unit_um * (1 + 1e-9);
        if (columns[c].kind == LabelKind::below && c + 1 < t.channels.size() &&
            !t.channels[c + 1].open() &&
            std::fabs(t.channels[c + 1].lower_um - t.channels[c].upper_um) <= tolerance)
            t.channels[c].upper_um = t.channels[c + 1].lower_um;
        if (columns[c].kind == LabelKind::above && c > 0 && !t.channels[c - 1].open() &&
            std::fabs(t.channels[c - 1].upper_um - t.channels[c].lower_um) <= tolerance)
            t.channels[c].lower_um = t.channels[c - 1].upper_um;
    }

    // What the values are.
    if (!keys.count("units"))
        refuse(name, head.number, 0, "the file does not state its Units (dW/dlogDp, dW or dW/dDp)");
    {
        const KeyValue& u = keys["units"];
        std::string s;
        for (char c : normalise(u.value))
            if (c != ' ') s += c;
        if (s == "dw/dlogdp" || s == "dn/dlogdp")
            t.per = Per::log10_width;
        else if (s == "dw" || s == "dn")
            t.per = Per::channel;
        else if (s == "dw/ddp" || s == "dn/ddp")
            t.per = Per::linear_width;
        else
            refuse(name, u.line, u.column,
                   "Units \"" + u.value + "\" is none of dW/dlogDp, dW, dW/dDp");
        t.provenance.emplace_back("units", u.value);
    }
    if (keys.count("weight")) {
        const KeyValue& w = keys["weight"];
        if (!parse_weight(w.value, t.weight))
            refuse(name, w.line, w.column,
                   "Weight \"" + w.value + "\" is none of Number, Surface, Volume, Mass");
        t.weight_line = w.line;
        t.provenance.emplace_back("weight", w.value);
    } else {
        refuse(name, head.number, 0,
               "the file does not state its Weight (Number, Surface, Volume or Mass)");
    }
    if (total < 0 || total_unit.empty())
        refuse(name, head.number, total < 0 ? 0 : head.fields[total].column,
               "the file does not state the unit of its concentrations (it belongs in the header "
               "of the Total Conc. column, such as Total Conc. (#/cm³))");
    if (!parse_unit(total_unit, t.unit))
        refuse(name, head.number, head.fields[total].column,
               "the unit \"" + total_unit +
                   "\" is none quon knows (#/cm³, nm²/cm³, µm²/cm³, "
                   "nm³/cm³, µm³/cm³, µg/m³, mg/m³)");
    const Quantity expected = t.weight == Weight::number    ? Quantity::number
                              : t.weight == Weight::surface ? Quantity::surface
                              : t.weight == Weight::volume  ? Quantity::volume
                                                            : Quantity::mass;
    if (t.unit.quantity != expected)
        refuse(name, head.number, head.fields[total].column,
               "the concentrations are in " + total_unit +
                   ", which does not fit Weight = " + quon::measure::name(t.weight));
    for (const auto& [key, kv] : keys) {
        if (starts_with(key, "density")) {
            double v = 0;
            if (parse_number(kv.value, v) && v > 0) t.stated_density = v;
            t.provenance.emplace_back("file_density_g_cm3", kv.value);
        } else if (contains(key, "refractive index")) {
            t.provenance.emplace_back("refractive_index", kv.value);
        } else if (key == "serial number") {
            t.provenance.emplace_back("serial_number", kv.value);
        }
    }
    if (keys.count("sample length")) {
        t.sample_s = sample_length(keys["sample length"], name);
        t.sample_line = keys["sample length"].line;
    }

    // The samples.
    std::vector<int> channel_index;
    for (const ChannelColumn& c : columns) channel_index.push_back(c.index);
    for (i = static_cast<std::size_t>(header) + 1; i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, delim, name);
        double number = 0;
        if (!parse_number(line.fields[0].text, number))
            refuse(name, line.number, line.fields[0].column,
                   "\"" + line.fields[0].text +
                       "\" is not a sample number: a row of samples "
                       "starts with its Sample #");
        if (t.first_data_line == 0) t.first_data_line = line.number;
        RawSample s = sample_of(line, stamp, channel_index, name);
        const Field& tf = field_or_empty(line, total);
        if (!is_missing(tf.text)) {
            if (!parse_printed(tf.text, s.total))
                refuse(name, line.number, tf.column, "\"" + tf.text + "\" is not a number");
            s.has_total = true;
            s.total_column = tf.column;
        }
        double v = 0;
        if (temperature >= 0 && parse_number(field_or_empty(line, temperature).text, v))
            s.temperature_C = temperature_C(v, temperature_unit);
        if (pressure >= 0 && parse_number(field_or_empty(line, pressure).text, v))
            s.pressure_kPa = pressure_kPa(v, pressure_unit);
        if (humidity >= 0 && parse_number(field_or_empty(line, humidity).text, v)) s.rh_percent = v;
        t.samples.push_back(std::move(s));
        std::vector<Field>().swap(line.fields); // read: its text stays, its fields go
    }
    return t;
}

// ---- NanoScan ---------------------------------------------------------------------------------

RawTable read_nanoscan(std::vector<Line>& lines, const std::string& name, const ImportOptions& o) {
    RawTable t;
    t.layout = "nanoscan";
    t.diameter_type = o.diameter_type_given ? o.diameter_type : DiameterType::mobility;
    const int first = first_nonempty(lines);
    if (first < 0) refuse(name, 0, 0, "the file is empty");
    const char delim = guess_delimiter(lines[first].text);
    int unit_line = 0;
    int header = -1;
    std::map<std::string, KeyValue> keys;
    for (std::size_t i = static_cast<std::size_t>(first); i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, delim, name);
        const std::string n = normalise(line.text);
        if (t.instrument.empty() && contains(n, "nanoscan"))
            t.instrument = trim(line.fields[0].text);
        const std::string first_field = normalise(line.fields[0].text);
        if (starts_with(first_field, "dn")) {
            std::string s;
            for (char c : first_field)
                if (c != ' ') s += c;
            t.per = starts_with(s, "dn/dlogdp") ? Per::log10_width : Per::channel;
            const std::string u = label_unit(line.fields[0].text);
            if (u.empty() || !parse_unit(u, t.unit) || t.unit.quantity != Quantity::number)
                refuse(name, line.number, line.fields[0].column,
                       "the unit line \"" + line.fields[0].text +
                           "\" does not state a number concentration such as dN (#/cm³)");
            unit_line = line.number;
            t.provenance.emplace_back("units", trim(line.fields[0].text));
            continue;
        }
        bool has_total = false;
        int numeric = 0;
        for (const Field& f : line.fields) {
            Printed p;
            if (starts_with(label_root(f.text), "total conc")) has_total = true;
            if (parse_printed(f.text, p)) ++numeric;
        }
        if (has_total && numeric >= 3) {
            header = static_cast<int>(i);
            break;
        }
        const std::string root = label_root(line.fields[0].text);
        if (line.fields.size() >= 2 && !root.empty() && !keys.count(root))
            keys[root] = {line.fields[1].text, label_unit(line.fields[0].text), line.number,
                          line.fields[1].column};
    }
    if (header < 0)
        refuse(name, 0, 0, "no sample table: no header line with the channel sizes and Total Conc");
    if (unit_line == 0)
        refuse(name, lines[header].number, 0,
               "the file does not state the unit of its values: no line such as dN (#/cm³) "
               "before the header");
    Line& head = lines[header];
    t.channel_line = head.number;
    if (t.instrument.empty() && keys.count("instrument")) t.instrument = keys["instrument"].value;
    StampColumns stamp;
    int total = -1;
    std::vector<int> channel_index;
    std::vector<Printed> mids;
    for (std::size_t f = 0; f < head.fields.size(); ++f) {
        const std::string& label = head.fields[f].text;
        const std::string root = label_root(label);
        if (find_stamp(root, static_cast<int>(f), stamp, label)) continue;
        Printed p;
        if (starts_with(root, "total conc"))
            total = static_cast<int>(f);
        else if (parse_printed(label, p) && p.value > 0) {
            channel_index.push_back(static_cast<int>(f));
            mids.push_back(p);
        }
    }
    require_stamp_columns(stamp, name, head.number);
    if (stamp.stamp != Stamp::unknown) {
        t.stamp = stamp.stamp;
        t.stamp_source = "column \"" + stamp.label + "\"";
    }
    // The instrument's 13 channels, matched to their printed midpoints (nm).
    const Preset* preset = find_preset("nanoscan");
    if (mids.size() != preset->channels.size())
        refuse(name, head.number, 0,
               "the header has " + std::to_string(mids.size()) +
                   " channel sizes; a NanoScan has 13 (11.5 to 365.2 nm)");
    for (std::size_t k = 0; k < mids.size(); ++k) {
        const Channel& c = preset->channels[k];
        const double mid_nm = std::sqrt(c.lower_um * c.upper_um) * 1000.0;
        if (std::fabs(mid_nm - mids[k].value) > mids[k].half_unit * (1 + 1e-9))
            refuse(name, head.number, head.fields[channel_index[k]].column,
                   "channel " + std::to_string(k + 1) + " is at " + shortest(mids[k].value) +
                       " nm; the NanoScan's is at " + shortest(std::round(mid_nm * 10) / 10) +
                       " nm");
        t.channels.push_back(c);
        t.channel_columns.push_back(head.fields[channel_index[k]].column);
    }
    t.size_unit_um = 1e-3;
    t.provenance.emplace_back("channel_edges",
                              "the NanoScan's 13 channels, 8 per decade from 10 nm");
    for (const auto& [key, kv] : keys) {
        if (contains(key, "interval") || contains(key, "scan time") ||
            contains(key, "sample length")) {
            t.sample_s = sample_length(kv, name);
            t.sample_line = kv.line;
        } else if (key == "serial number") {
            t.provenance.emplace_back("serial_number", kv.value);
        }
    }
    for (std::size_t i = static_cast<std::size_t>(header) + 1; i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, delim, name);
        if (t.first_data_line == 0) t.first_data_line = line.number;
        RawSample s = sample_of(line, stamp, channel_index, name);
        const Field& tf = field_or_empty(line, total);
        if (total >= 0 && !is_missing(tf.text)) {
            if (!parse_printed(tf.text, s.total))
                refuse(name, line.number, tf.column, "\"" + tf.text + "\" is not a number");
            s.has_total = true;
            s.total_column = tf.column;
        }
        t.samples.push_back(std::move(s));
        std::vector<Field>().swap(line.fields); // read: its text stays, its fields go
    }
    return t;
}

// ---- GRIMM ------------------------------------------------------------------------------------

namespace {

// "0.25-0.28", "0.25-0.28 um", ">32": a channel by its range.
bool range_label(const std::string& text, Channel& c) {
    std::string t = normalise(text);
    const std::size_t cut = t.find_first_of("([");
    t = trim(t.substr(0, cut));
    for (const char* suffix : {"um", "µm"})
        if (t.size() > 2 && t.compare(t.size() - 2, 2, suffix) == 0)
            t = trim(t.substr(0, t.size() - 2));
    if (!t.empty() && t[0] == '>') {
        double v = 0;
        if (!parse_number(trim(t.substr(1)), v) || !(v > 0)) return false;
        c.lower_um = v;
        c.upper_um = std::numeric_limits<double>::infinity();
        return true;
    }
    const std::size_t dash = t.find('-', 1);
    if (dash == std::string::npos) return false;
    double a = 0, b = 0;
    if (!parse_number(trim(t.substr(0, dash)), a) || !parse_number(trim(t.substr(dash + 1)), b))
        return false;
    if (!(a > 0) || !(b > 0)) return false;
    c.lower_um = a;
    c.upper_um = b;
    return true;
}

// "0.25um", "0.25 µm": a size.
bool size_label(const std::string& text, double& size) {
    std::string t = normalise(text);
    const std::size_t cut = t.find_first_of("([");
    t = trim(t.substr(0, cut));
    if (t.size() < 3 || t.compare(t.size() - 2, 2, "um") != 0) return false;
    return parse_number(trim(t.substr(0, t.size() - 2)), size) && size > 0;
}

// The units a header block states anywhere: every field (and unit in brackets) that is one.
void collect_units(const Line& line, std::vector<std::pair<Unit, int>>& found) {
    for (const Field& f : line.fields) {
        Unit u;
        if (parse_unit(f.text, u) || parse_unit(label_unit(f.text), u))
            found.push_back({u, line.number});
    }
}

Unit one_unit(const std::vector<std::pair<Unit, int>>& found, const std::string& name, int line) {
    if (found.empty())
        refuse(name, line, 0,
               "the file does not state the unit of its values (counts per litre such as P/l, or "
               "µg/m³)");
    for (const auto& [u, at] : found)
        if (u.quantity != found.front().first.quantity || u.to_quon != found.front().first.to_quon)
            refuse(name, at, 0,
                   "the file states two units for its values, " + found.front().first.text +
                       " and " + u.text);
    return found.front().first;
}

} // namespace

RawTable read_grimm(std::vector<Line>& lines, const std::string& name, const ImportOptions& o) {
    RawTable t;
    t.layout = "grimm";
    t.diameter_type = o.diameter_type_given ? o.diameter_type : DiameterType::optical;
    t.layout_date_order = DateOrder::mdy; // the instrument writes US dates
    const int first = first_nonempty(lines);
    if (first < 0) refuse(name, 0, 0, "the file is empty");
    const char delim = guess_delimiter(lines[first].text);
    std::vector<std::pair<Unit, int>> units;
    std::map<std::string, KeyValue> keys;
    int header = -1;
    for (std::size_t i = static_cast<std::size_t>(first); i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, delim, name);
        int ranges = 0;
        for (const Field& f : line.fields) {
            Channel c;
            if (range_label(f.text, c)) ++ranges;
        }
        collect_units(line, units);
        if (ranges >= 3) {
            header = static_cast<int>(i);
            break;
        }
        const std::string root = label_root(line.fields[0].text);
        if (line.fields.size() >= 2 && !root.empty() && !keys.count(root))
            keys[root] = {line.fields[1].text, label_unit(line.fields[0].text), line.number,
                          line.fields[1].column};
    }
    if (header < 0)
        refuse(name, 0, 0, "no sample table: no header line with channel ranges such as 0.25-0.28");
    Line& head = lines[header];
    t.channel_line = head.number;
    t.unit = one_unit(units, name, head.number);
    t.weight = t.unit.quantity == Quantity::mass ? Weight::mass : Weight::number;
    if (t.unit.quantity != Quantity::number && t.unit.quantity != Quantity::mass)
        refuse(name, head.number, 0, "a GRIMM file holds counts or masses, not " + t.unit.text);
    t.provenance.emplace_back("units", t.unit.text + " per channel");
    for (const char* key : {"instrument", "device", "model", "type"})
        if (keys.count(key)) {
            t.instrument = keys[key].value;
            break;
        }
    for (const auto& [key, kv] : keys)
        if (contains(key, "interval")) {
            t.sample_s = sample_length(kv, name);
            t.sample_line = kv.line;
        }
    StampColumns stamp;
    std::vector<int> channel_index;
    for (std::size_t f = 0; f < head.fields.size(); ++f) {
        const std::string& label = head.fields[f].text;
        if (find_stamp(label_root(label), static_cast<int>(f), stamp, label)) continue;
        Channel c;
        if (range_label(label, c)) {
            channel_index.push_back(static_cast<int>(f));
            t.channels.push_back(c);
            t.channel_columns.push_back(head.fields[f].column);
        }
    }
    require_stamp_columns(stamp, name, head.number);
    if (stamp.stamp != Stamp::unknown) {
        t.stamp = stamp.stamp;
        t.stamp_source = "column \"" + stamp.label + "\"";
    }
    read_samples(lines, static_cast<std::size_t>(header), delim, name, stamp, channel_index, t);
    return t;
}

RawTable read_grimm_software(std::vector<Line>& lines, const std::string& name,
                             const ImportOptions& o) {
    RawTable t;
    t.layout = "grimm-software";
    t.diameter_type = o.diameter_type_given ? o.diameter_type : DiameterType::optical;
    std::vector<std::pair<Unit, int>> units;
    Counts counts = Counts::unknown;
    int counts_line = 0;
    std::size_t i = 0;
    bool in_header = false;
    for (; i < lines.size(); ++i) {
        const std::string n = normalise(lines[i].text);
        if (n.empty()) continue;
        if (starts_with(n, "<header>")) {
            in_header = true;
            continue;
        }
        if (starts_with(n, "</header>")) {
            ++i;
            break;
        }
        if (!in_header) break;
        Line& line = lines[i];
        split(line, guess_delimiter(line.text), name);
        // "key: value" lines too.
        std::vector<Field> more;
        for (const Field& f : line.fields) {
            const std::size_t colon = f.text.find(':');
            if (colon != std::string::npos) {
                more.push_back({trim(f.text.substr(0, colon)), f.column});
                more.push_back({trim(f.text.substr(colon + 1)), f.column});
            }
        }
        line.fields.insert(line.fields.end(), more.begin(), more.end());
        collect_units(line, units);
        const std::string key = label_root(line.fields[0].text);
        if (t.instrument.empty() && (key == "instrument" || key == "device" || key == "model") &&
            line.fields.size() >= 2)
            t.instrument = line.fields[1].text;
        if (contains(key, "interval") && line.fields.size() >= 2) {
            KeyValue kv{line.fields[1].text, label_unit(line.fields[0].text), line.number,
                        line.fields[1].column};
            t.sample_s = sample_length(kv, name);
            t.sample_line = line.number;
        }
        for (const char* word : {"cumulative", "accumulative", "differential"})
            if (contains(n, word)) {
                const Counts c =
                    std::string(word) == "differential" ? Counts::differential : Counts::cumulative;
                if (counts != Counts::unknown && counts != c)
                    refuse(name, line.number, 0,
                           "the header says both cumulative and differential");
                counts = c;
                counts_line = line.number;
            }
    }
    if (in_header && i >= lines.size()) refuse(name, 0, 0, "the <Header> block is not closed");
    int header = -1;
    std::vector<double> cuts;
    std::vector<int> channel_index;
    StampColumns stamp;
    const std::size_t start = i;
    for (; i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, guess_delimiter(line.text), name);
        int sizes = 0;
        for (const Field& f : line.fields) {
            double v = 0;
            if (size_label(f.text, v)) ++sizes;
        }
        if (sizes >= 3) {
            header = static_cast<int>(i);
            break;
        }
    }
    if (header < 0)
        refuse(name, start < lines.size() ? lines[start].number : 0, 0,
               "no sample table: no header line with channel sizes such as 0.25um");
    Line& head = lines[header];
    const char delim = guess_delimiter(head.text);
    collect_units(head, units);
    t.channel_line = head.number;
    t.unit = one_unit(units, name, head.number);
    if (t.unit.quantity != Quantity::number && t.unit.quantity != Quantity::mass)
        refuse(name, head.number, 0, "a GRIMM file holds counts or masses, not " + t.unit.text);
    t.weight = t.unit.quantity == Quantity::mass ? Weight::mass : Weight::number;
    for (std::size_t f = 0; f < head.fields.size(); ++f) {
        const std::string& label = head.fields[f].text;
        if (find_stamp(label_root(label), static_cast<int>(f), stamp, label)) continue;
        double v = 0;
        if (size_label(label, v)) {
            cuts.push_back(v);
            channel_index.push_back(static_cast<int>(f));
            t.channel_columns.push_back(head.fields[f].column);
        }
    }
    require_stamp_columns(stamp, name, head.number);
    if (stamp.stamp != Stamp::unknown) {
        t.stamp = stamp.stamp;
        t.stamp_source = "column \"" + stamp.label + "\"";
    }
    if (o.counts != Counts::unknown) {
        if (counts != Counts::unknown && counts != o.counts)
            refuse(name, counts_line, 0,
                   std::string("the header says the counts are ") +
                       (counts == Counts::cumulative ? "cumulative" : "differential") +
                       ", not as --counts says");
        counts = o.counts;
    }
    if (counts == Counts::unknown)
        refuse(name, head.number, 0,
               "the file does not say whether its values are per channel or above each size; "
               "give --counts differential or --counts cumulative");
    t.cumulation = counts == Counts::cumulative ? Cumulation::above : Cumulation::none;
    if (t.cumulation == Cumulation::above && t.weight == Weight::mass)
        refuse(name, head.number, 0, "cumulative masses are not read; export them per channel");
    t.provenance.emplace_back("units", t.unit.text + (counts == Counts::cumulative
                                                          ? " above each size (cumulative)"
                                                          : " per channel (differential)"));
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        Channel c;
        c.lower_um = cuts[k];
        c.upper_um = k + 1 < cuts.size() ? cuts[k + 1] : std::numeric_limits<double>::infinity();
        t.channels.push_back(c);
    }
    read_samples(lines, static_cast<std::size_t>(header), delim, name, stamp, channel_index, t);
    return t;
}

// ---- Low-cost sensors -------------------------------------------------------------------------

namespace {

struct SensorColumns {
    StampColumns stamp;
    std::vector<int> counts;
    int temperature = -1, humidity = -1, pressure = -1;
    bool fahrenheit = false, hpa = false;
    std::vector<std::string> pm;
    bool second_sensor = false;
};

// The header of a logger's CSV: which columns hold the counts named in `names` (squeezed), in
// order, and the time.
SensorColumns sensor_header(Line& head, const std::vector<std::vector<std::string>>& names,
                            const std::vector<std::string>& spelled, const std::string& name) {
    SensorColumns s;
    s.counts.assign(names.front().size(), -1);
    for (std::size_t f = 0; f < head.fields.size(); ++f) {
        const std::string& label = head.fields[f].text;
        const std::string sq = squeeze(label);
        if (find_stamp(label_root(label), static_cast<int>(f), s.stamp, label)) continue;
        bool matched = false;
        for (const auto& spelling : names)
            for (std::size_t k = 0; k < spelling.size(); ++k)
                if (sq == spelling[k] && s.counts[k] < 0) {
                    s.counts[k] = static_cast<int>(f);
                    matched = true;
                }
        if (matched) continue;
        if (sq == "currenttempf") {
            s.temperature = static_cast<int>(f);
            s.fahrenheit = true;
        } else if (sq == "currenthumidity" || sq == "humidity") {
            s.humidity = static_cast<int>(f);
        } else if (sq == "pressure") {
            s.pressure = static_cast<int>(f);
            s.hpa = true;
        } else if (starts_with(sq, "pm")) {
            s.pm.push_back(label);
        }
        if (sq.size() > 1 && sq.back() == 'b' && starts_with(sq, "p") && contains(sq, "um"))
            s.second_sensor = true;
    }
    for (std::size_t k = 0; k < s.counts.size(); ++k)
        if (s.counts[k] < 0)
            refuse(name, head.number, 0, "the header has no column of the counts " + spelled[k]);
    require_stamp_columns(s.stamp, name, head.number);
    return s;
}

RawTable read_sensor(std::vector<Line>& lines, const std::string& name, const ImportOptions& o,
                     const std::vector<std::vector<std::string>>& names,
                     const std::vector<std::string>& spelled, const std::vector<double>& cuts,
                     Cumulation cumulation, const char* layout, const char* unit_text,
                     double to_quon) {
    RawTable t;
    t.layout = layout;
    t.diameter_type = o.diameter_type_given ? o.diameter_type : DiameterType::optical;
    t.cumulation = cumulation;
    t.unit.quantity = Quantity::number;
    t.unit.to_quon = to_quon;
    t.unit.text = unit_text;
    const int first = first_nonempty(lines);
    if (first < 0) refuse(name, 0, 0, "the file is empty");
    Line& head = lines[first];
    const char delim = guess_delimiter(head.text);
    split(head, delim, name);
    const SensorColumns s = sensor_header(head, names, spelled, name);
    t.channel_line = head.number;
    if (s.stamp.stamp != Stamp::unknown) {
        t.stamp = s.stamp.stamp;
        t.stamp_source = "column \"" + s.stamp.label + "\"";
    }
    for (int c : s.counts) t.channel_columns.push_back(head.fields[c].column);
    if (cumulation == Cumulation::above) {
        for (std::size_t k = 0; k < cuts.size(); ++k)
            t.channels.push_back({cuts[k], k + 1 < cuts.size()
                                               ? cuts[k + 1]
                                               : std::numeric_limits<double>::infinity()});
    } else {
        for (std::size_t k = 0; k < cuts.size(); ++k)
            t.channels.push_back({k == 0 ? 0.0 : cuts[k - 1], cuts[k]});
    }
    t.provenance.emplace_back("units",
                              std::string(unit_text) + (cumulation == Cumulation::above
                                                            ? " above each size (cumulative)"
                                                            : " below each size (cumulative)"));
    if (!s.pm.empty()) {
        std::string list;
        for (const std::string& p : s.pm) list += (list.empty() ? "" : ", ") + p;
        t.provenance.emplace_back("not_imported", "the sensor's own mass estimates (" + list +
                                                      "); quon compares with the counts");
    }
    if (s.second_sensor)
        t.provenance.emplace_back("second_sensor",
                                  "the B sensor's counts (_b columns) are present and not "
                                  "imported; the A sensor's are");
    for (std::size_t i = static_cast<std::size_t>(first) + 1; i < lines.size(); ++i) {
        Line& line = lines[i];
        if (trim(line.text).empty()) continue;
        split(line, delim, name);
        if (t.first_data_line == 0) t.first_data_line = line.number;
        RawSample r;
        r.line = line.number;
        r.values.reserve(s.counts.size());
        r.stamp = stamp_from(line, s.stamp, name);
        for (int c : s.counts) {
            RawValue v = read_value(field_or_empty(line, c), line.number, name);
            if (v.column == 0) v.column = static_cast<int>(line.text.size()) + 1;
            r.values.push_back(v);
        }
        double v = 0;
        if (s.temperature >= 0 && parse_number(field_or_empty(line, s.temperature).text, v))
            r.temperature_C = s.fahrenheit ? (v - 32.0) * 5.0 / 9.0 : v;
        if (s.humidity >= 0 && parse_number(field_or_empty(line, s.humidity).text, v))
            r.rh_percent = v;
        if (s.pressure >= 0 && parse_number(field_or_empty(line, s.pressure).text, v))
            r.pressure_kPa = s.hpa ? v / 10.0 : v;
        t.samples.push_back(std::move(r));
        std::vector<Field>().swap(line.fields);
    }
    return t;
}

} // namespace

RawTable read_pms5003(std::vector<Line>& lines, const std::string& name, const ImportOptions& o) {
    // PurpleAir's p_0_3_um ... p_10_0_um, or n0_3 ... n10_0: particles above each size per
    // 0.1 L (the sensor's own unit).
    return read_sensor(lines, name, o,
                       {{"p03um", "p05um", "p10um", "p25um", "p50um", "p100um"},
                        {"n03", "n05", "n10", "n25", "n50", "n100"}},
                       {"above 0.3 um (p_0_3_um or n0_3)", "above 0.5 um (p_0_5_um or n0_5)",
                        "above 1 um (p_1_0_um or n1_0)", "above 2.5 um (p_2_5_um or n2_5)",
                        "above 5 um (p_5_0_um or n5_0)", "above 10 um (p_10_0_um or n10_0)"},
                       {0.3, 0.5, 1.0, 2.5, 5.0, 10.0}, Cumulation::above, "pms5003", "#/0.1 L",
                       1e-2);
}

RawTable read_sps30(std::vector<Line>& lines, const std::string& name, const ImportOptions& o) {
    // n0_5 ... n10_0 (or nc0_5 ...): particles below each size per cm3.
    return read_sensor(
        lines, name, o,
        {{"n05", "n10", "n25", "n40", "n100"}, {"nc05", "nc10", "nc25", "nc40", "nc100"}},
        {"below 0.5 um (n0_5)", "below 1 um (n1_0)", "below 2.5 um (n2_5)", "below 4 um (n4_0)",
         "below 10 um (n10_0)"},
        {0.5, 1.0, 2.5, 4.0, 10.0}, Cumulation::below, "sps30", "#/cm³", 1.0);
}

// ---- Recognising a layout ---------------------------------------------------------------------

bool looks_like(Layout layout, const std::vector<Line>& lines) {
    const std::size_t n = std::min<std::size_t>(lines.size(), 200);
    const int first = first_nonempty(lines);
    if (first < 0) return false;
    const std::string first_line = normalise(lines[first].text);
    auto any_line = [&](auto predicate) {
        for (std::size_t i = 0; i < n; ++i)
            if (predicate(normalise(lines[i].text))) return true;
        return false;
    };
    // The first line's labels, squeezed.
    std::vector<std::string> labels;
    {
        Line head = lines[first];
        split(head, guess_delimiter(head.text), "");
        for (const Field& f : head.fields) labels.push_back(squeeze(f.text));
    }
    auto has = [&](const char* label) {
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    };
    switch (layout) {
    case Layout::table:
        return starts_with(first_line, "# quon measurements") ||
               (contains(first_line, "lower_um") && contains(first_line, "diameter_type"));
    case Layout::aim:
        return any_line([](const std::string& l) { return starts_with(l, "instrument model"); }) &&
               any_line([](const std::string& l) { return starts_with(l, "sample #"); });
    case Layout::nanoscan:
        return any_line([](const std::string& l) {
                   return contains(l, "nanoscan") || starts_with(l, "dn (#/cm3)") ||
                          starts_with(l, "dn/dlogdp (#/cm3)");
               }) &&
               any_line([](const std::string& l) { return contains(l, "total conc"); }) &&
               !any_line([](const std::string& l) { return starts_with(l, "instrument model"); });
    case Layout::grimm:
        return starts_with(first_line, "file name");
    case Layout::grimm_software:
        return starts_with(first_line, "<header>");
    case Layout::pms5003:
        return (has("p03um") && has("p100um")) || (has("n03") && has("n100"));
    case Layout::sps30:
        return ((has("n05") && has("n40")) || (has("nc05") && has("nc40"))) && !has("n03");
    case Layout::automatic:
        return false;
    }
    return false;
}

} // namespace quon::measure::detail
