// File name composition: split a path into drive, directory, base name and extension, and
// join such parts into a path, with the field limits of the project's file names. Cuts are
// reported as ERROR lines through the run's diagnostics.
#pragma once

#include "quon/context.h"

#include <string>

namespace quon {

struct PathParts {
    std::string drive; // "" or "X:"
    std::string dir;   // ends with its separator unless it was cut
    std::string base;
    std::string ext;       // "" or begins with '.'
    char separator = '\\'; // the path's first separator, the one a merge appends
};

constexpr std::size_t path_field_limit = 255; // directory, base name, extension
constexpr std::size_t full_path_limit = 259;  // a composed path

PathParts split_path(Context& context, const std::string& path);
// drive + dir (with separator appended when it lacks one) + base + ext (with its dot).
std::string merge_path(Context& context, const std::string& drive, const std::string& dir,
                       const std::string& base, const std::string& ext, char separator = '\\');

} // namespace quon
