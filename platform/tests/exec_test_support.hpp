// Device buffers for the platform's own tests: hipMalloc'd, copied in and out
// with hipMemcpy, as code on the real platform would.
#pragma once

#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

template <class T>
class DeviceBuffer {
public:
    explicit DeviceBuffer(size_t count) : count_(count)
    {
        void* p = nullptr;
        EXPECT_EQ(hipMalloc(&p, count * sizeof(T) + 1), hipSuccess);
        ptr_ = static_cast<T*>(p);
    }
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) { upload(host); }
    ~DeviceBuffer() { EXPECT_EQ(hipFree(ptr_), hipSuccess); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    T* get() const { return ptr_; }
    void upload(const std::vector<T>& host)
    {
        ASSERT_EQ(host.size(), count_);
        ASSERT_EQ(hipMemcpy(ptr_, host.data(), count_ * sizeof(T), hipMemcpyHostToDevice),
                  hipSuccess);
    }
    void fill_bytes(int byte) { ASSERT_EQ(hipMemset(ptr_, byte, count_ * sizeof(T)), hipSuccess); }
    std::vector<T> download() const
    {
        std::vector<T> host(count_);
        EXPECT_EQ(hipMemcpy(host.data(), ptr_, count_ * sizeof(T), hipMemcpyDeviceToHost),
                  hipSuccess);
        return host;
    }

private:
    size_t count_;
    T* ptr_ = nullptr;
};

// Fails the test when a launch left an error pending.
inline void expect_launch_ok() { EXPECT_EQ(hipGetLastError(), hipSuccess); }
