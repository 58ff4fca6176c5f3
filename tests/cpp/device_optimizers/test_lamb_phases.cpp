// The three LAMB phases against a float64 plain-loop reference, with the
// workspace poisoned: part 1 leaves one pair of block sums per block, part 2
// adds up only those, part 3 scales the update by the clamped trust ratio.
// Every schedule order must give the same bits, since the reductions meet at
// barriers and shuffles.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <hostgpu_testing.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "fused_lamb_hip_kernel.h"

namespace {

using hostgpu::testing::ScheduleOrder;

constexpr size_t kThreads = 512;
// Length of w and u, and so also the largest number of blocks, since each block stores one pair of
// sums.
constexpr size_t kWorkspace = 512;

// expected_step is written for this one set: it adds decay to the update, not to the gradient, and
// repeats the clamp limits 10.0 and 0.01 as literals. Change them together.
const LambArgs kArgs{0.9f, 0.999f, 10.0f, 0.01f, 1e-6f, 8.0f, 2e-3f, ADAM_MODE_1, 0.01f};

double as_double(double x) { return x; }
double as_double(float x) { return x; }
// Half to float to double is exact, so the reference starts from the very values the kernel reads.
double as_double(__half x) { return __half2float(x); }

template <typename T, typename GRAD_T>
struct LambState {
    std::vector<T> p, m, v, w, u, coeff;
    // An empty p_copy means that no copy is asked for; run() then passes null.
    std::vector<GRAD_T> g, p_copy;

    LambState(size_t n, bool with_copy)
    {
        // Seeding with n gives a size the same data on every run. v is drawn from non-negative
        // values, since its square root is taken.
        std::mt19937 gen(static_cast<unsigned>(n));
        std::normal_distribution<float> normal;
        std::uniform_real_distribution<float> uniform(0.0f, 0.01f);
        for (size_t j = 0; j < n; ++j) {
            p.push_back(T(normal(gen)));
            m.push_back(T(0.1f * normal(gen)));
            v.push_back(T(uniform(gen)));
            // Scaled up by grad_scale, so that the gradient is of the order of 1 once the step has
            // divided it out.
            g.push_back(GRAD_T(kArgs.grad_scale * normal(gen)));
        }
        // NaN works both ways: an unused entry that is read spoils the totals, and one that is
        // written stops being NaN.
        const T nan = std::numeric_limits<T>::quiet_NaN();
        w.assign(kWorkspace, nan);
        u.assign(kWorkspace, nan);
        coeff.assign(1, nan);
        if (with_copy) p_copy.assign(n, GRAD_T(7.0f));
    }

