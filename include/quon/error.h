// A refused project or setting, thrown by the loaders. what() is the whole message as the user
// reads it ("room.toml:12: zone.volume_m3 = -3 is not allowed; it must be above 0").
#pragma once

#include <stdexcept>
#include <string>

namespace quon {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;

    std::string source;   // the reporting part of the program ("keyword", ...)
    int line = 0;         // its message number; 0 where the message has none
    std::string text;     // the message without the file and line in front
    int project_line = 0; // line in the project file or table; 0 where there is none
    std::string file;     // the project file, table or "--set KEY=VALUE" the value came from
};

} // namespace quon
