// quon's standard table of measured size distributions: its writer and its reader, and the
// choice of the sample that covers a time.
#include "quon/measurements.h"

#include "src/measure/text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quon::measure {

using namespace detail;

const char* name(DiameterType type) {
    switch (type) {
    case DiameterType::mobility:
        return "mobility";
    case DiameterType::aerodynamic:
        return "aerodynamic";
    case DiameterType::optical:
        return "optical";
    case DiameterType::geometric:
        return "geometric";
    }
    return "geometric";
}

bool parse_diameter_type(const std::string& text, DiameterType& type) {
    for (DiameterType t : {DiameterType::mobility, DiameterType::aerodynamic, DiameterType::optical,
                           DiameterType::geometric})
        if (text == name(t)) {
            type = t;
            return true;
        }
    return false;
}

const char* name(Weight weight) {
    switch (weight) {
    case Weight::number:
        return "number";
    case Weight::surface:
        return "surface";
    case Weight::volume:
        return "volume";
    case Weight::mass:
        return "mass";
    }
    return "number";
}

bool parse_weight(const std::string& text, Weight& weight) {
    const std::string t = normalise(text);
    for (Weight w : {Weight::number, Weight::surface, Weight::volume, Weight::mass})
        if (t == name(w)) {
            weight = w;
            return true;
        }
    return false;
}

const std::string* MeasuredTable::find(const std::string& key) const {
    for (const auto& [k, v] : provenance)
        if (k == key) return &v;
    return nullptr;
}

void MeasuredTable::set(const std::string& key, const std::string& value) {
    for (auto& [k, v] : provenance)
        if (k == key) {
            v = value;
            return;
        }
    provenance.emplace_back(key, value);
}

namespace {

bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// A provenance value on one line.
std::string one_line(const std::string& value) {
    std::string out;
    for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

bool plain_zone(const std::string& zone) {
    for (char c : zone)
        if (c == ',' || c == '"' || c == '\n' || c == '\r') return false;
    return zone == trim(zone);
}

const char* const kColumns[] = {"time_s",          "time",       "sample_s",
                                "lower_um",        "upper_um",   "diameter_type",
                                "dN_dlog10Dp_cm3", "number_cm3", "zone"};

} // namespace

void write_table(std::ostream& out, const MeasuredTable& table) {
    bool zones = false;
    for (const Spectrum& s : table.spectra) {
        if (!s.zone.empty()) zones = true;
        if (!plain_zone(s.zone))
            throw std::invalid_argument("zone name \"" + s.zone +
                                        "\" holds a comma, a quote or a line end");
    }
    std::string text = table_format_line;
    text += '\n';
    for (const auto& [key, value] : table.provenance) {
        if (!valid_key(key)) throw std::invalid_argument("provenance key \"" + key + "\"");
        text += "# " + key + ": " + one_line(value) + "\n";
    }
    std::vector<std::string> header;
    if (table.has_time_s) header.push_back("time_s");
    if (table.has_time) header.push_back("time");
    for (const char* c :
         {"sample_s", "lower_um", "upper_um", "diameter_type", "dN_dlog10Dp_cm3", "number_cm3"})
        header.push_back(c);
    if (zones) header.push_back("zone");
    for (std::size_t i = 0; i < header.size(); ++i) text += (i ? "," : "") + header[i];
    text += '\n';
    for (const Spectrum& s : table.spectra) {
        std::string lead;
        if (table.has_time_s) lead += shortest(s.time_s) + ",";
        if (table.has_time) lead += format_iso8601(s.time) + ",";
        lead += shortest(s.sample_s) + ",";
        for (std::size_t c = 0; c < s.channels.size(); ++c) {
            const Channel& ch = s.channels[c];
            text += lead;
            if (!ch.open_below()) text += shortest(ch.lower_um);
            text += ',';
            if (!ch.open_above()) text += shortest(ch.upper_um);
            text += ',';
            text += name(s.diameter_type);
            text += ',';
            if (!ch.open() && std::isfinite(s.dN_dlog10Dp_cm3[c]))
                text += shortest(s.dN_dlog10Dp_cm3[c]);
            text += ',';
            text += shortest(s.number_cm3[c]);
            if (zones) text += "," + s.zone;
            text += '\n';
        }
        if (text.size() > (std::size_t(1) << 16)) {
            out << text;
            text.clear();
        }
    }
    out << text;
}

MeasuredTable read_table(std::istream& in, const std::string& name) {
    return read_table(in, name, false);
}

MeasuredTable read_table(std::istream& in, const std::string& name, bool skip_nan) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<Line> lines = cut_lines(text, name);
    MeasuredTable table;

