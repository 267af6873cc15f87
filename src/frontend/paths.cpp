#include "quon/frontend/paths.h"

namespace quon {

namespace {

void cut_field(Context& context, std::string& field, const char* report) {
    if (field.size() > path_field_limit) {
        field.resize(path_field_limit);
        report_error_line(context, report);
    }
}

} // namespace

PathParts split_path(Context& context, const std::string& path) {
    PathParts parts;
    std::string rest = path;
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = path.substr(0, 2);
        rest = path.substr(2);
    }

    std::string name = rest;
    std::size_t first = rest.find_first_of("\\/");
    if (first != std::string::npos) {
        parts.separator = rest[first];
        std::size_t last = rest.rfind(parts.separator);
        parts.dir = rest.substr(0, last + 1);
        name = rest.substr(last + 1);
    }

    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        parts.base = name.substr(0, dot);
        parts.ext = name.substr(dot);
    } else {
        parts.base = name;
    }

    cut_field(context, parts.dir, "pathsplit: file path overrun");
    cut_field(context, parts.base, "pathsplit: file name overrun");
    cut_field(context, parts.ext, "pathsplit: file extension overrun");
    return parts;
}

std::string merge_path(Context& context, const std::string& drive, const std::string& dir,
                       const std::string& base, const std::string& ext, char separator) {
    std::string path = drive;
    if (!dir.empty()) {
        path += dir;
        if (path.back() != separator) path += separator;
    }
    path += base;
    if (!ext.empty()) {
        if (ext[0] != '.') path += '.';
        path += ext;
    }
    if (path.size() > full_path_limit) {
        path.resize(full_path_limit);
        report_error_line(context, "PathMerge: fullpath overrun");
    }
    return path;
}

} // namespace quon
