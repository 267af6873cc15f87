// Test support for the stages run in process on the global model record: the run log in a
// temporary file, diagnostics captured with FATAL turned into an exception, and a fixture base
// that releases the model arrays and resets the record after each test.
#pragma once

#include "quonCommon/error.h"
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quontest {

// The whole of f as text; the position is put back, so writing can go on after it.
inline std::string file_text(std::FILE* f) {
    std::fflush(f);
    const long end = std::ftell(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fseek(f, end, SEEK_SET);
    return text;
}

// The run log as written so far.
inline std::string log_text() {
    return file_text(logFile);
}

// Sends the run log, and nothing else, to a fresh temporary file; an earlier one is closed.
inline void log_to_tmpfile() {
    if (logFile != nullptr) std::fclose(logFile);
    logFile = std::tmpfile();
    _logMode = 2;
}

// Closes the run log and turns it off.
inline void log_off() {
    log_close();
    _logMode = 0;
}

// Diagnostics as captured: level word, location and body of each, joined.
inline std::string diagnostics;

inline void capture_diagnostic(const char* word, const char* location, const char* body, int&) {
    diagnostics += std::string(word) + location + body;
}

// Thrown in place of ending the process on a FATAL report.
struct FatalExit {
    int code;
};

inline void throw_on_exit(int code) {
    throw FatalExit{code};
}

// The built-in model record with one component on a grid of n bins from radius rad1 (cm) at
// volume ratio vRat; nothing allocated yet.
inline void grid_record(int n, double rad1, double vRat) {
    model = ModelState{};
    model._NAERTY = 1;
    model._iRad = n;
    model._rad1 = rad1;
    model._vRat = vRat;
}

// A room of 10 m2 floor, 40 m2 walls and 30 m3 with a friction velocity of 1 cm/s and a
// characteristic length of 3 m.
inline void test_room() {
    model._floorArea = 10;
    model._wallArea = 40;
    model._zoneVol = 30;
    model._Ufric = 0.01;
    model._Lchar = 3;
}

// Base of the stage fixtures: arrays taken with allocate_arrays() are freed and the run log
// closed by release(), which also runs after each test before the record is reset.
class StageTest : public ::testing::Test {
  protected:
    void TearDown() override {
        release();
        model = ModelState{};
    }
    void allocate_arrays() {
        alloc_arrays();
        allocated = true;
    }
    void release() {
        if (allocated) free_arrays();
        allocated = false;
        log_off();
    }
    bool allocated = false;
};

} // namespace quontest
