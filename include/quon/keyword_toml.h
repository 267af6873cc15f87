// The keyword loader over an already parsed TOML table (the Python module converts a dict).
// Kept apart from quon/keyword.h so that only callers that hold a table include toml++.
#pragma once

#include "quon/keyword.h"

// toml++ 3.3.0 asserts on a "[" that ends its line before it reports the parse error its
// release build reports: a malformed project is a refusal in every build, never an abort.
// Defined here, before every inclusion of toml++ in this project, so that all its inline
// functions agree.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>

#include <string>

namespace quon {

// name stands for the file in messages; base_dir is where table paths start. The table is
// copied before sets are applied.
LoadedProject load_keyword_table(const toml::table& project, const std::string& name,
                                 const std::string& base_dir,
                                 const std::vector<std::string>& sets = {});

// Applies one "KEY=VALUE" to a project table: the value is read as a TOML value, a bare word
// as a string. Refuses unknown keys with the closest known ones named.
void apply_set(toml::table& project, const std::string& assignment);

} // namespace quon
