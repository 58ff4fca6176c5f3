// Device atomics. Blocks run in parallel on host threads, so these are real
// atomic read-modify-write operations, relaxed as on the device.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

namespace hostgpu::detail {
// Applies `f` to the old value with a compare-and-swap loop; returns the old value.
template <class T, class F>
inline T atomic_update(T* p, F f)
{
    // The first load is only a starting guess. If another host thread changes *p afterwards, the
    // exchange below fails and the loop goes round again with the newer value.
    T old = __atomic_load_n(p, __ATOMIC_RELAXED);
    T desired;
    do {
        // A failed exchange writes the current value of *p into old, so each retry computes from
        // fresh data without another load. f can therefore run several times for one update and
        // must have no side effects. The weak form (true) may also fail with no real conflict,
        // which the loop absorbs.
        desired = f(old);
    } while (
        !__atomic_compare_exchange(p, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    // A successful exchange leaves old alone, so it still holds the value that was replaced.
    return old;
}
// op picks the operation: 0 adds, 1 takes the minimum, and other values take the maximum. The
// exchange compares bytes rather than numeric values, so a NaN stored in *p still matches itself
// and the loop can end.
template <class T>
inline T atomic_update_float(T* p, T v, int op)
{
    // The pointer forms of the built-ins are used because the _n forms take only integer and
    // pointer types.
    T old;
    __atomic_load(p, &old, __ATOMIC_RELAXED);
    T desired;
    do {
        // Comparisons with NaN are false, so minimum and maximum keep old when either side is NaN.
        // With old = 3 and v = 5, op 1 writes 3 back unchanged.
        desired = op == 0 ? old + v : (op == 1 ? (v < old ? v : old) : (v > old ? v : old));
    } while (
        !__atomic_compare_exchange(p, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return old;
}
}  // namespace hostgpu::detail

// In atomicCAS a failed exchange stores the current value in compare, and a successful one leaves
// compare equal to the old value, so returning it gives the old value both ways. It uses the
// strong form (false) because no loop retries it.
#define HOSTGPU_INTEGER_ATOMICS(T)                                                              \
    inline T atomicAdd(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }        \
    inline T atomicSub(T* p, T v) { return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED); }        \
    inline T atomicAnd(T* p, T v) { return __atomic_fetch_and(p, v, __ATOMIC_RELAXED); }        \
    inline T atomicOr(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); }          \
    inline T atomicXor(T* p, T v) { return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED); }        \
    inline T atomicExch(T* p, T v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }      \
    inline T atomicMin(T* p, T v)                                                               \
    {                                                                                           \
        return ::hostgpu::detail::atomic_update(p, [v](T o) { return v < o ? v : o; });         \
    }                                                                                           \
    inline T atomicMax(T* p, T v)                                                               \
    {                                                                                           \
        return ::hostgpu::detail::atomic_update(p, [v](T o) { return v > o ? v : o; });         \
    }                                                                                           \
    inline T atomicCAS(T* p, T compare, T v)                                                    \
    {                                                                                           \
        __atomic_compare_exchange_n(p, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
        return compare;                                                                         \
    }

HOSTGPU_INTEGER_ATOMICS(int)
HOSTGPU_INTEGER_ATOMICS(unsigned int)
HOSTGPU_INTEGER_ATOMICS(unsigned long long)

#undef HOSTGPU_INTEGER_ATOMICS

#define HOSTGPU_FLOAT_ATOMICS(T)                                                               \
    inline T atomicAdd(T* p, T v) { return ::hostgpu::detail::atomic_update_float(p, v, 0); }  \
    inline T atomicSub(T* p, T v) { return ::hostgpu::detail::atomic_update_float(p, -v, 0); } \
    inline T atomicMin(T* p, T v) { return ::hostgpu::detail::atomic_update_float(p, v, 1); }  \
    inline T atomicMax(T* p, T v) { return ::hostgpu::detail::atomic_update_float(p, v, 2); }  \
    inline T atomicExch(T* p, T v)                                                             \
    {                                                                                          \
        T old;                                                                                 \
        __atomic_exchange(p, &v, &old, __ATOMIC_RELAXED);                                      \
        return old;                                                                            \
    }

HOSTGPU_FLOAT_ATOMICS(float)
HOSTGPU_FLOAT_ATOMICS(double)

#undef HOSTGPU_FLOAT_ATOMICS

// Wrapping increment and decrement, as the device defines them.
inline unsigned int atomicInc(unsigned int* p, unsigned int limit)
{
    // With limit 3 the stored value runs 0, 1, 2, 3, 0. A value already above limit also goes to
    // 0.
    return ::hostgpu::detail::atomic_update(
        p, [limit](unsigned int o) { return o >= limit ? 0u : o + 1; });
}
inline unsigned int atomicDec(unsigned int* p, unsigned int limit)
{
    // With limit 3 the stored value runs 3, 2, 1, 0, 3. A value above limit is pulled down to
    // limit.
    return ::hostgpu::detail::atomic_update(
        p, [limit](unsigned int o) { return (o == 0 || o > limit) ? limit : o - 1; });
}
