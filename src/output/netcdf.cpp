// BASE.nc: the series as a CF-1.8 netCDF file (64-bit offset format) with dimensions time and
// bin. The file holds no date, so the same series gives the same bytes.
#include "quon/series.h"
#include "src/output/columns.h"

#include <stdexcept>

#if QUON_HAVE_NETCDF
#include <netcdf.h>

#include <limits>

namespace quon {

namespace {

// An open netCDF file whose every call is checked; a failed call throws with the path and the
// library's message, and the file is abandoned.
class File {
  public:
    explicit File(const std::string& path) : path_(path) {
        // The classic 64-bit offset format: no library versions or HDF5 bookkeeping in the file.
        check(nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &id_), "cannot create");
        open_ = true;
    }
    ~File() {
        if (open_) nc_abort(id_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int id() const { return id_; }

    void check(int status, const std::string& what) const {
        if (status != NC_NOERR)
            throw std::runtime_error(path_ + ": " + what + ": " + nc_strerror(status));
    }

    void text(int var, const char* name, const std::string& value) const {
        check(nc_put_att_text(id_, var, name, value.size(), value.data()),
              std::string("cannot write attribute ") + name);
    }

    int variable(const std::string& name, int ndims, const int* dims, const std::string& units,
                 const std::string& long_name) const {
        int var;
        check(nc_def_var(id_, name.c_str(), NC_DOUBLE, ndims, dims, &var),
              "cannot define variable " + name);
        text(var, "units", units);
        text(var, "long_name", long_name);
        return var;
    }

    void close() {
        open_ = false;
        check(nc_close(id_), "cannot close");
    }

  private:
    std::string path_;
    int id_ = -1;
    bool open_ = false;
};

} // namespace

bool netcdf_available() {
    return true;
}

void write_netcdf(const Series& series, const std::string& path) {
    output::check(series);
    const SizeGrid& grid = series.grid;
    const std::size_t times = series.rows.size();
    const std::size_t bins = grid.size();
    const std::vector<output::Column> columns = output::columns(series);

    File f(path);
    const int id = f.id();
    int time_dim, bin_dim;
    f.check(nc_def_dim(id, "time", times, &time_dim), "cannot define dimension time");
    f.check(nc_def_dim(id, "bin", bins, &bin_dim), "cannot define dimension bin");
    const int both[2] = {time_dim, bin_dim};

    const int time_var = f.variable("time_s", 1, &time_dim, "s", "time since the start of the run");
    const int diameter_var = f.variable("diameter_um", 1, &bin_dim, "um", "bin diameter");
    const int lower_var =
        f.variable("diameter_lower_um", 1, &bin_dim, "um", "lower bound of the bin diameter");
    const int upper_var =
        f.variable("diameter_upper_um", 1, &bin_dim, "um", "upper bound of the bin diameter");
    const int number_var = f.variable("number_cm3", 2, both, "cm-3",
                                      "airborne particle number concentration in the bin");
    const int dn_var =
        f.variable("dN_dlog10Dp_cm3", 2, both, "cm-3", "number size distribution dN/dlog10(Dp)");
    f.text(number_var, "coordinates", "time_s diameter_um");
    f.text(dn_var, "coordinates", "time_s diameter_um");

    // NaN stands for a value that does not exist (gmd and gsd without particles, the surfaces
    // of a deposition model without a split).
    const double missing = std::numeric_limits<double>::quiet_NaN();
    std::vector<int> column_vars;
    for (const output::Column& c : columns) {
        const int var = f.variable(c.nc_name, 1, &time_dim, c.units, c.long_name);
        f.check(nc_put_att_double(id, var, "_FillValue", NC_DOUBLE, 1, &missing),
                "cannot write attribute _FillValue of " + c.nc_name);
        f.text(var, "coordinates", "time_s");
        column_vars.push_back(var);
    }

    std::string warnings;
    for (std::size_t i = 0; i < series.warnings.size(); ++i)
        warnings += (i ? "\n" : "") + series.warnings[i];
    f.text(NC_GLOBAL, "Conventions", "CF-1.8");
    f.text(NC_GLOBAL, "program", series.program);
    f.text(NC_GLOBAL, "version", series.version);
    f.text(NC_GLOBAL, "command_line", series.command_line);
    f.text(NC_GLOBAL, "project_file", series.project_file);
    f.text(NC_GLOBAL, "project_text", series.project_text);
    f.text(NC_GLOBAL, "warnings", warnings);

    int old_fill;
    f.check(nc_set_fill(id, NC_NOFILL, &old_fill), "cannot set the fill mode"); // all is written
    f.check(nc_enddef(id), "cannot end the definitions");

    const auto put = [&](int var, const std::vector<double>& values, const std::string& name) {
        f.check(nc_put_var_double(id, var, values.data()), "cannot write variable " + name);
    };
    std::vector<double> values(times);
    for (std::size_t t = 0; t < times; ++t) values[t] = series.rows[t].time_s;
    put(time_var, values, "time_s");
    for (std::size_t i = 0; i < columns.size(); ++i) {
        for (std::size_t t = 0; t < times; ++t)
            values[t] = output::value(columns[i], series.rows[t].summary);
        put(column_vars[i], values, columns[i].nc_name);
    }
    put(diameter_var, grid.diameter_um, "diameter_um");
    put(lower_var, grid.diameter_lower_um, "diameter_lower_um");
    put(upper_var, grid.diameter_upper_um, "diameter_upper_um");

    std::vector<double> dn(bins);
    for (std::size_t t = 0; t < times; ++t) {
        const std::vector<double>& number = series.rows[t].number_cm3;
        for (std::size_t k = 0; k < bins; ++k)
            dn[k] = output::dn_dlog10dp(number[k], grid.dlogdp[k]);
        const std::size_t start[2] = {t, 0};
        const std::size_t count[2] = {1, bins};
        f.check(nc_put_vara_double(id, number_var, start, count, number.data()),
                "cannot write variable number_cm3");
        f.check(nc_put_vara_double(id, dn_var, start, count, dn.data()),
                "cannot write variable dN_dlog10Dp_cm3");
    }
    f.close();
}

} // namespace quon

#else

namespace quon {

bool netcdf_available() {
    return false;
}

void write_netcdf(const Series&, const std::string& path) {
    throw std::runtime_error(path + ": this build of quon has no netCDF support");
}

} // namespace quon

#endif
