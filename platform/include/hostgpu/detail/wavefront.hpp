// Wavefront operations: shuffles, ballots and votes. A lane that reaches one
// waits until no lane of its wavefront can run any more; then the lanes that
// wait at that operation exchange values. Lanes that have ended or wait
// elsewhere are inactive: reading one gives the poison pattern (all bytes
// 0xFF). Lanes waiting at different operations cannot progress, and the
// process aborts. The call site (file and line, taken at the caller through
// default arguments) tells operations apart.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <hip/hip_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace hostgpu::detail {

enum class WaveOp : uint8_t { shfl, shfl_up, shfl_down, shfl_xor, ballot, any, all, tile_sync };

// What tells wavefront operations apart besides their call site: kind,
// width and value size, packed into one word.
constexpr uint64_t wave_shape(WaveOp op, int width, int value_bytes)
{
    return uint64_t{static_cast<uint8_t>(op)} | uint64_t{static_cast<uint8_t>(value_bytes)} << 8 |
           uint64_t{static_cast<uint32_t>(width)} << 32;
}

// Suspends the calling GPU thread until its wavefront exchanges; returns the
// bits this lane receives (or the ballot mask, or the vote). `param` is the
// source lane, delta or mask. The lane's part travels in registers: the
// scheduler stores it field by field, where a struct in memory would be
// reloaded in wider pieces than it was written in, which stalls.
extern "C" HOSTGPU_API uint64_t hostgpu_wave_exchange(uint64_t shape, int param, uint64_t value,
                                                      const char* file, int line);

template <class T>
inline T wave_shuffle(WaveOp op, T var, int param, int width, const char* file, int line)
{
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8,
                  "wavefront shuffles move trivially copyable values of at most 8 bytes");
    uint64_t value = 0;
    std::memcpy(&value, &var, sizeof(T));
    const uint64_t bits = hostgpu_wave_exchange(wave_shape(op, width, static_cast<int>(sizeof(T))),
                                                param, value, file, line);
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
}

inline uint64_t wave_vote(WaveOp op, int predicate, int width, const char* file, int line)
{
    return hostgpu_wave_exchange(wave_shape(op, width, 0), 0, predicate != 0 ? 1u : 0u, file, line);
}

}  // namespace hostgpu::detail

template <class T>
inline T __shfl(T var, int src_lane, int width = warpSize, const char* file = __builtin_FILE(),
                int line = __builtin_LINE())
{
    return ::hostgpu::detail::wave_shuffle(::hostgpu::detail::WaveOp::shfl, var, src_lane, width,
                                           file, line);
}
template <class T>
inline T __shfl_up(T var, unsigned int lane_delta, int width = warpSize,
                   const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return ::hostgpu::detail::wave_shuffle(::hostgpu::detail::WaveOp::shfl_up, var,
                                           static_cast<int>(lane_delta), width, file, line);
}
template <class T>
inline T __shfl_down(T var, unsigned int lane_delta, int width = warpSize,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return ::hostgpu::detail::wave_shuffle(::hostgpu::detail::WaveOp::shfl_down, var,
                                           static_cast<int>(lane_delta), width, file, line);
}
template <class T>
inline T __shfl_xor(T var, int lane_mask, int width = warpSize, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE())
{
    return ::hostgpu::detail::wave_shuffle(::hostgpu::detail::WaveOp::shfl_xor, var, lane_mask,
                                           width, file, line);
}

inline unsigned long long __ballot(int predicate, const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE())
{
    return ::hostgpu::detail::wave_vote(::hostgpu::detail::WaveOp::ballot, predicate, warpSize,
                                        file, line);
}
inline int __any(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return static_cast<int>(::hostgpu::detail::wave_vote(::hostgpu::detail::WaveOp::any, predicate,
                                                         warpSize, file, line));
}
inline int __all(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return static_cast<int>(::hostgpu::detail::wave_vote(::hostgpu::detail::WaveOp::all, predicate,
                                                         warpSize, file, line));
}