    std::size_t i = 0;
    int header_line = 0;
    std::map<std::string, int> column; // name -> field index
    std::vector<std::string> names;
    for (; i < lines.size(); ++i) {
        const std::string t = trim(lines[i].text);
        if (t.empty()) continue;
        if (t[0] == '#') {
            const std::string body = trim(t.substr(1));
            if (starts_with(body, "quon measurements")) {
                const std::string version = trim(body.substr(17));
                if (version != "1")
                    refuse(name, lines[i].number, 0,
                           "a measurements table of version " + version +
                               "; this quon reads version 1");
                continue;
            }
            const std::size_t colon = body.find(':');
            if (colon != std::string::npos && valid_key(trim(body.substr(0, colon))))
                table.provenance.emplace_back(trim(body.substr(0, colon)),
                                              trim(body.substr(colon + 1)));
            continue;
        }
        split(lines[i], ',', name);
        header_line = lines[i].number;
        for (std::size_t f = 0; f < lines[i].fields.size(); ++f) {
            const Field& field = lines[i].fields[f];
            bool known = false;
            for (const char* c : kColumns) known = known || field.text == c;
            if (!known)
                refuse(name, header_line, field.column,
                       "\"" + field.text +
                           "\" is not a column of a measurements table; the columns are time_s, "
                           "time, sample_s, lower_um, upper_um, diameter_type, dN_dlog10Dp_cm3, "
                           "number_cm3 and zone");
            if (column.count(field.text))
                refuse(name, header_line, field.column,
                       "column \"" + field.text + "\" appears twice");
            column[field.text] = static_cast<int>(f);
            names.push_back(field.text);
        }
        ++i;
        break;
    }
    if (header_line == 0) refuse(name, 0, 0, "the table has no header line");
    for (const char* required : {"sample_s", "lower_um", "upper_um", "diameter_type"})
        if (!column.count(required))
            refuse(name, header_line, 1, std::string("the table has no ") + required + " column");
    if (!column.count("time_s") && !column.count("time"))
        refuse(name, header_line, 1, "the table has neither a time_s nor a time column");
    if (!column.count("dN_dlog10Dp_cm3") && !column.count("number_cm3"))
        refuse(name, header_line, 1,
               "the table has neither a dN_dlog10Dp_cm3 nor a number_cm3 column");
    table.has_time_s = column.count("time_s") > 0;
    table.has_time = column.count("time") > 0;

    auto at = [&](const Line& line, const char* key) -> const Field* {
        const auto it = column.find(key);
        if (it == column.end()) return nullptr;
        return &line.fields[it->second];
    };
    auto number = [&](const Line& line, const Field& f, const char* what, bool may_be_empty,
                      double& v) {
        if (f.text.empty()) {
            if (may_be_empty) return false;
            refuse(name, line.number, f.column ? f.column : 0, std::string(what) + " is empty");
        }
        if (!parse_number(f.text, v))
            refuse(name, line.number, f.column,
                   std::string(what) + " \"" + f.text + "\" is not a finite number");
        return true;
    };

