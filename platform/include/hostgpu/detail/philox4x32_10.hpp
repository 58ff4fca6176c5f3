// The Philox4x32-10 counter-based generator (Salmon, Moraes, Dror, Shaw,
// "Parallel random numbers: as easy as 1, 2, 3", SC 2011): ten rounds of two
// 32x32->64 multiplications on a 128-bit counter, with a 64-bit key bumped by
// the Weyl constants between rounds. One counter value gives four outputs.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hiprand/hiprand_kernel.h>"
#endif

#include <cstdint>

namespace hostgpu::detail {

struct Philox4x32Block {
    std::uint32_t word[4];
};

inline Philox4x32Block philox4x32_10(Philox4x32Block counter, std::uint32_t key0,
                                     std::uint32_t key1)
{
    constexpr std::uint64_t multiplier0 = 0xD2511F53u;
    constexpr std::uint64_t multiplier1 = 0xCD9E8D57u;
    constexpr std::uint32_t weyl0 = 0x9E3779B9u;
    constexpr std::uint32_t weyl1 = 0xBB67AE85u;
    std::uint32_t* c = counter.word;
    for (int round = 0; round < 10; ++round) {
        const std::uint64_t product0 = multiplier0 * c[0];
        const std::uint64_t product1 = multiplier1 * c[2];
        const Philox4x32Block next{{static_cast<std::uint32_t>(product1 >> 32) ^ c[1] ^ key0,
                                    static_cast<std::uint32_t>(product1),
                                    static_cast<std::uint32_t>(product0 >> 32) ^ c[3] ^ key1,
                                    static_cast<std::uint32_t>(product0)}};
        counter = next;
        key0 += weyl0;
        key1 += weyl1;
    }
    return counter;
}

}  // namespace hostgpu::detail
