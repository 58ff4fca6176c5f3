/*
 * Turns two environment variables into one process-wide settings object, built on the first call
 * to checking() and shared by later callers. An unrecognised schedule aborts the process at that
 * point, whereas a poison value other than "1" just leaves poisoning off.
 */
#include "runtime/checking.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostgpu::runtime {

namespace {
// HOSTGPU_SCHEDULE=ascending|descending|shuffle:<seed>|wavefront-major; anything
// else is refused.
void read_schedule(CheckingSettings& s)
{
    const char* v = std::getenv("HOSTGPU_SCHEDULE");
    if (v == nullptr || *v == '\0' || std::strcmp(v, "ascending") == 0) return;
    if (std::strcmp(v, "descending") == 0) {
        s.order = static_cast<int>(ScheduleOrder::descending);
        return;
    }
    if (std::strcmp(v, "wavefront-major") == 0) {
        s.order = static_cast<int>(ScheduleOrder::wavefront_major);
        return;
    }
    if (std::strncmp(v, "shuffle:", 8) == 0) {
        char* end = nullptr;
        const unsigned long long seed = std::strtoull(v + 8, &end, 10);
        // At least one character must parse and nothing may follow: shuffle:42 gives seed 42,
        // while shuffle: and shuffle:42x fall through to the abort.
        if (end != v + 8 && *end == '\0') {
            s.order = static_cast<int>(ScheduleOrder::shuffle);
            s.shuffle_seed = seed;
            return;
        }
    }
    std::fprintf(
        stderr,
        "HOSTGPU_SCHEDULE='%s' is not ascending, descending, shuffle:<seed> or wavefront-major\n",
        v);
    std::abort();
}
}  // namespace

CheckingSettings& checking()
{
    // Never deleted, so it stays readable during process exit; racing first callers still build it
    // once.
    static CheckingSettings* settings = [] {
        auto* s = new CheckingSettings;
        read_schedule(*s);
        const char* poison = std::getenv("HOSTGPU_POISON_MALLOC");
        s->poison_device_memory = poison != nullptr && std::strcmp(poison, "1") == 0;
        return s;
    }();
    return *settings;
}

}  // namespace hostgpu::runtime