    Spectrum* current = nullptr;
    std::vector<int> current_columns;
    std::set<std::size_t> missing; // samples with a missing value, left out at the end
    std::map<std::string, std::size_t> last_of_zone; // zone -> index of its last spectrum
    auto finish = [&]() {
        if (current == nullptr) return;
        check_channels(current->channels, name, current->line, {});
        current = nullptr;
    };
    for (; i < lines.size(); ++i) {
        Line& line = lines[i];
        const std::string t = trim(line.text);
        if (t.empty() || t[0] == '#') continue;
        split(line, ',', name);
        if (line.fields.size() > names.size())
            refuse(name, line.number, line.fields[names.size()].column,
                   "the row has more fields than the header names");
        // Trailing empty fields, dropped by split(), stand at the end of the line.
        while (line.fields.size() < names.size())
            line.fields.push_back(Field{"", static_cast<int>(line.text.size()) + 1});
        Spectrum key;
        if (const Field* f = at(line, "time_s")) number(line, *f, "time_s", false, key.time_s);
        if (const Field* f = at(line, "time")) {
            if (f->text.empty()) refuse(name, line.number, f->column, "time is empty");
            std::string why;
            if (!parse_iso8601(f->text, key.time, why)) refuse(name, line.number, f->column, why);
            key.has_time = true;
        }
        number(line, *at(line, "sample_s"), "sample_s", false, key.sample_s);
        if (!(key.sample_s > 0))
            refuse(name, line.number, at(line, "sample_s")->column,
                   "sample_s = " + shortest(key.sample_s) + "; a sample lasts more than 0 s");
        const Field& type = *at(line, "diameter_type");
        if (!parse_diameter_type(type.text, key.diameter_type))
            refuse(name, line.number, type.column,
                   "diameter_type \"" + type.text +
                       "\" is none of mobility, aerodynamic, optical, geometric");
        if (const Field* f = at(line, "zone")) key.zone = f->text;

        Channel ch;
        const Field& lo = *at(line, "lower_um");
        const Field& hi = *at(line, "upper_um");
        if (number(line, lo, "lower_um", true, ch.lower_um) && !(ch.lower_um > 0))
            refuse(name, line.number, lo.column,
                   "lower_um = " + lo.text +
                       "; a diameter is above 0 (leave it empty for a "
                       "channel open below)");
        if (number(line, hi, "upper_um", true, ch.upper_um) && !(ch.upper_um > ch.lower_um))
            refuse(name, line.number, hi.column,
                   "upper_um = " + hi.text + " is not above lower_um = " + lo.text);
        if (lo.text.empty()) ch.lower_um = 0;
        if (hi.text.empty()) ch.upper_um = std::numeric_limits<double>::infinity();
        if (lo.text.empty() && hi.text.empty())
            refuse(name, line.number, lo.column, "a channel needs at least one edge");

        double density = std::numeric_limits<double>::quiet_NaN();
        double count = std::numeric_limits<double>::quiet_NaN();
        const Field* fd = at(line, "dN_dlog10Dp_cm3");
        const Field* fn = at(line, "number_cm3");
        // With skip_nan a value written as missing (NaN, NA, ...), or a row with neither value,
        // leaves its whole sample out.
        const auto absent = [&](const Field* f) { return !f || f->text.empty(); };
        const auto nan_word = [&](const Field* f) {
            return f && !f->text.empty() && is_missing(f->text);
        };
        const bool row_missing =
            skip_nan && (nan_word(fd) || nan_word(fn) || (absent(fd) && absent(fn)));
        const bool has_density =
            !row_missing && fd && number(line, *fd, "dN_dlog10Dp_cm3", true, density);
        const bool has_count = !row_missing && fn && number(line, *fn, "number_cm3", true, count);
        if (!row_missing && ch.open()) {
            if (has_density)
                refuse(name, line.number, fd->column,
                       "an open channel has no dN/dlog10Dp; leave dN_dlog10Dp_cm3 empty and give "
                       "number_cm3");
            if (!has_count)
                refuse(name, line.number, fn ? fn->column : 1,
                       "an open channel needs its number_cm3");
        } else if (!row_missing) {
            if (!has_density && !has_count)
                refuse(name, line.number, fd ? fd->column : fn->column,
                       "the row gives neither dN_dlog10Dp_cm3 nor number_cm3");
            const double w = ch.log10_width();
            if (!has_density) density = count / w;
            if (!has_count) count = density * w;
            if (std::fabs(count - density * w) >
                1e-9 * std::max(std::fabs(count), std::fabs(density * w)) + 1e-300)
                refuse(name, line.number, fn->column,
                       "number_cm3 = " + fn->text +
                           " is not dN_dlog10Dp_cm3 x log10(upper / "
                           "lower) = " +
                           shortest(density * w));
        }

        const bool same =
            current != nullptr && current->zone == key.zone && current->sample_s == key.sample_s &&
            current->diameter_type == key.diameter_type &&
            (!table.has_time_s || current->time_s == key.time_s) &&
            (!table.has_time ||
             (current->time.us == key.time.us && current->time.zoned == key.time.zoned));
        if (!same) {
            finish();
            // A new sample: after the zone's previous one.
            const auto prev = last_of_zone.find(key.zone);
            if (prev != last_of_zone.end()) {
                const Spectrum& p = table.spectra[prev->second];
                // By the exact time where there is one; time_s may round two apart to one.
                const bool before =
                    table.has_time ? (key.time.zoned != p.time.zoned || !(key.time.us > p.time.us))
                                   : !(key.time_s > p.time_s);
                if (before)
                    refuse(name, line.number, 1,
                           "this sample is not after the previous one of its zone (line " +
                               std::to_string(p.line) + "); samples come in time order, each once");
            }
            key.line = line.number;
            table.spectra.push_back(std::move(key));
            last_of_zone[table.spectra.back().zone] = table.spectra.size() - 1;
            current = &table.spectra.back();
        } else if (!current->channels.empty() && !current->channels.back().open_above() &&
                   ch.lower_um < current->channels.back().lower_um) {
            // Checked as channels at the end of the sample; named here with its line.
            refuse(name, line.number, lo.column,
                   "channel at " + lo.text + " um lies below the previous row's " +
                       shortest(current->channels.back().lower_um) +
                       " um; channels must be sorted by size");
        }
        if (row_missing) missing.insert(table.spectra.size() - 1);
        if (count < 0) ++table.negative_values;
        current->channels.push_back(ch);
        current->row_lines.push_back(line.number);
        current->dN_dlog10Dp_cm3.push_back(ch.open() ? std::numeric_limits<double>::quiet_NaN()
                                                     : density);
        current->number_cm3.push_back(count);
    }
    finish();
    if (table.spectra.empty()) refuse(name, header_line, 0, "the table has no rows");
    if (!missing.empty()) {
        std::vector<Spectrum> kept;
        for (std::size_t k = 0; k < table.spectra.size(); ++k)
            if (!missing.count(k)) kept.push_back(std::move(table.spectra[k]));
        table.spectra = std::move(kept);
        table.skipped_samples = static_cast<int>(missing.size());
        table.warnings.push_back(name + ": " + std::to_string(missing.size()) +
                                 " sample(s) with a missing value left out");
        if (table.spectra.empty())
            refuse(name, header_line, 0, "every sample of the table has a missing value");
    }
    return table;
}

