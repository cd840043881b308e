// sim_plc.h - a started PLC on the sim backend, for unit tests.
//
//   plc_test::SimPlc plc;      // fresh sim, temp working dir, startPLC
//   plc.cycles(10);            // ten cycles, the clock 20 ms further each
//   ...                        // destructor: stopPLC (one final cycle)
#pragma once

#include <gtest/gtest.h>

#include "platform/sim.h"
#include "plc_veldra.h"
#include "retain_store.h"
#include "temp_workdir.h"

namespace plc_test {

class SimPlc {
public:
    // `start_ms`: wall clock at the start, in ms since 1970.
    explicit SimPlc(int64_t start_ms = 1'700'000'000'000) {
        plc::sim::reset();
        plc::retain::forget_last_save();  // each run as after a fresh load
        plc::sim::set_wall_clock(start_ms / 1000, static_cast<int32_t>(start_ms % 1000));
        started_ = startPLC(0, nullptr) == 0;
        EXPECT_TRUE(started_) << "startPLC failed";
    }
    ~SimPlc() { stop(); }
    SimPlc(const SimPlc &) = delete;
    SimPlc &operator=(const SimPlc &) = delete;

    // n cycles, each `step_ms` of wall clock after the previous one; a save
    // they made is on the disk when this returns.
    void cycles(int n, int64_t step_ms = 20) {
        for (int i = 0; i < n; ++i) plc::sim::cycle(step_ms);
        plc::retain::wait_saved();
    }
    void stop() {
        if (started_) stopPLC();
        started_ = false;
    }
    const TempWorkdir &workdir() const { return workdir_; }

private:
    TempWorkdir workdir_;  // before the start: the retain files land here
    bool started_ = false;
};

}  // namespace plc_test
