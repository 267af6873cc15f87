// The one process-wide model record: input scalars from the project file, derived scalars,
// the properties of air, and the per-bin arrays that the stages fill one after the other.
#pragma once

#include "quonCommon/heap.h"

#include <ostream>

constexpr double PI = 3.14159265358979;
constexpr int IAERTY = 10;     // aerosol components above which array sizes are excessive
constexpr int kMaxBins = 1290; // N*N*N must fit a signed 32-bit count

struct ModelState {
    // Ambient section.
    double TKELVIN = 298.15; // air temperature, K
    double _PATM = 1.0;      // air pressure, atm (Pa in the file)

    // Particle section.
    int _distType = 0;       // initial distribution: 0 log-normal, 1 monodisperse, 2 Smoluchowski
    int _iRad = 70;          // number of size bins, N
    double _rad1 = 0.006;    // radius of bin 1, cm
    double _vRat = 1.5;      // particle volume ratio of neighbouring bins
    double _partRho = 1.0;   // particle density, g/cm3
    double _geoMean = 0.02;  // geometric mean diameter, um
    double _geoStdDev = 1.4; // geometric standard deviation
    double _numConc = 1000000.0; // total initial number concentration, #/cm3
    int _NAERTY = 0;             // number of aerosol components; 1 once the section is read

    // Simulation section.
    double _tStep = 0;   // time step, s
    double _tSim = 0;    // simulated time, s
    int _depMethod = 0;  // deposition method 0..4
    int _kernelType = 0; // coagulation kernel 0 none, 1 Brownian, 2 constant

    // Zone section (SI, as the file gives it).
    double _floorArea = 0; // m2
    double _wallArea = 0;  // m2
    double _zoneVol = 0;   // m3
    double _ach = 0;       // air-change rate, 1/s (per hour in the file)
    double _Ufric = 0;     // friction velocity, m/s
    double _Ufree = 0;     // free-stream velocity, m/s
    double _Lchar = 0;     // characteristic length, m

    int _printFlags = 0; // detail bits that switch run-log sections on
    int _IAERO = 0;      // length of the component-major vectors, _NAERTY * N + 1

    // Properties of air.
    double _AMU = 0;     // dynamic viscosity, g/(cm s)
    double _RHO3 = 0;    // density, g/cm3
    double _VISCOSK = 0; // kinematic viscosity, cm2/s
    double _VTHERMG = 0; // mean thermal speed of air molecules, cm/s
    double _GMFP = 0;    // mean free path of air molecules, cm

    // Per-bin arrays, 1..N, in allocation order.
    IndexedVec<double> _radius;   // bin radius, cm
    IndexedVec<double> _diamum;   // bin diameter, um
    IndexedVec<double> _dradius;  // upper minus lower radius bound, cm
    IndexedVec<double> _volume;   // particle volume, cm3
    IndexedVec<double> _dlogdp;   // ln(upper bound / lower bound)
    IndexedVec<double> _partD;    // Brownian diffusivity, cm2/s
    IndexedVec<double> _partKn;   // Knudsen number
    IndexedVec<double> _partGi;   // slip correction for diffusion
    IndexedVec<double> _vs;       // settling velocity, cm/s (deposition methods 1, 2)
    IndexedVec<double> _vdv;      // deposition velocity onto walls, cm/s (methods 1, 2)
    IndexedVec<double> _vdu;      // onto upward-facing surfaces, cm/s (methods 1, 2)
    IndexedVec<double> _vdd;      // onto downward-facing surfaces, cm/s (methods 1, 2)
    IndexedVec<double> _partMass; // particle mass, g (methods 1, 2)
    IndexedVec<double> _partTSpd; // particle mean thermal speed, cm/s (methods 1, 2)
    IndexedVec<double> _partVs;   // never written; counts in the balance (methods 1, 2)
    Matrix<int> _jbins;           // [i][k]: partners listed for source i, target k
    Matrix<double> _floss;        // [i][j]: volume fraction leaving i on collision with j
    Cube<int> _jbinik;            // [i][k][n]: n-th partner of source i for target k
    Cube<double> _fink;           // [i][n][k]: fraction of v_i + v_j that lands in k
    Matrix<double> _rrate;        // [i][j]: coagulation coefficient times time step, cm3
    IndexedVec<double> _beta;     // deposition loss rate, 1/s
    IndexedVec<double> _concV;    // volume concentrations, cm3/cm3, 0.._IAERO
    IndexedVec<double> _concN;    // number concentration, #/cm3
    IndexedVec<double> _distrib;  // initial number concentration, #/cm3, 1.._IAERO
    IndexedVec<double> _concDep;  // removed by deposition over the run
    IndexedVec<double> _concAcr;  // removed by air change over the run
};

extern ModelState model;

// The open results file, set by the driver before the first stage.
extern std::ostream* resultsStream;

inline bool has_settling_arrays(int depMethod) {
    return depMethod == 1 || depMethod == 2;
}
