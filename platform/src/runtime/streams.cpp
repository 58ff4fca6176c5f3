/*
 * Implements the HIP stream and event calls over two process-wide sets of live handles, each with
 * its own mutex. Creation allocates an object and enters its pointer in the matching set, and
 * later calls look the pointer up there before they read through it, so a stale handle gives
 * hipErrorInvalidHandle. No work is queued here: the synchronize, query and wait calls only check
 * their handles. The null stream counts as valid but cannot be destroyed, while a null event is an
 * invalid handle.
 */
#include "runtime/streams.hpp"

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "runtime/error_state.hpp"

using hostgpu::runtime::report;

// The priority is stored after clamping, so hipStreamGetPriority may return another value than the
// caller asked for.
struct ihipStream_t {
    unsigned int flags;
    int priority;
};

// The time in when means something only once recorded is true; both are written under the event
// set's mutex. The clock is steady, so setting the system time does not distort a difference.
struct ihipEvent_t {
    unsigned int flags;
    bool recorded;
    std::chrono::steady_clock::time_point when;
};

namespace {

// Priorities as the runtime numbers them: lower is more urgent.
constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -1;

template <class Handle>
struct HandleSet {
    std::mutex mutex;
    std::unordered_set<Handle*> live;
};

HandleSet<ihipStream_t>& streams()
{
    // Allocated once and never deleted, so the set and its mutex stay usable for calls made while
    // static objects are being destroyed at exit.
    static auto* s = new HandleSet<ihipStream_t>;
    return *s;
}

HandleSet<ihipEvent_t>& events()
{
    static auto* s = new HandleSet<ihipEvent_t>;
    return *s;
}

template <class Handle>
void insert(HandleSet<Handle>& set, Handle* h)
{
    std::lock_guard<std::mutex> lock(set.mutex);
    set.live.insert(h);
}

// Returns true to one caller only when two threads destroy the same handle, and that caller alone
// goes on to delete the object.
template <class Handle>
bool erase(HandleSet<Handle>& set, Handle* h)
{
    std::lock_guard<std::mutex> lock(set.mutex);
    return set.live.erase(h) != 0;
}

// The lock is released on return, so code that goes on to touch the event's fields takes the lock
// itself instead of calling this.
bool is_event(hipEvent_t e)
{
    std::lock_guard<std::mutex> lock(events().mutex);
    return e != nullptr && events().live.count(e) != 0;
}

hipError_t create_stream(hipStream_t* stream, unsigned int flags, int priority)
{
    // Checked before anything is allocated, so a refused call leaves *stream as it was.
    if (stream == nullptr || (flags & ~static_cast<unsigned int>(hipStreamNonBlocking)) != 0)
        return report(hipErrorInvalidValue);
    // Out-of-range priorities are clamped, not refused. The more urgent end is the smaller number:
    // 5 becomes 0 and -7 becomes -1.
    if (priority > kLeastPriority) priority = kLeastPriority;
    if (priority < kGreatestPriority) priority = kGreatestPriority;
    *stream = new ihipStream_t{flags, priority};
    insert(streams(), *stream);
    return hipSuccess;
}

}  // namespace

namespace hostgpu::runtime {

bool is_valid_stream(hipStream_t stream)
{
    if (stream == nullptr) return true;
    std::lock_guard<std::mutex> lock(streams().mutex);
    return streams().live.count(stream) != 0;
}

}  // namespace hostgpu::runtime

using hostgpu::runtime::is_valid_stream;

extern "C" {

hipError_t hipStreamCreate(hipStream_t* stream)
{
    return create_stream(stream, hipStreamDefault, 0);
}

hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned int flags)
{
    return create_stream(stream, flags, 0);
}

hipError_t hipStreamCreateWithPriority(hipStream_t* stream, unsigned int flags, int priority)
{
    return create_stream(stream, flags, priority);
}

