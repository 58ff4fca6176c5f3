// Device memory of the C++ suites: hipMalloc'd and copied in and out with
// hipMemcpy, as code on the real platform would.
#pragma once

#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace kernel_test {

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

}  // namespace kernel_test
