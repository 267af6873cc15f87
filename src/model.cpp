// The model record and the lifetime of its arrays: allocated once after the project file is
// loaded, released at the end of the run with the final allocation balance.
#include "src/model.h"

#include "src/log.h"
#include "src/messages.h"
#include "src/quonLibrary.h"

ModelState model;
std::ostream* resultsStream = nullptr;

namespace {
IndexedVec<double> bins(const char* label) {
    return alc_vec<double>(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(model._iRad)),
                           label);
}
} // namespace

void alloc_arrays() {
    ModelState& m = model;
    m._IAERO = m._NAERTY * m._iRad + 1;
    if ((m._printFlags & 1) != 0)
        log_message(1, 1, "Array info: _NAERTY = %d (IAERTY = %d), _IAERO = %d\n", m._NAERTY,
                    IAERTY, m._IAERO);
    if (m._NAERTY > IAERTY) log_message(2, 1, "Potentially excessive array sizes.");

    m._radius = bins("_radius");
    m._diamum = bins("_diamum");
    m._dradius = bins("_dradius");
    m._volume = bins("_volume");
    m._dlogdp = bins("_dlogdp");
    m._partD = bins("_partD");
    m._partKn = bins("_partKn");
    m._partGi = bins("_partGi");
    if (has_settling_arrays(m._depMethod)) {
        m._vs = bins("_vs");
        m._vdv = bins("_vdv");
        m._vdu = bins("_vdu");
        m._vdd = bins("_vdd");
        m._partMass = bins("_partMass");
        m._partTSpd = bins("_partTSpd");
        m._partVs = bins("_partVs");
    }
    m._jbins = alc_2d<int>(m._iRad, "_jbins");
    m._floss = alc_2d<double>(m._iRad, "_floss");
    m._jbinik = alc_3d<int>(m._iRad, "_jbinik");
    m._fink = alc_3d<double>(m._iRad, "_fink");
    m._rrate = alc_2d<double>(m._iRad, "_rrate");
    m._beta = bins("_beta");
    m._concV.block = static_cast<double*>(
        alc_e(static_cast<std::uint64_t>(static_cast<std::int64_t>(m._IAERO) + 1) * 8, "_concV"));
    m._concV.min = 0;
    m._concN = bins("_concN");
    m._distrib = alc_vec<double>(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(m._IAERO)),
                                 "_distrib");
    m._concDep = bins("_concDep");
    m._concAcr = bins("_concAcr");
}

void free_arrays() {
    ModelState& m = model;
    const int n = m._iRad;
    free_vec(m._radius, n);
    free_vec(m._diamum, n);
    free_vec(m._dradius, n);
    free_vec(m._volume, n);
    free_vec(m._dlogdp, n);
    free_vec(m._partD, n);
    free_vec(m._partKn, n);
    free_vec(m._partGi, n);
    if (has_settling_arrays(m._depMethod)) {
        free_vec(m._vs, n);
        free_vec(m._vdv, n);
        free_vec(m._vdu, n);
        free_vec(m._vdd, n);
        free_vec(m._partMass, n);
        free_vec(m._partTSpd, n);
        free_vec(m._partVs, n);
    }
    free_2d(m._jbins, n);
    free_2d(m._floss, n);
    free_3d(m._jbinik, n);
    free_3d(m._fink, n);
    free_2d(m._rrate, n);
    free_vec(m._beta, n);
    free_vec(m._concV, static_cast<std::int64_t>(m._IAERO) + 1);
    free_vec(m._concN, n);
    free_vec(m._distrib, m._IAERO);
    free_vec(m._concDep, n);
    free_vec(m._concAcr, n);
}

int finish_quon() {
    log_message(1, 1, "Called finish_quon() with parameter = %d", 0);
    free_arrays();
    const int net = MemNet("Final");
    if (net != 0) {
        log_message(1, 1, "finish_quon(): %d bytes were not released (%s, line %d).", net,
                    kLibrarySource, kLineFinishNote);
        MemList();
    }
    return 0;
}
