// Every source name and line number that a diagnostic of the model library prints, in one
// list, so that a user who reports "(file quonLibrary, line N)" can be traced here.
#pragma once

// Source path the library reports as its own.
inline const char* const kLibrarySource = "src/quonLibrary.cpp";

// Loader.
constexpr int kLineLoaderLog = 67;   // printed in the "Reading project file" log line
constexpr int kLineReadingNote = 68; // NOTE "Reading project file: ..."
constexpr int kLineAmbientEnd = 155; // FATAL "Expected section terminator -999"
constexpr int kLineParticleEnd = 185;
constexpr int kLineSimulationEnd = 210;
constexpr int kLineZoneEnd = 237;

// Zone completion and splitting tables.
constexpr int kLineNeedVolOrLchar = 484;
constexpr int kLineNeedUfreeOrUfric = 501;
constexpr int kLineListOverflow = 855;
constexpr int kLineFinishNote = 1397;

// Refusals and reports of this library's own, from 2000 upward.
constexpr int kLineReadError = 2001;    // a token that is no number, a stream that ends
constexpr int kLineNotProject = 2002;   // magic is not QUON
constexpr int kLineBadVersion = 2003;   // version is not 0.4.0
constexpr int kLineDistType = 2004;     // distribution type not 0, 1, 2
constexpr int kLineBinCount = 2005;     // bin count above 1290
constexpr int kLineDepMethod = 2006;    // deposition method not 0..4
constexpr int kLineKernelType = 2007;   // kernel type not 0, 1, 2
constexpr int kLineStepCount = 2008;    // time step, simulated time, step count
constexpr int kLineSameFile = 2009;     // results would overwrite the project file
constexpr int kLineNoDeposition = 2010; // WARNING: methods 3 and 4 compute no deposition
constexpr int kLineNotFinite = 2011;    // a real value that is nan or inf
constexpr int kLineTemperature = 2012;
constexpr int kLinePressure = 2013;
constexpr int kLineRad1 = 2014;
constexpr int kLineVolumeRatio = 2015;
constexpr int kLineGeoMean = 2016;
constexpr int kLineGeoStdDev = 2017;
constexpr int kLineNumConc = 2018;
constexpr int kLineDensity = 2019;
constexpr int kLineZoneVolume = 2020;
constexpr int kLineFloorArea = 2021;
constexpr int kLineWallArea = 2022;
constexpr int kLineAirChange = 2023;
constexpr int kLineGridOverflow = 2024;  // the top bin's volume is beyond the double range
constexpr int kLineResultsWrite = 2030; // ERROR: the results file could not be written
