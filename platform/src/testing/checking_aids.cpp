// The testing API over the launch log and the checking settings.
#include <hostgpu_testing.h>  // the testing API this implements

#include "exec/launch_log.hpp"
#include "runtime/checking.hpp"

namespace hostgpu::testing {

// set_schedule and schedule_order convert between the two enums by a bare cast through int, so the
// numbering must agree. An order added to both enums needs its own line here.
static_assert(static_cast<int>(ScheduleOrder::ascending) ==
                      static_cast<int>(runtime::ScheduleOrder::ascending) &&
                  static_cast<int>(ScheduleOrder::descending) ==
                      static_cast<int>(runtime::ScheduleOrder::descending) &&
                  static_cast<int>(ScheduleOrder::shuffle) ==
                      static_cast<int>(runtime::ScheduleOrder::shuffle) &&
                  static_cast<int>(ScheduleOrder::wavefront_major) ==
                      static_cast<int>(runtime::ScheduleOrder::wavefront_major),
              "the testing API's orders are the settings' orders");

// Starting again drops the earlier records, so the log covers launches since the latest start.
void start_launch_log()
{
    exec::LaunchLog& log = exec::launch_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.records.clear();
    log.recording = true;
}

// The records stay, so launch_log can still be read after recording has stopped.
void stop_launch_log()
{
    exec::LaunchLog& log = exec::launch_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.recording = false;
}

// Returns a copy made under the lock; later launches do not change what the caller holds.
std::vector<LaunchRecord> launch_log()
{
    exec::LaunchLog& log = exec::launch_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.records;
}

void set_schedule(ScheduleOrder order, uint64_t seed)
{
    runtime::CheckingSettings& s = runtime::checking();
    // The seed is stored before the order, so a thread that loads the new order and then the seed
    // does not pair that order with the previous seed.
    s.shuffle_seed = seed;
    s.order = static_cast<int>(order);
}

ScheduleOrder schedule_order()
{
    return static_cast<ScheduleOrder>(runtime::checking().order.load());
}

void set_poison_device_memory(bool on) { runtime::checking().poison_device_memory = on; }

bool poison_device_memory() { return runtime::checking().poison_device_memory; }

}  // namespace hostgpu::testing
