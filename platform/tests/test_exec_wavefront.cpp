// Wavefront operations: HIP's source-lane rules for every shuffle and width,
// inactive lanes, ballots and votes.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <hip/hip_fp16.h>

#include <cstring>
#include <string>

namespace {

// Halves move bit for bit. (A kernel of this file, not of kernels/: the
// hipcc that compiles those has no half shuffles.)
__global__ void shuffle_halves_kernel(const unsigned short* in, unsigned short* out_half,
                                      unsigned int* out_pair)
{
    const unsigned int t = threadIdx.x;
    const __half h = __half_raw{in[t]};
    // The upper half is the lower one with its sign bit flipped, so swapped or duplicated halves
    // show up in the result.
    const __half2 pair =
        __half2(__half_raw{in[t]}, __half_raw{static_cast<unsigned short>(in[t] ^ 0x8000)});
    const __half moved = __shfl_down(h, 3u, 16);
    const __half2 moved_pair = __shfl(pair, 5);
    // The bits are taken out through the raw types. A conversion to a number would not show
    // whether the pattern itself survived.
    out_half[t] = static_cast<__half_raw>(moved).x;
    const __half2_raw raw = moved_pair;
    out_pair[t] = raw.x | (static_cast<unsigned int>(raw.y) << 16);
}

// What a shuffle returns when its source lane is inactive. The int inputs start at 1000 and the
// outputs are cleared to 0, so the pattern cannot be mistaken for a moved value or an unwritten
// slot.
constexpr int kPoisonInt = -1;  // all bytes 0xFF

// The documented rule for each shuffle, written from its statement: the
// caller's segment is [start, start + width).
int expected_source_lane(int op, int self, int param, int width)
{
    const int start = self / width * width;
    switch (op) {
        case kShfl: {
            // The remainder of a negative number is negative in C++, so the width is added and the
            // remainder taken again. For param -1 and width 8 this gives 7, the segment's last
            // lane.
            const int in_segment = ((param % width) + width) % width;
            return start + in_segment;
        }
        case kShflUp: {
            // The distance counts as unsigned, and the subtraction is done in 64 bits so that it
            // can go below zero without wrapping. Lane 9 with width 8 and distance 2 would reach
            // lane 7, below its segment's start at 8, and so keeps its own value.
            const long long target =
                static_cast<long long>(self) - static_cast<unsigned int>(param);
            return target < start ? self : static_cast<int>(target);
        }
        case kShflDown: {
            // Again an unsigned distance summed in 64 bits, so a very large one cannot wrap back
            // into the segment.
            const long long offset =
                static_cast<long long>(self - start) + static_cast<unsigned int>(param);
            return offset >= width ? self
                                   : self + static_cast<int>(static_cast<unsigned int>(param));
        }
        default: {
            // Only the upper end of the segment is tested. Lane 40 with mask 32 and width 8
            // therefore reads lane 8, although its own segment is lanes 40 to 47.
            const int target = self ^ param;
            return target >= start + width ? self : target;
        }
    }
}

// Threads from active up to threads are in the block but take no part in the shuffle, so reading
// from one of them must give the poison pattern.
struct ShuffleCase {
    int threads;
    int active;
};

class ShuffleRules : public ::testing::TestWithParam<ShuffleCase> {};

void check_shuffle(int op, int width, const std::vector<int>& params, const ShuffleCase& c)
{
    std::vector<int> in(c.threads);
    // Every thread has a different value, so a read from the wrong lane cannot pass by chance.
    for (int t = 0; t < c.threads; ++t) in[t] = 1000 + 3 * t;
    DeviceBuffer<int> d_in(in), d_param(params), d_out(c.threads);
    d_out.fill_bytes(0);
    launch_shuffle_int(op, d_in.get(), d_param.get(), width, d_out.get(), c.threads, c.active);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> out = d_out.download();
    for (int t = 0; t < c.active; ++t) {
        const int wave_base = t / 64 * 64;
        const int src = expected_source_lane(op, t % 64, params[t], width);
        const int flat = wave_base + src;
        // With 128 threads of which 100 are active, thread 70 is lane 6 of wavefront 1. Shifted
        // down by 32 it reads lane 38, thread 102, which is inactive, so it expects the poison
        // pattern.
        const bool readable = src >= 0 && src < 64 && flat < c.active;
        ASSERT_EQ(out[t], readable ? in[flat] : kPoisonInt)
            << "op " << op << " width " << width << " lane " << t << " param " << params[t];
    }
}

TEST_P(ShuffleRules, UniformParameters)
{
    const ShuffleCase c = GetParam();
    // The values lie on and beside the segment and wavefront ends, and 65 and 127 lie beyond the
    // wavefront.
    const int uniform[] = {0, 1, 2, 3, 5, 16, 31, 32, 63, 64, 65, 127, -1};
    for (int op : {kShfl, kShflUp, kShflDown, kShflXor})
        for (int width = 1; width <= 64; width *= 2)
            for (int p : uniform) {
                if (p < 0 && op != kShfl)
                    continue;  // only a source lane is meaningful when negative
                check_shuffle(op, width, std::vector<int>(c.threads, p), c);
            }
}

TEST_P(ShuffleRules, PerLaneSourcesAndMasks)
{
    const ShuffleCase c = GetParam();
    std::vector<int> params(c.threads);
    std::vector<int> masks(c.threads);
    for (int t = 0; t < c.threads; ++t) {
        // Sources run from -20 to 129, so they wrap at both ends of a segment. The masks run from
        // 0 to 129, since negative ones follow another rule and have a test of their own.
        params[t] = (t * 37 + 11) % 150 - 20;
        masks[t] = (t * 29 + 5) % 130;
    }
    for (int width = 1; width <= 64; width *= 2) {
        check_shuffle(kShfl, width, params, c);
        check_shuffle(kShflXor, width, masks, c);
    }
}

// A negative mask gives a negative lane, below the end of every segment: it
// wraps into the wavefront (its low six bits), and reads as any other source,
// the poison pattern when that lane is inactive.
TEST_P(ShuffleRules, NegativeXorMasksWrapIntoTheWavefront)
{
    const ShuffleCase c = GetParam();
    std::vector<int> in(c.threads), masks(c.threads);
    for (int t = 0; t < c.threads; ++t) {
        in[t] = 1000 + 3 * t;
        masks[t] = -1 - (t * 7) % 70;
    }
    for (int width = 1; width <= 64; width *= 2) {
        for (const bool uniform : {true, false}) {
            const std::vector<int> params = uniform ? std::vector<int>(c.threads, -3) : masks;
            DeviceBuffer<int> d_in(in), d_param(params), d_out(c.threads);
            d_out.fill_bytes(0);
            launch_shuffle_int(kShflXor, d_in.get(), d_param.get(), width, d_out.get(), c.threads,
                               c.active);
            ASSERT_EQ(hipGetLastError(), hipSuccess);
            const std::vector<int> out = d_out.download();
            for (int t = 0; t < c.active; ++t) {
                // The width does not enter the expectation, which is the same for all seven
                // widths. Lane 0 with mask -3 gives -3, whose low six bits are 61. With 17 active
                // threads that lane is inactive.
                const int src = t / 64 * 64 + (((t % 64) ^ params[t]) & 63);
                ASSERT_EQ(out[t], src < c.active ? in[src] : kPoisonInt)
                    << "width " << width << " lane " << t << " mask " << params[t];
            }
        }
    }
}

// Whole wavefronts, a block whose second wavefront has only 32 lanes, and blocks where some
// threads are inactive.
INSTANTIATE_TEST_SUITE_P(Blocks, ShuffleRules,
                         ::testing::Values(ShuffleCase{64, 64}, ShuffleCase{128, 128},
                                           ShuffleCase{96, 96}, ShuffleCase{128, 100},
                                           ShuffleCase{64, 17}, ShuffleCase{1024, 1024}));

template <class T>
void check_xor_type(void (*launch)(const T*, int, T*, int))
{
    const int threads = 128;
    std::vector<T> in(threads);
    // The values have a fractional part and are exact in both types, so a pass through an integer
    // would be noticed and equality is a fair test.
    for (int t = 0; t < threads; ++t)
        in[t] = static_cast<T>(t) * static_cast<T>(1.5) + static_cast<T>(1) / 4;
    for (int mask : {1, 6, 63}) {
        DeviceBuffer<T> d_in(in), d_out(threads);
        launch(d_in.get(), mask, d_out.get(), threads);
        ASSERT_EQ(hipGetLastError(), hipSuccess);
        const std::vector<T> out = d_out.download();
        for (int t = 0; t < threads; ++t) ASSERT_EQ(out[t], in[t ^ mask]) << t;
    }
}

TEST(ShuffleTypes, FloatDoubleAndLongLongMoveWhole)
{
    check_xor_type<float>(&launch_shuffle_xor_float);
    check_xor_type<double>(&launch_shuffle_xor_double);
    const int threads = 64;
    std::vector<long long> in(threads);
    // The lane number is in both 32-bit words, so losing or mixing up either one changes the
    // value.
    for (int t = 0; t < threads; ++t) in[t] = (static_cast<long long>(t) << 40) + t;
    DeviceBuffer<long long> d_in(in), d_out(threads);
    launch_shuffle_xor_long_long(d_in.get(), 5, d_out.get(), threads);
    const std::vector<long long> out = d_out.download();
    for (int t = 0; t < threads; ++t) ASSERT_EQ(out[t], in[t ^ 5]);
}

TEST(ShuffleTypes, HalvesAndHalfPairsMoveBitForBit)
{
    const int threads = 64;
    std::vector<unsigned short> in(threads);
    for (int t = 0; t < threads; ++t) in[t] = static_cast<unsigned short>(0x3C00 + 17 * t);
    DeviceBuffer<unsigned short> d_in(in), d_half(threads);
    DeviceBuffer<unsigned int> d_pair(threads);
    hipLaunchKernelGGL(shuffle_halves_kernel, dim3(1), dim3(threads), 0, 0, d_in.get(),
                       d_half.get(), d_pair.get());
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<unsigned short> half = d_half.download();
    const std::vector<unsigned int> pair = d_pair.download();
    for (int t = 0; t < threads; ++t) {
        // Segments of 16 lanes: lane 12 reads lane 15, while lanes 13, 14 and 15 would leave the
        // segment and keep their own value.
        const int down = t % 16 + 3 < 16 ? t + 3 : t;
        ASSERT_EQ(half[t], in[down]) << t;
        ASSERT_EQ(pair[t], in[5] | (static_cast<unsigned int>(in[5] ^ 0x8000) << 16)) << t;
    }
}

struct VoteCase {
    int threads;
    int active;
    int pattern;  // 0: none true, 1: all true, 2: every third lane
};

class Votes : public ::testing::TestWithParam<VoteCase> {};

TEST_P(Votes, BallotAnyAllOverActiveLanes)
{
    const VoteCase c = GetParam();
    std::vector<int> pred(c.threads);
    for (int t = 0; t < c.threads; ++t)
        pred[t] = c.pattern == 1 ? 1 : (c.pattern == 2 ? t % 3 == 0 : 0);
    DeviceBuffer<int> d_pred(pred), d_out(4 * c.threads);
    launch_votes(d_pred.get(), d_out.get(), c.threads, c.active);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> out = d_out.download();
    for (int t = 0; t < c.active; ++t) {
        const int base = t / 64 * 64;
        unsigned long long ballot = 0;
        bool all = true;
        // Inactive lanes leave their ballot bit clear and do not spoil the vote for all. With 150
        // active threads the wavefront from 128 has 22 lanes. If all are true, its ballot is
        // 0x3FFFFF and both votes are 1.
        for (int l = base; l < base + 64 && l < c.active; ++l) {
            if (pred[l]) ballot |= 1ull << (l - base);
            all = all && pred[l];
        }
        ASSERT_EQ(static_cast<unsigned int>(out[4 * t]), static_cast<unsigned int>(ballot)) << t;
        ASSERT_EQ(static_cast<unsigned int>(out[4 * t + 1]),
                  static_cast<unsigned int>(ballot >> 32))
            << t;
        ASSERT_EQ(out[4 * t + 2], ballot != 0 ? 1 : 0) << t;
        ASSERT_EQ(out[4 * t + 3], all ? 1 : 0) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, Votes,
                         ::testing::Values(VoteCase{64, 64, 0}, VoteCase{64, 64, 1},
                                           VoteCase{64, 64, 2}, VoteCase{200, 200, 2},
                                           VoteCase{200, 150, 1}, VoteCase{128, 70, 2}));

TEST(WavefrontActivity, LanesAtABarrierAreInactiveForAShuffle)
{
    DeviceBuffer<int> d_out(64);
    d_out.fill_bytes(0);
    launch_shuffle_beside_barrier(d_out.get());
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> out = d_out.download();
    // Lane pairs t and t ^ 1 lie within the same half of the wavefront, so the exchange needs
    // nothing from the upper 32 lanes.
    for (int t = 0; t < 32; ++t) EXPECT_EQ(out[t], t ^ 1);
    for (int t = 32; t < 64; ++t) EXPECT_EQ(out[t], 0);
}

}  // namespace
