// A fit's project, parsed once and loaded with a run's assignments as often as the fit needs:
// the [fit] table taken out of the text (the run's loader knows no such table), the numeric
// value a key holds, the fitted project written back as TOML.
//
// A table's value by its index (deposition.table.rate_per_h[3]) goes through the loader when the
// loader takes it; until it does, the fit applies it to the loaded inputs itself (zone 1's
// measured deposition table), so that per-channel deposition rates can be fitted.
#pragma once

#include "quon/fit.h"
#include "quon/keyword_toml.h"
#include "quon/simulation.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon::fit {

class ProjectTemplate {
  public:
    // A keyword project file; a legacy .qprj is refused (its single-precision values cannot
    // carry a fit's steps). A file that cannot be read: Error of source "file".
    static ProjectTemplate from_file(const std::string& path);
    // Keyword text; name stands for the file, base_dir is where its tables are.
    static ProjectTemplate from_text(const std::string& text, const std::string& name,
                                     const std::string& base_dir);

    const std::string& name() const { return name_; }
    const std::string& base_dir() const { return base_dir_; }
    const toml::table& table() const { return table_; }
    // The [fit] table, or null.
    const toml::table* fit_table() const { return fit_ ? fit_->get("fit")->as_table() : nullptr; }
    int fit_line() const { return fit_line_; }

    // Refuses a key the project format does not know (the loader's message names the nearest
    // ones), whatever its value.
    void check_key(const std::string& key, const std::vector<std::string>& sets) const;

    // Decides, once before any run, how key is applied: by the loader, or to the loaded inputs
    // when it is a table value the loader does not take. Throws the loader's refusal when
    // neither can apply "key=value" after sets.
    void prepare_key(const std::string& key, const std::string& value,
                     const std::vector<std::string>& sets);

    // The project with the assignments applied in order (throws quon::Error when refused).
    Project load(const std::vector<std::string>& sets) const;

    // The numeric value key has once sets are applied: what the file (or a set) gives, or the
    // table value; nothing when the project leaves it to its default.
    std::optional<double> value_of(const std::string& key,
                                   const std::vector<std::string>& sets) const;

    // TOML text of the project with the assignments, for a file in out_dir: table paths made
    // relative to out_dir; a table with values set by index written anew as
    // base_name + ".deposition.csv" into tables.
    std::string fitted_text(const std::vector<std::string>& sets, const std::string& out_dir,
                            const std::string& base_name,
                            std::vector<std::pair<std::string, std::string>>& tables) const;

  private:
    std::string name_, base_dir_, text_; // text_: the project without its [fit] lines
    toml::table table_;                  // text_ parsed, for values and the fitted project
    // The [fit] lines parsed as a document of their own: a copy of a table forgets where its
    // values stand, so the document is kept whole and its "fit" table read in place.
    std::optional<toml::table> fit_;
    int fit_line_ = 0;
};

// The [fit] table of project; paths in it relative to project_path's folder.
FitOptions read_fit_table(const ProjectTemplate& project, const std::string& project_path);

// "KEY=VALUE" with the value in its shortest round-trip form.
std::string assignment(const std::string& key, double value);
// The TOML text of a value, as --set reads it.
std::string toml_text(const toml::node& node);
// A key as TOML writes it: bare when it can be, else quoted.
std::string toml_key(const std::string& key);

} // namespace quon::fit