hipError_t hipStreamDestroy(hipStream_t stream)
{
    // The handle leaves the set before the memory is freed. In the other order, a new stream could
    // get the same address and have its entry erased here.
    if (stream == nullptr || !erase(streams(), stream)) return report(hipErrorInvalidHandle);
    delete stream;
    return hipSuccess;
}

hipError_t hipStreamSynchronize(hipStream_t stream)
{
    return is_valid_stream(stream) ? hipSuccess : report(hipErrorInvalidHandle);
}

hipError_t hipStreamQuery(hipStream_t stream)
{
    return is_valid_stream(stream) ? hipSuccess : report(hipErrorInvalidHandle);
}

hipError_t hipStreamWaitEvent(hipStream_t stream, hipEvent_t event, unsigned int flags)
{
    if (flags != 0) return report(hipErrorInvalidValue);
    if (!is_valid_stream(stream) || !is_event(event)) return report(hipErrorInvalidHandle);
    return hipSuccess;
}

hipError_t hipStreamGetPriority(hipStream_t stream, int* priority)
{
    if (priority == nullptr) return report(hipErrorInvalidValue);
    if (!is_valid_stream(stream)) return report(hipErrorInvalidHandle);
    *priority = stream == nullptr ? 0 : stream->priority;
    return hipSuccess;
}

hipError_t hipDeviceGetStreamPriorityRange(int* least, int* greatest)
{
    // Either pointer may be null when the caller wants just one end of the range.
    if (least != nullptr) *least = kLeastPriority;
    if (greatest != nullptr) *greatest = kGreatestPriority;
    return hipSuccess;
}

hipError_t hipEventCreate(hipEvent_t* event)
{
    return hipEventCreateWithFlags(event, hipEventDefault);
}

hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned int flags)
{
    constexpr unsigned int kKnown = hipEventBlockingSync | hipEventDisableTiming;
    if (event == nullptr || (flags & ~kKnown) != 0) return report(hipErrorInvalidValue);
    *event = new ihipEvent_t{flags, false, {}};
    insert(events(), *event);
    return hipSuccess;
}

hipError_t hipEventDestroy(hipEvent_t event)
{
    if (event == nullptr || !erase(events(), event)) return report(hipErrorInvalidHandle);
    delete event;
    return hipSuccess;
}

hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream)
{
    if (!is_valid_stream(stream)) return report(hipErrorInvalidHandle);
    // Held until the fields are written, so that hipEventDestroy, which must erase under this
    // mutex first, cannot free the event meanwhile. The lookup is spelled out because is_event
    // would lock the same non-recursive mutex again.
    std::lock_guard<std::mutex> lock(events().mutex);
    if (event == nullptr || events().live.count(event) == 0) return report(hipErrorInvalidHandle);
    event->when = std::chrono::steady_clock::now();
    event->recorded = true;
    return hipSuccess;
}

hipError_t hipEventSynchronize(hipEvent_t event)
{
    return is_event(event) ? hipSuccess : report(hipErrorInvalidHandle);
}

hipError_t hipEventQuery(hipEvent_t event)
{
    // An event that was never recorded also counts as complete.
    return is_event(event) ? hipSuccess : report(hipErrorInvalidHandle);
}

hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop)
{
    if (ms == nullptr) return report(hipErrorInvalidValue);
    std::lock_guard<std::mutex> lock(events().mutex);
    auto& live = events().live;
    if (start == nullptr || stop == nullptr || live.count(start) == 0 || live.count(stop) == 0)
        return report(hipErrorInvalidHandle);
    // Timing disabled on either event is enough to refuse, hence the or of the flags. The result
    // is negative when stop was recorded before start.
    if (((start->flags | stop->flags) & hipEventDisableTiming) != 0 || !start->recorded ||
        !stop->recorded)
        return report(hipErrorInvalidHandle);
    *ms = std::chrono::duration<float, std::milli>(stop->when - start->when).count();
    return hipSuccess;
}
}
