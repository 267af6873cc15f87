// libFuzzer target over the token reader and the project loader. A FATAL report ends the input
// instead of the process; a project that loads must hold only values the stages can use.
#include "quonCommon/error.h"
#include "src/model.h"
#include "src/quonLibrary.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

// Not derived from std::exception, so the loader's own catch lets it through.
struct FatalEscape {};

void escape_fatal(int) {
    throw FatalEscape{};
}

void discard_report(const char*, const char*, const char*, int&) {}

// What a loaded project promises the stages.
bool usable(const ModelState& m) {
    if (m._NAERTY != 1) return false; // every section was read
    const double reals[] = {m.TKELVIN,    m._PATM,    m._rad1,  m._vRat,  m._partRho,   m._geoMean,
                            m._geoStdDev, m._numConc, m._tStep, m._tSim,  m._floorArea, m._wallArea,
                            m._zoneVol,   m._ach,     m._Ufric, m._Ufree, m._Lchar};
    for (double v : reals)
        if (!std::isfinite(v)) return false;
    const bool laiNazaroff = m._depMethod == 1 || m._depMethod == 2;
    return m.TKELVIN > 0 && m._PATM > 0 && m._rad1 > 0 && m._vRat > 1 &&
           (m._distType != 0 || (m._geoMean > 0 && m._geoStdDev > 1)) && m._numConc >= 0 &&
           m._distType >= 0 && m._distType <= 2 && m._iRad <= 1290 && m._depMethod >= 0 &&
           m._depMethod <= 4 && m._kernelType >= 0 && m._kernelType <= 2 && m._tStep > 0 &&
           m._tSim >= 0 && m._tSim / m._tStep < 2147483648.0 &&
           ((m._kernelType != 1 && !laiNazaroff) || m._partRho > 0) &&
           (!laiNazaroff ||
            ((m._Lchar <= 0 || m._zoneVol > 0) && m._floorArea >= 0 && m._wallArea >= 0)) &&
           m._ach >= 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    errorExitHook = escape_fatal;
    errorOutputHook = discard_report;
    error(-2, "", 0, ""); // reset the ERROR count
    model = ModelState{};

    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    try {
        load_project(stream, "fuzz.qprj");
    } catch (const FatalEscape&) {
        return 0;
    }
    // The driver runs the stages whenever load_project returns.
    if (!usable(model)) __builtin_trap();
    return 0;
}
