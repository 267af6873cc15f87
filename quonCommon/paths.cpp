#include "quonCommon/paths.h"

#include "quonCommon/error.h"

char pathSeparator = '\\';

namespace {

void cut_field(std::string& field, const char* report) {
    if (field.size() > kPathFieldLimit) {
        field.resize(kPathFieldLimit);
        error_line(report);
    }
}

} // namespace

PathParts pathsplit(const std::string& path) {
    PathParts parts;
    std::string rest = path;
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = path.substr(0, 2);
        rest = path.substr(2);
    }

    std::string name = rest;
    std::size_t first = rest.find_first_of("\\/");
    if (first != std::string::npos) {
        pathSeparator = rest[first];
        std::size_t last = rest.rfind(pathSeparator);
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

    cut_field(parts.dir, "pathsplit: file path overrun");
    cut_field(parts.base, "pathsplit: file name overrun");
    cut_field(parts.ext, "pathsplit: file extension overrun");
    return parts;
}

std::string PathMerge(const std::string& drive, const std::string& dir, const std::string& base,
                      const std::string& ext) {
    std::string path = drive;
    if (!dir.empty()) {
        path += dir;
        if (path.back() != pathSeparator) path += pathSeparator;
    }
    path += base;
    if (!ext.empty()) {
        if (ext[0] != '.') path += '.';
        path += ext;
    }
    if (path.size() > kFullPathLimit) {
        path.resize(kFullPathLimit);
        error_line("PathMerge: fullpath overrun");
    }
    return path;
}
