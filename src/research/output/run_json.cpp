// BASE.run.json: how the run was made (program, command line, the project and table texts,
// warnings) and what it did (steps, times, files), one key per line.
#include "quon/measurements.h"
#include "quon/series.h"
#include "src/research/output/columns.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace quon {

namespace {

using output::json_number;

// The length of the valid UTF-8 sequence at s[i], or 0 where the byte starts none (overlong
// forms, surrogates and code points above U+10FFFF are not valid).
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
    const unsigned char c = byte(i);
    std::size_t n;
    unsigned min_second = 0x80, max_second = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) min_second = 0xA0; // overlong
        if (c == 0xED) max_second = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) min_second = 0x90; // overlong
        if (c == 0xF4) max_second = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < min_second || byte(i + 1) > max_second) return 0;
    for (std::size_t j = 2; j < n; ++j)
        if (byte(i + j) < 0x80 || byte(i + j) > 0xBF) return 0;
    return n;
}

} // namespace

std::string json_string(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_length(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD"; // U+FFFD for a byte that is not UTF-8
                ++i;
            } else {
                out.append(text, i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

namespace output {

namespace {

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Four hex digits at s[i], or -1.
long hex4(const std::string& s, std::size_t i) {
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
        const char c = s[j];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The JSON string starting at json[p] (its opening quote); p ends after its closing quote.
bool read_string(const std::string& json, std::size_t& p, std::string& out) {
    out.clear();
    for (++p; p < json.size(); ++p) {
        const char c = json[p];
        if (c == '"') {
            ++p;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++p >= json.size()) return false;
        switch (json[p]) {
        case '"':
        case '\\':
        case '/':
            out += json[p];
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            long cp = hex4(json, p + 1);
            if (cp < 0) return false;
            p += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && p + 6 < json.size() && json[p + 1] == '\\' &&
                json[p + 2] == 'u') {
                const long low = hex4(json, p + 3);
                if (low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            append_utf8(out, static_cast<unsigned long>(cp));
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

} // namespace

bool read_json_strings(const std::string& json, const std::string& key,
                       std::vector<std::string>& strings) {
    strings.clear();
    // A key of write_run_json's starts a line; a line feed inside a string is escaped.
    const std::string opening = "\n  " + json_string(key) + ": [";
    std::size_t p = json.find(opening);
    if (p == std::string::npos) return false;
    p += opening.size();
    std::string s;
    for (;;) {
        while (p < json.size() && (json[p] == ' ' || json[p] == '\n')) ++p;
        if (p >= json.size()) return false;
        if (json[p] == ']') return true;
        if (!strings.empty()) {
            if (json[p] != ',') return false;
            ++p;
            while (p < json.size() && (json[p] == ' ' || json[p] == '\n')) ++p;
        }
        if (p >= json.size() || json[p] != '"' || !read_string(json, p, s)) return false;
        strings.push_back(s);
    }
}

} // namespace output

// The largest table text the sidecar copies whole.
constexpr std::size_t table_text_limit = std::size_t(1) << 20;

void write_run_json(const Series& series, const RunFacts& facts, std::ostream& out) {
    // A schedule as its [time_s, value] rows, the project's form; null for none.
    // A schedule as its [time_s, value] rows, the project's form; null for none.
    const auto schedule_json = [](const std::vector<std::pair<double, double>>& rows) {
        if (rows.empty()) return std::string("null");
        std::string text = "[";
        for (std::size_t i = 0; i < rows.size(); ++i)
            text += std::string(i ? ", " : "") + "[" + json_number(rows[i].first) + ", " +
                    json_number(rows[i].second) + "]";
        return text + "]";
    };
    const auto strings = [](const std::vector<std::string>& list) {
        std::string text = "[";
        for (std::size_t i = 0; i < list.size(); ++i)
            text += (i ? ", " : "") + json_string(list[i]);
        return text + "]";
    };
    std::string text = "{\n";
    text += "  \"program\": " + json_string(series.program) + ",\n";
    text += "  \"version\": " + json_string(series.version) + ",\n";
    if (!facts.revision.empty()) text += "  \"revision\": " + json_string(facts.revision) + ",\n";
    text += "  \"command_line\": " + json_string(series.command_line) + ",\n";
    text += "  \"project_file\": " + json_string(series.project_file) + ",\n";
    text += "  \"project_text\": " + json_string(series.project_text) + ",\n";
    text += "  \"tables\": [";
    for (std::size_t i = 0; i < series.tables.size(); ++i) {
        const std::string& t = series.tables[i].text;
        text += std::string(i ? ", " : "") + "{\"path\": " + json_string(series.tables[i].path);
        // A measured table of megabytes would make every run's sidecar that large: beyond the
        // bound it is named by its size and digest, which tell whether a file is the same.
        if (t.size() <= table_text_limit) {
            text += ", \"text\": " + json_string(t) + "}";
        } else {
            std::uint64_t h = 1469598103934665603ull; // FNV-1a
            for (const char c : t) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            char digest[32];
            std::snprintf(digest, sizeof digest, "fnv1a64:%016llx",
                          static_cast<unsigned long long>(h));
            text += ", \"text\": null, \"bytes\": " + std::to_string(t.size()) +
                    ", \"digest\": \"" + digest + "\"}";
        }
    }
    text += "],\n";
    text += "  \"warnings\": " + strings(series.warnings) + ",\n";
    if (!series.zones.empty()) {
        text += "  \"zones\": [";
        for (std::size_t z = 0; z < series.zones.size(); ++z)
            text += std::string(z ? ", " : "") + "{\"name\": " + json_string(series.zones[z]) +
                    ", \"volume_m3\": " + json_number(series.zone_volume_m3[z]) + "}";
        text += "],\n  \"flows\": [";
        for (std::size_t f = 0; f < series.flows.size(); ++f) {
            const Series::Flow& flow = series.flows[f];
            text += std::string(f ? ", " : "") + "{\"name\": " + json_string(flow.name) +
                    ", \"from\": " + json_string(flow.from) + ", \"to\": " + json_string(flow.to) +
                    ", \"flow_m3_h\": " + json_number(flow.flow_m3_h) +
                    ", \"schedule\": " + schedule_json(flow.schedule_m3_h) + "}";
        }
        text += "],\n  \"exhausts\": [";
        for (std::size_t x = 0; x < series.exhausts.size(); ++x) {
            const Series::Exhaust& e = series.exhausts[x];
            text += std::string(x ? ", " : "") + "{\"name\": " + json_string(e.name) +
                    ", \"zone\": " + json_string(e.zone) +
                    ", \"flow_m3_h\": " + json_number(e.flow_m3_h) +
                    ", \"schedule\": " + schedule_json(e.on) +
                    ", \"makeup_from\": " + json_string(e.makeup_from) + "}";
        }
        text += "],\n  \"near_field\": " +
                (series.near_field.empty()
                     ? std::string("null")
                     : "{\"zone\": " + json_string(series.near_field) +
                           ", \"room\": " + json_string(series.near_field_room) + "}");
        text +=
            ",\n  \"largest_air_residual_m3_h\": " + json_number(series.largest_air_residual_m3_h) +
            ",\n";
    }
    if (series.grid.aerodynamic_pm.given) {
        const SizeGrid::AerodynamicPm& a = series.grid.aerodynamic_pm;
        const auto convention = [&](double cut_um) {
            return json_string(measure::name(a.iso7708
                                                 ? measure::pm_by_convention(cut_um).convention
                                                 : measure::Convention::sharp_cut));
        };
        text += "  \"pm_aerodynamic\": {\"density_g_cm3\": " + json_number(a.density_g_cm3) +
                ", \"shape_factor\": " + json_number(a.shape_factor) +
                ", \"mean_free_path_um\": " + json_number(a.mean_free_path_um) +
                ", \"pm1\": " + convention(1) + ", \"pm2_5\": " + convention(2.5) +
                ", \"pm10\": " + convention(10) + "},\n";
    }
    if (!series.instruments.empty()) {
        text += "  \"instruments\": [";
        for (std::size_t i = 0; i < series.instruments.size(); ++i) {
            const InstrumentSeries& ins = series.instruments[i];
            text += std::string(i ? "," : "") + "\n    {\"name\": " + json_string(ins.name) +
                    ", \"zone\": " + json_string(ins.zone) +
                    ", \"diameter_type\": " + json_string(ins.diameter_type) +
                    ", \"weight\": " + json_string(ins.weight) +
                    ", \"unit\": " + json_string(ins.units) +
                    ", \"measured\": " + json_string(ins.measured) +
                    ", \"channels\": " + std::to_string(ins.lower_um.size()) + "}";
        }
        text += "],\n";
    }
    if (!series.measured.empty()) {
        const auto numbers = [](const std::vector<double>& v) {
            std::string t = "[";
            for (std::size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + json_number(v[i]);
            return t + "]";
        };
        text += "  \"measured\": [";
        for (std::size_t i = 0; i < series.measured.size(); ++i) {
            const MeasuredSeries& m = series.measured[i];
            text += std::string(i ? "," : "") + "\n    {\"name\": " + json_string(m.name) +
                    ", \"zone\": " + json_string(m.zone) + ", \"file\": " + json_string(m.path) +
                    ", \"diameter_type\": " + json_string(m.diameter_type) +
                    ", \"lower_um\": " + numbers(m.lower_um) +
                    ", \"upper_um\": " + numbers(m.upper_um) + ", \"samples\": [";
            for (std::size_t k = 0; k < m.time_s.size(); ++k)
                text += std::string(k ? ", " : "") + "{\"time_s\": " + json_number(m.time_s[k]) +
                        ", \"sample_s\": " + json_number(m.sample_s[k]) +
                        ", \"dN_dlog10Dp_cm3\": " + numbers(m.dN_dlog10Dp_cm3[k]) + "}";
            text += "]}";
        }
        text += "],\n";
    }
    if (!series.measured_starts.empty()) {
        text += "  \"measured_starts\": [";
        for (std::size_t i = 0; i < series.measured_starts.size(); ++i) {
            const MeasuredStartFacts& m = series.measured_starts[i];
            text +=
                std::string(i ? "," : "") + "\n    {\"zone\": " + json_string(m.zone) +
                ", \"source\": " + json_string(m.source) + ", \"at_s\": " + json_number(m.at_s) +
                ", \"sample_time_s\": " + json_number(m.sample_time_s) +
                ", \"sample_s\": " + json_number(m.sample_s) +
                ", \"sample_number_cm3\": " + json_number(m.sample_number_cm3) +
                ", \"grid_number_cm3\": " + json_number(m.grid_number_cm3) +
                ", \"below_grid_number_cm3\": " + json_number(m.below_grid_number_cm3) +
                ", \"above_grid_number_cm3\": " + json_number(m.above_grid_number_cm3) +
                ", \"negatives_set_to_0\": " + std::to_string(m.negatives_set_to_0) +
                ", \"open_channel_number_cm3\": " + json_number(m.open_channel_number_cm3) + "}";
        }
        text += "],\n";
    }
    if (series.exposure.present) {
        const ExposureResults& e = series.exposure;
        text += "  \"exposure\": {\"average_over_s\": " + json_number(e.average_over_s) +
                ", \"rolling_window_s\": " + json_number(e.rolling_window_s) +
                ", \"covered_s\": " + json_number(e.covered_s) +
                ", \"outside_run\": \"not counted: a time-weighted average is the integral over "
                "the first average_over_s of the run divided by average_over_s\", \"rows\": [";
        const std::vector<ExposureRow> rows = exposure_rows(e);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ExposureRow& r = rows[i];
            text += std::string(i ? "," : "") + "\n    {\"zone\": " + json_string(r.zone) +
                    ", \"occupant\": " + json_string(r.occupant) +
                    ", \"quantity\": " + json_string(r.quantity) +
                    ", \"metric\": " + json_string(r.metric) +
                    ", \"value\": " + json_number(r.value) + ", \"unit\": " + json_string(r.unit) +
                    ", \"period_s\": " + json_number(r.period_s) + "}";
        }
        text += "]},\n";
    }
    text += "  \"step_s\": " + json_number(facts.step_s) + ",\n";
    text += "  \"steps_planned\": " + std::to_string(facts.steps_planned) + ",\n";
    text += "  \"steps_completed\": " + std::to_string(facts.steps_completed) + ",\n";
    text += "  \"duration_s\": " + json_number(facts.duration_s) + ",\n";
    text += "  \"output_every_s\": " + json_number(facts.output_every_s) + ",\n";
    text += "  \"wall_time_s\": " + json_number(facts.wall_time_s) + ",\n";
    text += "  \"files\": " + strings(facts.files) + ",\n";
    text += "  \"accuracy\": ";
    if (!facts.accuracy_json.empty()) {
        text += facts.accuracy_json;
    } else if (!facts.has_accuracy) {
        text += "null";
    } else {
        text += "{";
        for (std::size_t i = 0; i < facts.accuracy.size(); ++i)
            text += (i ? ", " : "") + json_string(facts.accuracy[i].first) + ": " +
                    json_number(facts.accuracy[i].second);
        text += "}";
    }
    text += "\n}\n";
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

} // namespace quon
