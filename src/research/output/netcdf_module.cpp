// libquon_netcdf.so: the netCDF writer, the only code of quon that calls netCDF-C. A module the
// library opens with dlopen when a file is first written, so that runs without netCDF output
// load neither netCDF-C nor HDF5. It uses no C++ runtime (see netcdf_abi.h): only libc and
// libnetcdf. The caller holds one process-wide lock around every call, since netCDF-C is not
// thread-safe.
#include "src/research/output/netcdf_abi.h"

#include <netcdf.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct Writer {
    const char* path;
    char* error;
    size_t error_size;
    int id;
};

// Keeps the first failure's text: "PATH: what[ name]: the library's message".
bool ok(Writer& w, int status, const char* what, const char* name = nullptr) {
    if (status == NC_NOERR) return true;
    snprintf(w.error, w.error_size, "%s: %s%s%s: %s", w.path, what, name ? " " : "",
             name ? name : "", nc_strerror(status));
    return false;
}

bool put_attribute(Writer& w, int var, const quon_nc_attribute& a) {
    if (a.numeric)
        return ok(w, nc_put_att_double(w.id, var, a.name, NC_DOUBLE, 1, &a.number),
                  "cannot write attribute", a.name);
    return ok(w, nc_put_att_text(w.id, var, a.name, a.text.size, a.text.data),
              "cannot write attribute", a.name);
}

size_t element_count(const quon_nc_dataset& d, const quon_nc_variable& v) {
    size_t count = 1;
    for (int i = 0; i < v.ndims; ++i) count *= d.dims[v.dims[i]].size;
    return count;
}

size_t text_width(const quon_nc_variable& v, size_t count) {
    size_t width = 1;
    for (size_t i = 0; i < count; ++i)
        if (v.texts[i].size > width) width = v.texts[i].size;
    return width;
}

// A text variable is a char array with a last dimension NAME_strlen, defined just before it.
bool define_variable(Writer& w, const quon_nc_dataset& d, const quon_nc_variable& v, int* dim_ids,
                     int* var) {
    int ids[NC_MAX_VAR_DIMS];
    if (v.ndims + 1 > NC_MAX_VAR_DIMS) return ok(w, NC_EMAXDIMS, "cannot define variable", v.name);
    for (int i = 0; i < v.ndims; ++i) ids[i] = dim_ids[v.dims[i]];
    int ndims = v.ndims;
    nc_type type = v.type == quon_nc_type_int32 ? NC_INT : NC_DOUBLE;
    if (v.type == quon_nc_type_text) {
        char name[NC_MAX_NAME + 1];
        snprintf(name, sizeof name, "%s_strlen", v.name);
        if (!ok(w, nc_def_dim(w.id, name, text_width(v, element_count(d, v)), &ids[ndims]),
                "cannot define dimension", name))
            return false;
        ++ndims;
        type = NC_CHAR;
    }
    if (!ok(w, nc_def_var(w.id, v.name, type, ndims, ids, var), "cannot define variable", v.name))
        return false;
    for (int i = 0; i < v.nattributes; ++i)
        if (!put_attribute(w, *var, v.attributes[i])) return false;
    return true;
}

bool put_values(Writer& w, const quon_nc_dataset& d, const quon_nc_variable& v, int var) {
    const size_t count = element_count(d, v);
    if (v.type == quon_nc_type_float64)
        return ok(w, nc_put_var_double(w.id, var, v.values), "cannot write variable", v.name);
    if (count == 0) return true;
    int status = NC_ENOMEM;
    if (v.type == quon_nc_type_int32) {
        int* ints = static_cast<int*>(malloc(count * sizeof(int)));
        if (ints != nullptr) {
            for (size_t i = 0; i < count; ++i) ints[i] = static_cast<int>(v.values[i]);
            status = nc_put_var_int(w.id, var, ints);
            free(ints);
        }
    } else {
        // Each string padded with NULs to the width, as netCDF readers cut them.
        const size_t width = text_width(v, count);
        char* chars = static_cast<char*>(calloc(count, width));
        if (chars != nullptr) {
            for (size_t i = 0; i < count; ++i)
                memcpy(chars + i * width, v.texts[i].data, v.texts[i].size);
            status = nc_put_var_text(w.id, var, chars);
            free(chars);
        }
    }
    return ok(w, status, "cannot write variable", v.name);
}

bool write(Writer& w, const quon_nc_dataset& d) {
    int* dim_ids = static_cast<int*>(malloc((d.ndims + 1) * sizeof(int)));
    int* var_ids = static_cast<int*>(malloc((d.nvariables + 1) * sizeof(int)));
    bool done = dim_ids != nullptr && var_ids != nullptr;
    if (!done) ok(w, NC_ENOMEM, "cannot write");
    for (int i = 0; done && i < d.ndims; ++i)
        done = ok(w, nc_def_dim(w.id, d.dims[i].name, d.dims[i].size, &dim_ids[i]),
                  "cannot define dimension", d.dims[i].name);
    for (int i = 0; done && i < d.nvariables; ++i)
        done = define_variable(w, d, d.variables[i], dim_ids, &var_ids[i]);
    for (int i = 0; done && i < d.nattributes; ++i)
        done = put_attribute(w, NC_GLOBAL, d.attributes[i]);
    int old_fill;
    // Every value is written: no fill pass over the file first.
    done = done && ok(w, nc_set_fill(w.id, NC_NOFILL, &old_fill), "cannot set the fill mode");
    done = done && ok(w, nc_enddef(w.id), "cannot end the definitions");
    for (int i = 0; done && i < d.nvariables; ++i)
        done = put_values(w, d, d.variables[i], var_ids[i]);
    free(dim_ids);
    free(var_ids);
    return done;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
quon_netcdf_write_1(const quon_nc_dataset* dataset, const char* path, char* error,
                    size_t error_size) {
    Writer w{path, error, error_size, -1};
    if (error_size > 0) error[0] = '\0';
    // The classic 64-bit offset format: no library versions or HDF5 bookkeeping in the file.
    if (!ok(w, nc_create(path, NC_CLOBBER | NC_64BIT_OFFSET, &w.id), "cannot create")) return 1;
    if (!write(w, *dataset)) {
        nc_abort(w.id);
        return 1;
    }
    return ok(w, nc_close(w.id), "cannot close") ? 0 : 1;
}
