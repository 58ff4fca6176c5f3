// Shared helpers of the training kernel tests: device buffers, random inputs,
// float64 views of float and __half values, tolerances by element type, and
// digests of results that every build and schedule order must reproduce bit
// for bit.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <gtest/gtest.h>
#include <hostgpu_testing.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace kernel_test {

template <typename T>
const char* type_name()
{
    return std::is_same<T, __half>::value ? "half" : "float";
}

inline double as_double(float x) { return x; }
inline double as_double(__half x) { return __half2float(x); }

// Rounds a value to T once (through float, which is exact for the values the
// tests convert: float inputs, or results that are already floats).
template <typename T>
T to_type(float x)
{
    if constexpr (std::is_same<T, __half>::value) {
        return __float2half(x);
    } else {
        return x;
    }
}

// A float64 value rounded once to T.
template <typename T>
T round_to(double x)
{
    if constexpr (std::is_same<T, __half>::value) {
        return __double2half(x);
    } else {
        return static_cast<float>(x);
    }
}

template <typename T>
std::vector<double> as_doubles(const std::vector<T>& v)
{
    std::vector<double> d(v.size());
    for (size_t i = 0; i < v.size(); ++i) d[i] = as_double(v[i]);
    return d;
}

// Values uniform in [lo, hi), rounded to T; the same seed gives the same values.
template <typename T>
std::vector<T> random_values(size_t n, float lo, float hi, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = to_type<T>(dist(gen));
    return v;
}

// Device memory of n values of T, freed on destruction.
template <typename T>
class DeviceBuffer {
public:
    explicit DeviceBuffer(size_t n) : _size(n)
    {
        EXPECT_EQ(hipMalloc(reinterpret_cast<void**>(&_data), bytes() ? bytes() : 1), hipSuccess);
    }
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) { upload(host); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer() { (void)hipFree(_data); }

    T* get() const { return _data; }
    size_t size() const { return _size; }
    size_t bytes() const { return _size * sizeof(T); }

    void upload(const std::vector<T>& host)
    {
        ASSERT_EQ(host.size(), _size);
        ASSERT_EQ(hipMemcpy(_data, host.data(), bytes(), hipMemcpyHostToDevice), hipSuccess);
    }
    std::vector<T> download() const
    {
        std::vector<T> host(_size);
        EXPECT_EQ(hipMemcpy(host.data(), _data, bytes(), hipMemcpyDeviceToHost), hipSuccess);
        return host;
    }

private:
    size_t _size;
    T* _data = nullptr;
};

// Unit roundoff of the element type a result is stored in.
template <typename T>
constexpr double unit_roundoff()
{
    return std::is_same<T, __half>::value ? 0x1p-11 : 0x1p-24;
}

// Largest |result - reference| accepted for a value computed in float and
// stored as T: `roundings` roundings to T of the stored value, plus float
// roundoff over `length` operations on terms of total size `magnitude` (the
// sum of absolute values of the terms, or an operand whose cancellation the
// result inherits).
template <typename T>
double tolerance(double reference, double magnitude = 0.0, int length = 1, int roundings = 2)
{
    const double smallest = std::is_same<T, __half>::value ? 0x1p-24 : 0x1p-140;
    return roundings * unit_roundoff<T>() * std::fabs(reference) + 4.0 * 0x1p-24 * length * std::fabs(magnitude) +
           smallest;
}

// Element-wise bit equality, reporting the first few differences.
template <typename T>
void expect_bits_equal(const std::vector<T>& got, const std::vector<T>& expected, const std::string& what)
{
    ASSERT_EQ(got.size(), expected.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        if (std::memcmp(&got[i], &expected[i], sizeof(T)) != 0) {
            ADD_FAILURE() << what << " (" << type_name<T>() << "): element " << i << " is " << as_double(got[i])
                          << ", expected " << as_double(expected[i]);
            ++reported;
        }
    }
}

// Compares got[i] with reference[i] within tolerance<T>(reference, magnitude[i],
// length); reports the first few mismatches with `what` and their index.
template <typename T>
void expect_near_all(const std::vector<T>& got, const std::vector<double>& reference,
                     const std::vector<double>& magnitude, int length, const std::string& what)
{
    ASSERT_EQ(got.size(), reference.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        const double m = magnitude.empty() ? 0.0 : magnitude[i];
        const double g = as_double(got[i]);
        if (!(std::fabs(g - reference[i]) <= tolerance<T>(reference[i], m, length))) {
            ADD_FAILURE() << what << " (" << type_name<T>() << "): element " << i << " is " << g << ", expected "
                          << reference[i];
            ++reported;
        }
    }
}

// Compares got[i] with reference[i] within allowed[i].
template <typename T>
void expect_within(const std::vector<T>& got, const std::vector<double>& reference, const std::vector<double>& allowed,
                   const std::string& what)
{
    ASSERT_EQ(got.size(), reference.size()) << what;
    ASSERT_EQ(allowed.size(), reference.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        const double g = as_double(got[i]);
        if (!(std::fabs(g - reference[i]) <= allowed[i])) {
            ADD_FAILURE() << what << " (" << type_name<T>() << "): element " << i << " is " << g << ", expected "
                          << reference[i] << " within " << allowed[i];
            ++reported;
        }
    }
}

template <typename T>
void expect_near_all(const std::vector<T>& got, const std::vector<double>& reference, const std::string& what)
{
    expect_near_all(got, reference, {}, 1, what);
}

// The launches that `queue` makes, as the platform's launch log records them.
inline std::vector<hostgpu::testing::LaunchRecord> launches_of(const std::function<void()>& queue)
{
    hostgpu::testing::start_launch_log();
    queue();
    hostgpu::testing::stop_launch_log();
    return hostgpu::testing::launch_log();
}

inline void expect_launch(const hostgpu::testing::LaunchRecord& launch, const std::string& kernel, dim3 grid,
                          dim3 block)
{
    EXPECT_EQ(launch.kernel, kernel);
    EXPECT_EQ(launch.grid.x, grid.x) << kernel;
    EXPECT_EQ(launch.grid.y, grid.y) << kernel;
    EXPECT_EQ(launch.grid.z, grid.z) << kernel;
    EXPECT_EQ(launch.block.x, block.x) << kernel;
    EXPECT_EQ(launch.block.y, block.y) << kernel;
    EXPECT_EQ(launch.block.z, block.z) << kernel;
    EXPECT_EQ(launch.dynamic_shared, 0u) << kernel;
}

// Records a digest of `data` under `name` in the file that the environment
// variable TRAINING_KERNELS_DIGESTS names (nothing when it is unset). Every
// build and schedule order writes its own file; the suite's ctest entries
// compare the files, so a result recorded here must come out bit-identical in
// the plain and the stochastic build under every schedule order.
template <typename T>
void record_same_in_every_build(const std::string& name, const std::vector<T>& data)
{
    static FILE* file = [] {
        const char* path = std::getenv("TRAINING_KERNELS_DIGESTS");
        return path ? std::fopen(path, "w") : nullptr;
    }();
    if (!file) return;
    uint64_t hash = 0xcbf29ce484222325ull;  // 64-bit FNV-1a
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t i = 0; i < data.size() * sizeof(T); ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    }
    std::fprintf(file, "%s %s %zu %016llx\n", name.c_str(), type_name<T>(), data.size(),
                 static_cast<unsigned long long>(hash));
    std::fflush(file);
}

}  // namespace kernel_test
