// Helpers of the inference kernel tests beyond the shared kernel test support:
// buffers with a guard tail that must survive every launch, and tolerances
// for results that pass through several roundings to the element type.
#pragma once

#include "kernel_test_support.h"

#include <cmath>
#include <string>
#include <vector>

namespace inference_test {

using namespace kernel_test;

constexpr size_t kGuard = 64;

// Values of T with kGuard sentinel values behind them on the device, so that
// a kernel writing past the end shows.
template <typename T>
class GuardedBuffer {
public:
    explicit GuardedBuffer(const std::vector<T>& values) : _size(values.size()), _buffer(padded(values)) {}
    T* get() const { return _buffer.get(); }
    std::vector<T> download() const
    {
        std::vector<T> all = _buffer.download();
        return std::vector<T>(all.begin(), all.begin() + static_cast<long>(_size));
    }
    void expect_guard_intact(const std::string& what) const
    {
        const std::vector<T> all = _buffer.download();
        for (size_t i = _size; i < all.size(); ++i) {
            if (as_double(all[i]) != kSentinel) {
                ADD_FAILURE() << what << ": value " << i - _size << " past the end was written";
                return;
            }
        }
    }

private:
    static constexpr double kSentinel = 1234.0;
    static std::vector<T> padded(std::vector<T> values)
    {
        values.resize(values.size() + kGuard, to_type<T>(static_cast<float>(kSentinel)));
        return values;
    }
    size_t _size;
    DeviceBuffer<T> _buffer;
};

// Largest accepted error of a value computed in float through `roundings`
// roundings to T of intermediates of size `magnitude`, plus float roundoff
// over `length` operations on terms of that size.
template <typename T>
double allowed_error(double magnitude, int roundings, int length)
{
    const double smallest = std::is_same<T, __half>::value ? 0x1p-24 : 0x1p-140;
    return (roundings * unit_roundoff<T>() + 4.0 * 0x1p-24 * length) * std::fabs(magnitude) + smallest;
}

inline void clear_pending_error() { (void)hipGetLastError(); }

}  // namespace inference_test
