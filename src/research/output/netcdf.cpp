// Writing netCDF files through the writer module (src/research/output/netcdf_module.cpp): found at
// fixed places relative to the program (or Python extension) that holds this code and at the
// install location, opened on first use, and called under one process-wide lock.
#include "quon/dataset.h"
#include "src/research/output/netcdf_abi.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon {

namespace {

#if QUON_NETCDF_MODULE

// The directory of the file this code was loaded from (the program, or the Python extension),
// from the kernel's map of this process: dladdr names the main program only as argv[0] did.
std::string own_directory() {
    const auto here = reinterpret_cast<std::uintptr_t>(&own_directory);
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return "";
    std::string dir;
    char line[4096 + 128];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        std::uintptr_t start = 0, end = 0;
        int path_at = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end,
                        &path_at) < 2 ||
            here < start || here >= end || path_at == 0 || line[path_at] != '/')
            continue;
        std::string path(line + path_at);
        while (!path.empty() && path.back() == '\n') path.pop_back();
        dir = path.substr(0, path.rfind('/'));
        break;
    }
    std::fclose(maps);
    return dir;
}

// Where the module may be, in this order: beside the program (the build tree, and the Python
// package, which carries its own copy), at the install location relative to the program's
// bin directory (an install moved as a whole), and at the install location it was built for.
std::vector<std::string> module_candidates() {
    std::vector<std::string> paths;
    const std::string dir = own_directory();
    if (!dir.empty()) {
        paths.push_back(dir + "/" QUON_NETCDF_MODULE_NAME);
        paths.push_back(dir + "/" QUON_NETCDF_RELATIVE_DIR "/" QUON_NETCDF_MODULE_NAME);
    }
    paths.push_back(QUON_NETCDF_INSTALL_DIR "/" QUON_NETCDF_MODULE_NAME);
    return paths;
}

#endif

struct Writer {
    bool tried = false;
    quon_nc_write_fn write = nullptr;
    std::string reason; // why there is no writer
};

// netCDF-C keeps process-wide state and is not thread-safe: every call into the module, and its
// loading, goes under this one lock, whichever thread of whichever sweep writes.
std::mutex& module_lock() {
    static std::mutex lock;
    return lock;
}

// The writer, loaded on the first call. With the lock held.
const Writer& writer() {
    static Writer w;
    if (w.tried) return w;
    w.tried = true;
#if QUON_NETCDF_MODULE
    std::string looked;
    for (const std::string& path : module_candidates()) {
        FILE* exists = std::fopen(path.c_str(), "rb");
        if (exists == nullptr) {
            looked += (looked.empty() ? "" : ", ") + path;
            continue;
        }
        std::fclose(exists);
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            w.reason = "the netCDF writer " + path + " cannot be loaded (" +
                       (why ? why : "unknown error") +
                       "); Debian: apt-get install " QUON_NETCDF_PACKAGE;
            return w;
        }
        w.write = reinterpret_cast<quon_nc_write_fn>(dlsym(handle, QUON_NC_WRITE_SYMBOL));
        if (w.write == nullptr)
            w.reason = "the netCDF writer " + path + " is of another version of quon";
        return w;
    }
    w.reason = "the netCDF writer " QUON_NETCDF_MODULE_NAME " is not installed (looked for " +
               looked + "); Debian: apt-get install quon " QUON_NETCDF_PACKAGE;
#else
    w.reason = "this quon was built without netCDF (Debian: apt-get install libnetcdf-dev, then "
               "configure and build again)";
#endif
    return w;
}

quon_nc_text c_text(const std::string& s) {
    return {s.data(), s.size()};
}

} // namespace

std::string netcdf_unavailable_reason() {
    std::lock_guard<std::mutex> hold(module_lock());
    return writer().reason;
}

bool netcdf_available() {
    return netcdf_unavailable_reason().empty();
}

void write_netcdf(const Dataset& dataset, const std::string& path) {
    check_dataset(dataset);
    static const std::string utf8 = "utf-8";

    // The C view of the dataset: pointers into it, valid while it lives.
    const auto attributes = [](const std::vector<DatasetAttribute>& list) {
        std::vector<quon_nc_attribute> out;
        for (const DatasetAttribute& a : list)
            out.push_back({a.name.c_str(), c_text(a.text), a.numeric ? 1 : 0, a.number});
        return out;
    };
    std::vector<quon_nc_dimension> dims;
    for (const DatasetDimension& d : dataset.dims) dims.push_back({d.name.c_str(), d.size});
    const std::size_t n = dataset.variables.size();
    std::vector<std::vector<int>> dim_index(n);
    std::vector<std::vector<quon_nc_text>> texts(n);
    std::vector<std::vector<quon_nc_attribute>> var_attributes(n);
    std::vector<quon_nc_variable> variables(n);
    for (std::size_t i = 0; i < n; ++i) {
        const DatasetVariable& v = dataset.variables[i];
        for (const std::string& name : v.dims)
            for (std::size_t d = 0; d < dataset.dims.size(); ++d)
                if (dataset.dims[d].name == name) dim_index[i].push_back(static_cast<int>(d));
        for (const std::string& t : v.texts) texts[i].push_back(c_text(t));
        var_attributes[i] = attributes(v.attributes);
        // A char array read back as text, not bytes (the CF decoding of xarray and netCDF4).
        if (v.type == DatasetType::text)
            var_attributes[i].push_back({"_Encoding", c_text(utf8), 0, 0});
        const int type = v.type == DatasetType::float64 ? quon_nc_type_float64
                         : v.type == DatasetType::int32 ? quon_nc_type_int32
                                                        : quon_nc_type_text;
        variables[i] = {v.name.c_str(),
                        type,
                        static_cast<int>(dim_index[i].size()),
                        dim_index[i].data(),
                        v.values.data(),
                        texts[i].data(),
                        var_attributes[i].data(),
                        static_cast<int>(var_attributes[i].size())};
    }
    const std::vector<quon_nc_attribute> globals = attributes(dataset.attributes);
    const quon_nc_dataset c{dims.data(),      static_cast<int>(dims.size()),
                            variables.data(), static_cast<int>(variables.size()),
                            globals.data(),   static_cast<int>(globals.size())};

    char error[8192]; // a path and the library's message
    int status;
    {
        std::lock_guard<std::mutex> hold(module_lock());
        const Writer& w = writer();
        if (w.write == nullptr) throw std::runtime_error(path + ": " + w.reason);
        status = w.write(&c, path.c_str(), error, sizeof error);
    }
    if (status != 0) throw std::runtime_error(error);
}

void write_netcdf(const Series& series, const std::string& path) {
    write_netcdf(describe_series(series), path);
}

} // namespace quon