    void run()
    {
        const LambTensors<T, GRAD_T> tensors{p.data(), p_copy.empty() ? nullptr : p_copy.data(),
                                             m.data(), v.data(),
                                             g.data(), w.data(),
                                             u.data(), coeff.data()};
        // ASSERT_EQ leaves run() only, so after a failed launch check_sizes still goes on to its
        // comparisons.
        ASSERT_EQ(launch_fused_lamb(tensors, p.size(), kArgs, nullptr), hipSuccess);
    }
};

// What one step must leave behind, from the definition in float64.
struct Expected {
    size_t blocks;
    std::vector<double> w_blocks, u_blocks;
    double w_total = 0, u_total = 0, coeff = 1;
    std::vector<double> p, m, v;
};

template <typename T, typename GRAD_T>
Expected expected_step(const LambState<T, GRAD_T>& s)
{
    const size_t n = s.p.size();
    Expected e;
    // Rounds up, then clamps: 1 element gives 1 block, 1000 give 1511 / 512 = 2, and 525288 would
    // need 1026 but get 512.
    e.blocks = std::clamp<size_t>((n + kThreads - 1) / kThreads, 1, kWorkspace);
    e.w_blocks.assign(e.blocks, 0.0);
    e.u_blocks.assign(e.blocks, 0.0);
    std::vector<double> update(n);
    for (size_t j = 0; j < n; ++j) {
        const double sg = as_double(s.g[j]) / kArgs.grad_scale;
        const double m = kArgs.beta1 * as_double(s.m[j]) + (1.0 - kArgs.beta1) * sg;
        const double v = kArgs.beta2 * as_double(s.v[j]) + (1.0 - kArgs.beta2) * sg * sg;
        const double p = as_double(s.p[j]);
        // The decay term is part of the update, so it counts in the u sums and is scaled by the
        // coefficient too.
        update[j] = m / (std::sqrt(v) + kArgs.eps) + kArgs.decay * p;
        // The grid of blocks walks the tensor with a stride of blocks x 512.
        const size_t block = (j % (e.blocks * kThreads)) / kThreads;
        // With 512 blocks one pass covers 262144 elements, so element 262744 leaves remainder 600
        // and adds to block 1, just as element 600 does.
        e.w_blocks[block] += p * p;
        e.u_blocks[block] += update[j] * update[j];
        e.m.push_back(m);
        e.v.push_back(v);
    }
    for (size_t b = 0; b < e.blocks; ++b) {
        e.w_total += e.w_blocks[b];
        e.u_total += e.u_blocks[b];
    }
    const double ratio = std::sqrt(e.w_total) / std::sqrt(e.u_total);
    // If either total is zero the ratio means nothing, and the coefficient keeps its initial 1.
    if (e.w_total != 0 && e.u_total != 0) e.coeff = std::max(std::min(ratio, 10.0), 0.01);
    // A second loop, because the coefficient depends on the sums over all elements.
    for (size_t j = 0; j < n; ++j)
        e.p.push_back(as_double(s.p[j]) - kArgs.step_size * e.coeff * update[j]);
    return e;
}

void expect_near(double actual, double expected, const std::string& what)
{
    // The relative part covers large sums and the absolute part values near zero: 1000 may be off
    // by about 0.002, and 0 by 1e-7.
    EXPECT_NEAR(actual, expected, 2e-6 * std::abs(expected) + 1e-7) << what;
}

template <typename T, typename GRAD_T>
void expect_step(const LambState<T, GRAD_T>& s, const Expected& e)
{
    // Starts at 1 because entry 0 ends up holding the total in place of block 0's own sum, which
    // is thus checked through the total.
    for (size_t b = 1; b < e.blocks; ++b) {
        expect_near(s.w[b], e.w_blocks[b], "sum of p^2 of block " + std::to_string(b));
        expect_near(s.u[b], e.u_blocks[b], "sum of update^2 of block " + std::to_string(b));
    }
    for (size_t b = e.blocks; b < kWorkspace; ++b) {
        ASSERT_TRUE(std::isnan(s.w[b]) && std::isnan(s.u[b]))
            << "workspace entry " << b << " was written";
    }
    expect_near(s.w[0], e.w_total, "total of p^2");
    expect_near(s.u[0], e.u_total, "total of update^2");
    expect_near(s.coeff[0], e.coeff, "coefficient");
    for (size_t j = 0; j < s.p.size(); ++j) {
        expect_near(s.m[j], e.m[j], "m " + std::to_string(j));
        expect_near(s.v[j], e.v[j], "v " + std::to_string(j));
        expect_near(s.p[j], e.p[j], "p " + std::to_string(j));
        if (!s.p_copy.empty()) {
            // Compared exactly, and with the p the kernel wrote, not with the reference: the copy
            // must be that value rounded to half.
            ASSERT_EQ(as_double(s.p_copy[j]), as_double(__float2half(static_cast<float>(s.p[j]))))
                << j;
        }
    }
}

// Compares bytes, since the NaNs left in w and u would be unequal to themselves under ==.
template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// ascending must stay first: check_sizes takes from it the result that the other orders are
// compared with.
const std::pair<ScheduleOrder, const char*> kOrders[] = {
    {ScheduleOrder::ascending, "ascending"},
    {ScheduleOrder::descending, "descending"},
    {ScheduleOrder::shuffle, "shuffle"},
    {ScheduleOrder::wavefront_major, "wavefront-major"},
};

template <typename T, typename GRAD_T>
void check_sizes(const std::vector<size_t>& sizes)
{
    for (const size_t n : sizes) {
        SCOPED_TRACE("tsize " + std::to_string(n));
        const LambState<T, GRAD_T> start(n, std::is_same<GRAD_T, __half>::value);
        const Expected expected = expected_step(start);
        LambState<T, GRAD_T> first = start;
        for (const auto& [order, name] : kOrders) {
            SCOPED_TRACE(name);
            const hostgpu::testing::ScopedSchedule schedule(order, 7);
            LambState<T, GRAD_T> s = start;
            s.run();
            if (order == ScheduleOrder::ascending) {
                // Only this run meets the reference, within a tolerance. The others must match it
                // bit for bit, which holds them to the same reference.
                expect_step(s, expected);
                first = s;
                continue;
            }
            EXPECT_TRUE(same_bits(s.p, first.p) && same_bits(s.m, first.m) &&
                        same_bits(s.v, first.v) && same_bits(s.w, first.w) &&
                        same_bits(s.u, first.u) && same_bits(s.coeff, first.coeff));
        }
    }
}

// One block; two blocks, whose part 2 must ignore the 510 unused entries; a
// block count that is not a power of two; the 512-block grid with threads
// visiting several elements.
TEST(LambPhases, FloatStepAndWorkspace)
{
    // The last size makes two full passes of 262144 elements plus 1000, so the first 1000 threads
    // of the grid visit three elements and the others two.
    check_sizes<float, float>({1, 1000, 7 * 512 + 3, 512 * 512 * 2 + 1000});
}

TEST(LambPhases, DoubleStepAndWorkspace) { check_sizes<double, double>({1000, 7 * 512 + 3}); }

TEST(LambPhases, HalfGradientsWriteTheCopy) { check_sizes<float, __half>({1000, 7 * 512 + 3}); }

}  // namespace
