// Test support: quon's CSV files as their header and rows of fields, numbers by column name.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quontest {

struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // The column's index; header.size() when there is none.
    std::size_t column(const std::string& name) const {
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        return header.size();
    }
    bool has(const std::string& name) const { return column(name) < header.size(); }
    double at(std::size_t row, const std::string& name) const {
        const std::size_t c = column(name);
        return c < rows[row].size() ? std::strtod(rows[row][c].c_str(), nullptr) : 0.0;
    }
    const std::string& text(std::size_t row, const std::string& name) const {
        static const std::string none;
        const std::size_t c = column(name);
        return c < rows[row].size() ? rows[row][c] : none;
    }
};

inline Csv parse_csv(const std::string& text) {
    const auto fields = [](const std::string& line) {
        std::vector<std::string> out;
        std::string field;
        std::istringstream in(line);
        while (std::getline(in, field, ',')) out.push_back(field);
        if (!line.empty() && line.back() == ',') out.push_back("");
        return out;
    };
    Csv csv;
    std::istringstream in(text);
    std::string line;
    if (std::getline(in, line)) csv.header = fields(line);
    while (std::getline(in, line)) csv.rows.push_back(fields(line));
    return csv;
}

} // namespace quontest
