// sim_schedule_points.cpp - the test hook behind the schedule points
// (schedule_points.h), in the sim backend's builds only.
#include <atomic>

#include "platform/sim.h"
#include "schedule_points.h"

namespace plc {

namespace {
std::atomic<sim::schedule_hook> installed{nullptr};
}

void schedule_point_reached(schedule_point point) {
    if (sim::schedule_hook hook = installed.load(std::memory_order_acquire)) hook(point);
}

namespace sim {
void set_schedule_hook(schedule_hook hook) { installed.store(hook, std::memory_order_release); }
}  // namespace sim

}  // namespace plc
