// Test support for the stages run in process on one model record: a context whose run log
// and diagnostics are kept as text, the record's parts, and a fixture base that gives it to
// each test fresh.
#pragma once

#include "quon/context.h"
#include "quon/error.h"
#include "quon/inputs.h"
#include "src/model/model.h"
#include "src/model/stages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quontest {

// A context with the run log (mode 2, the file sink) and diagnostics captured as text.
struct CapturedContext {
    quon::Context ctx;
    std::string log;         // the run log as written so far
    std::string diagnostics; // level word, location and body of each report, joined
    std::string out;         // the out sink: balance and allocation reports
    CapturedContext() {
        ctx.log_mode = 2;
        ctx.sinks.log_file = [this](std::string_view t) { log += t; };
        ctx.sinks.err = [this](std::string_view t) { diagnostics += t; };
        ctx.sinks.out = [this](std::string_view t) { out += t; };
    }
    CapturedContext(const CapturedContext&) = delete;
    CapturedContext& operator=(const CapturedContext&) = delete;
};

// The parts of one run's record that the stages read and write.
struct Record : CapturedContext {
    quon::Inputs in;
    quon::Air air;
    quon::Grid grid;
    quon::Zone first; // the one zone: its values, rates and state
    quon::ZoneValues& zone = first.values;
    quon::ZoneRates& rates = first.rates;
    quon::State& state = first.state;

    void allocate() {
        first.now = in.zones[0];
        quon::allocate_arrays(ctx, in, grid, first);
    }
    // Arrays given back, every value as a fresh record has it; the sinks stay.
    void reset() {
        grid = quon::Grid{};
        first = quon::Zone{};
        in = quon::Inputs{};
        air = quon::Air{};
        ctx.detail_bits = 0;
    }
    // One component on a grid of n bins from radius rad1 (cm) at volume ratio ratio.
    void grid_inputs(int n, double rad1, double ratio) {
        reset();
        in.component_count = 1;
        in.bin_count = n;
        in.first_radius_cm = rad1;
        in.volume_ratio = ratio;
    }
    // A room of 10 m2 floor, 40 m2 walls and 30 m3 with a friction velocity of 1 cm/s and a
    // characteristic length of 3 m.
    void test_room() {
        quon::ZoneInputs& z = in.zones[0];
        z.floor_m2 = 10;
        z.wall_m2 = 40;
        z.volume_m3 = 30;
        z.friction_velocity_m_s = 0.01;
        z.characteristic_length_m = 3;
    }
    // The air and zone stages, in their run order.
    void air_and_zone() {
        quon::air_properties(ctx, in, air);
        quon::zone_properties(ctx, in.zones[0], air, zone);
    }
};

// Base of the stage fixtures: one record per test.
class StageTest : public ::testing::Test {
  protected:
    Record r;
};

} // namespace quontest