const Spectrum& sample_at(const MeasuredTable& table, double time_s, const std::string& zone,
                          const std::string& name) {
    if (!table.has_time_s)
        refuse(name, 0, 0,
               "the table has no time_s; import it with --start so that its samples have times "
               "since t = 0");
    double first = std::numeric_limits<double>::infinity();
    double last = -first;
    for (const Spectrum& s : table.spectra) {
        if (!zone.empty() && s.zone != zone) continue;
        const double a = s.time_s - 0.5 * s.sample_s;
        const double b = s.time_s + 0.5 * s.sample_s;
        first = std::min(first, a);
        last = std::max(last, b);
        if (time_s >= a && time_s < b) return s;
    }
    if (!(first <= last)) refuse(name, 0, 0, "the table has no sample of zone \"" + zone + "\"");
    refuse(name, 0, 0,
           "time " + shortest(time_s) + " s lies outside every sample" +
               (zone.empty() ? std::string() : " of zone \"" + zone + "\"") +
               " (the samples span " + shortest(first) + " to " + shortest(last) + " s)");
}

int clamp_negatives(Spectrum& spectrum) {
    int n = 0;
    for (std::size_t c = 0; c < spectrum.number_cm3.size(); ++c)
        if (spectrum.number_cm3[c] < 0) {
            spectrum.number_cm3[c] = 0;
            if (!spectrum.channels[c].open()) spectrum.dN_dlog10Dp_cm3[c] = 0;
            ++n;
        }
    return n;
}

} // namespace quon::measure
