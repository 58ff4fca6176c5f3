#include "torvex_py_copy.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "simd.h"
#include "tensor_checks.h"
#include "torvex_py_checks.h"

namespace py = pybind11;

namespace {

// One parallel loop covers at most this many floats.
constexpr size_t kTile = size_t(1) << 30;

// From this size on (32 MiB, a last-level cache) a copy cannot stay in the
// caches, so a 32-byte aligned destination takes non-temporal stores: they
// skip reading the destination lines in before writing them, a third of
// the memory traffic (about 1.5x the rate of plain stores here).
constexpr size_t kStreamingFloats = size_t(1) << 23;

// Copies [t, end) in steps of 8 * span floats. Static schedule: each thread
// copies one contiguous run of the tile.
template <int span, bool streaming>
void copy_tile(float* dest, const float* src, size_t t, size_t end)
{
    constexpr size_t width = SIMD_WIDTH * span;
#pragma omp parallel
    {
#pragma omp for schedule(static) nowait
        for (size_t i = t; i < end; i += width) {
            AVX_Data src_4[span];
            for (int k = 0; k < span; ++k)
                src_4[k].data = _mm256_loadu_ps(src + i + SIMD_WIDTH * k);
            for (int k = 0; k < span; ++k) {
                if (streaming)
                    _mm256_stream_ps(dest + i + SIMD_WIDTH * k, src_4[k].data);
                else
                    _mm256_storeu_ps(dest + i + SIMD_WIDTH * k, src_4[k].data);
            }
        }
        // Non-temporal stores are weakly ordered: each thread drains its own.
        if (streaming) _mm_sfence();
    }
}

// Copies the leading multiple of 8 * span floats and returns its length.
template <int span>
size_t copy_vectors(float* dest, const float* src, size_t param_size)
{
    constexpr size_t width = SIMD_WIDTH * span;
    const size_t rounded_size = param_size - param_size % width;
    const bool streaming =
        rounded_size >= kStreamingFloats && reinterpret_cast<uintptr_t>(dest) % 32 == 0;
    for (size_t t = 0; t < rounded_size; t += kTile) {
        const size_t offset = t + std::min(kTile, rounded_size - t);
        if (streaming)
            copy_tile<span, true>(dest, src, t, offset);
        else
            copy_tile<span, false>(dest, src, t, offset);
    }
    return rounded_size;
}

size_t float_capacity(const torch::Tensor& t) { return t.nbytes() / sizeof(float); }

// True when the n floats read from src and the n floats written to dest share
// memory without being the same floats. The threads of the parallel loops
// run through their runs side by side, so such a copy reads floats that
// another thread has already overwritten, in either direction. A copy onto
// itself reads and writes each float in the same thread and changes nothing.
bool ranges_overlap(const float* dest, const float* src, size_t n)
{
    const auto d = reinterpret_cast<uintptr_t>(dest);
    const auto s = reinterpret_cast<uintptr_t>(src);
    const uintptr_t bytes = n * sizeof(float);
    return n != 0 && d != s && d < s + bytes && s < d + bytes;
}

}  // namespace

void helper_mempcy_8(float* dest, float* src, size_t param_size)
{
    const size_t rounded_size = copy_vectors<8>(dest, src, param_size);
    if (rounded_size < param_size)
        helper_memcpy_4(dest + rounded_size, src + rounded_size, param_size - rounded_size);
}

void helper_memcpy_4(float* dest, float* src, size_t param_size)
{
    const size_t rounded_size = copy_vectors<4>(dest, src, param_size);
    if (rounded_size < param_size)
        helper_memcpy_1(dest + rounded_size, src + rounded_size, param_size - rounded_size);
}

void helper_memcpy_1(float* dest, float* src, size_t param_size)
{
    const size_t rounded_size = copy_vectors<1>(dest, src, param_size);
    if (rounded_size < param_size) {
#pragma omp parallel for schedule(static)
        for (size_t k = rounded_size; k < param_size; ++k) dest[k] = src[k];
    }
}

int torvex_py_memcpy(torch::Tensor& dest, const torch::Tensor& src)
{
    if (!is_host_tensor(dest) || !is_host_tensor(src))
        throw py::value_error("dest and src must be host (CPU) tensors");
    // The copy moves memory: a negated or conjugated view would receive or
    // give the values its memory holds, not the ones it shows.
    tensor_checks::require_plain_values(dest, "dest");
    tensor_checks::require_plain_values(src, "src");
    if (dest.dim() < 1) throw py::value_error("dest must have at least one dimension");
    // A copy into a temporary would leave dest unchanged.
    if (!dest.is_contiguous()) throw py::value_error("dest must be contiguous");
    // The n floats lie within both tensors' elements, which must lie in their
    // storage (contiguous() reads src by its sizes too).
    tensor_checks::require_in_storage(dest, "dest");
    tensor_checks::require_in_storage(src, "src");
    const size_t n = static_cast<size_t>(dest.size(0));
    if (float_capacity(dest) < n)
        throw py::value_error("dest holds " + std::to_string(dest.nbytes()) +
                              " bytes, fewer than the " + std::to_string(n) + " floats to copy");
    if (float_capacity(src) < n)
        throw py::value_error("src holds " + std::to_string(src.nbytes()) +
                              " bytes, fewer than the " + std::to_string(n) + " floats to copy");
    auto src_c = src.contiguous();
    auto* dest_ptr = static_cast<float*>(dest.data_ptr());
    auto* src_ptr = static_cast<float*>(src_c.data_ptr());
    if (ranges_overlap(dest_ptr, src_ptr, n))
        throw py::value_error("dest and src overlap in memory: the " + std::to_string(n) +
                              " floats to copy must not share memory with the floats read");
    helper_mempcy_8(dest_ptr, src_ptr, n);
    return 0;
}
