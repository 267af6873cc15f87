// File name composition: split a path into drive, directory, base name and extension, and
// join such parts into a path, with the field limits of the project's file names.
#pragma once

#include <string>

struct PathParts {
    std::string drive; // "" or "X:"
    std::string dir;   // ends with its separator unless it was cut
    std::string base;
    std::string ext; // "" or begins with '.'
};

// Separator used when a directory needs one appended; pathsplit sets it from the path.
extern char pathSeparator;

constexpr std::size_t kPathFieldLimit = 255; // directory, base name, extension
constexpr std::size_t kFullPathLimit = 259;  // a composed path

PathParts pathsplit(const std::string& path);
std::string PathMerge(const std::string& drive, const std::string& dir, const std::string& base,
                      const std::string& ext);
