// The GPU units' way to the module's random state (see context_random.h).
#include "context_random.h"

#include "context_hip.h"

std::pair<uint64_t, uint64_t> torvex_context_increment_offset(uint64_t increment)
{
    return Context::Instance().IncrementOffset(increment);
}
