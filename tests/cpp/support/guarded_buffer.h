// Device memory with a guard region on each side, so that a kernel writing
// before the start or past the end of its buffer shows.
#pragma once

#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace kernel_test {

constexpr unsigned char kGuardByte = 0x5A;

// n values of T between two guards filled with kGuardByte; the values start
// as guard bytes too unless given. The guards are at least as long as the
// values and keep them 256-byte aligned.
template <typename T>
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n)
        : _size(n), _guard((std::max<size_t>(bytes(), 1024) + 255) / 256 * 256)
    {
        EXPECT_EQ(hipMalloc(&_base, total()), hipSuccess);
        const std::vector<unsigned char> fill(total(), kGuardByte);
        EXPECT_EQ(hipMemcpy(_base, fill.data(), total(), hipMemcpyHostToDevice), hipSuccess);
    }
    explicit GuardedBuffer(const std::vector<T>& values) : GuardedBuffer(values.size())
    {
        upload(values);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    ~GuardedBuffer() { (void)hipFree(_base); }

    T* get() const { return reinterpret_cast<T*>(static_cast<unsigned char*>(_base) + _guard); }
    size_t size() const { return _size; }
    size_t bytes() const { return _size * sizeof(T); }

    void upload(const std::vector<T>& values) const
    {
        ASSERT_EQ(values.size(), _size);
        ASSERT_EQ(hipMemcpy(get(), values.data(), bytes(), hipMemcpyHostToDevice), hipSuccess);
    }
    std::vector<T> download() const
    {
        std::vector<T> values(_size);
        EXPECT_EQ(hipMemcpy(values.data(), get(), bytes(), hipMemcpyDeviceToHost), hipSuccess);
        return values;
    }

    // Number of guard bytes that no longer hold the guard pattern, once the
    // device has finished its work.
    size_t damaged_guard_bytes() const
    {
        EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
        std::vector<unsigned char> all(total());
        EXPECT_EQ(hipMemcpy(all.data(), _base, total(), hipMemcpyDeviceToHost), hipSuccess);
        const auto damaged = [](auto first, auto last) {
            return static_cast<size_t>(
                std::count_if(first, last, [](unsigned char b) { return b != kGuardByte; }));
        };
        return damaged(all.begin(), all.begin() + static_cast<long>(_guard)) +
               damaged(all.end() - static_cast<long>(_guard), all.end());
    }
    void expect_guard_intact(const std::string& what) const
    {
        EXPECT_EQ(damaged_guard_bytes(), 0u) << what << ": bytes around the buffer were written";
    }

private:
    size_t total() const { return bytes() + 2 * _guard; }
    size_t _size;
    size_t _guard;
    void* _base = nullptr;
};

}  // namespace kernel_test
