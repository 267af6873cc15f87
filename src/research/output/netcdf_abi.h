// What the library hands the netCDF writer module: a quon::Dataset as plain C structs that point
// into it. The module is loaded with dlopen into programs that carry their own (static) C++
// runtime, so nothing of C++ crosses: no strings, no exceptions, only these structs and an
// error text. The entry point's name carries the layout's version; a module of another version
// is not used.
#pragma once

#include <stddef.h>

extern "C" {

enum { quon_nc_type_float64 = 0, quon_nc_type_int32 = 1, quon_nc_type_text = 2 };

struct quon_nc_text {
    const char* data;
    size_t size;
};

struct quon_nc_attribute {
    const char* name;
    quon_nc_text text;
    int numeric; // 1: a double attribute, number
    double number;
};

struct quon_nc_dimension {
    const char* name;
    size_t size;
};

struct quon_nc_variable {
    const char* name;
    int type;
    int ndims;
    const int* dims;           // indices into the dataset's dimensions, outermost first
    const double* values;      // float64, int32: row-major over dims
    const quon_nc_text* texts; // text: one string per element
    const quon_nc_attribute* attributes;
    int nattributes;
};

struct quon_nc_dataset {
    const quon_nc_dimension* dims;
    int ndims;
    const quon_nc_variable* variables;
    int nvariables;
    const quon_nc_attribute* attributes;
    int nattributes;
};

// Writes the dataset to path; 0 when written, else nonzero with "PATH: what: the library's
// message" in error (error_size bytes at most, NUL-terminated).
typedef int (*quon_nc_write_fn)(const quon_nc_dataset* dataset, const char* path, char* error,
                                size_t error_size);

#define QUON_NC_WRITE_SYMBOL "quon_netcdf_write_1"

} // extern "C"
