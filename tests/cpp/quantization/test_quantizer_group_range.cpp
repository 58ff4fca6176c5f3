// The group range that every quantization form derives from a block-wide
// reduction (tile butterflies, a barrier, then shuffles over the tile slots),
// checked under every schedule order: the group's extremes sit in a different
// tile, lane and vector each time, and every result must lie on the level grid
// of the true range, within one level of its input (half a level when rounding
// to nearest). Round to nearest must also give the same bits in every order.
#include <gtest/gtest.h>

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <hostgpu_testing.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "custom_hip_layers.h"
#include "element_values.h"

namespace {

using hostgpu::testing::ScheduleOrder;

constexpr int kThreads = 1024;
constexpr int kGroups = 2;
constexpr int kVectorsPerThread = 2;
constexpr int kGroupValues = 4 * kThreads * kVectorsPerThread;
constexpr int kBits = 8;
constexpr float kMax = 50.0f;
constexpr float kMin = -70.0f;

using kernel_test::as_double;
using kernel_test::to_type;

// The value index, within its group, of component k of vector j of thread t.
int value_index(int tile, int lane, int vector, int component)
{
    return 4 * (vector * kThreads + tile * 32 + lane) + component;
}

// Values in [-1, 1]; group b has its maximum kMax in tile `placement` + 16 b and
// its minimum kMin in another tile, at lanes, vectors and components that
// move with the placement. Placements 0 to 15 put each extreme in every tile.
constexpr int kPlacements = 16;

template <typename T>
std::vector<T> group_data(int placement)
{
    std::mt19937 gen(static_cast<unsigned>(placement));
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<T> values;
    for (int i = 0; i < kGroups * kGroupValues; ++i) values.push_back(to_type<T>(uniform(gen)));
    for (int b = 0; b < kGroups; ++b) {
        const int max_tile = placement + kPlacements * b;
        const int min_tile = (max_tile + 13) % 32;
        T* group = values.data() + b * kGroupValues;
        group[value_index(max_tile, (max_tile * 7) % 32, max_tile % 2, max_tile % 4)] =
            to_type<T>(kMax);
        group[value_index(min_tile, (min_tile * 11 + 5) % 32, (min_tile + 1) % 2,
                          (min_tile + 3) % 4)] = to_type<T>(kMin);
    }
    return values;
}

struct Form {
    const char* name;
    bool asym;
    bool stochastic;
    void (*launch_float)(float*, int, int, int, hipStream_t);
    void (*launch_half)(__half*, int, int, int, hipStream_t);
};

const Form kForms[] = {
    {"symmetric", false, false, launch_quantize_kernel<float>, launch_quantize_kernel<__half>},
    {"asymmetric", true, false, launch_quantize_kernel_asym<float>,
     launch_quantize_kernel_asym<__half>},
    {"stochastic symmetric", false, true, launch_sr_quantize_kernel<float>,
     launch_sr_quantize_kernel<__half>},
    {"stochastic asymmetric", true, true, launch_sr_quantize_kernel_asym<float>,
     launch_sr_quantize_kernel_asym<__half>},
};

void PrintTo(const Form& form, std::ostream* os) { *os << form.name; }

// The level grid of the true range: value = origin + k * level, k from 0 to
// 2^bits (asymmetric), or k * level with |k| up to 2^(bits - 1) (symmetric).
struct Grid {
    double origin;
    double level;
    double k_low;
    double k_high;
};

Grid true_grid(bool asym)
{
    if (asym) {
        const float step =
            static_cast<float>((static_cast<double>(kMax - kMin) + 1e-5) / (1 << kBits));
        return {kMin, step, 0.0, static_cast<double>(1 << kBits)};
    }
    const float q_scale =
        static_cast<float>((1 << kBits) / (static_cast<double>(2.0f * -kMin) + 1e-5));
    const double half_levels = 1 << (kBits - 1);
    return {0.0, 1.0 / q_scale, -half_levels, half_levels};
}

template <typename T>
void expect_on_grid(const std::vector<T>& before, const std::vector<T>& after, const Form& form)
{
    const Grid grid = true_grid(form.asym);
    // The final rounding to T moves a result off its level by up to half an
    // ulp of the largest magnitude.
    const double rounding = std::is_same<T, __half>::value ? 70.0 * 0x1p-11 : 70.0 * 0x1p-24;
    const double reach = (form.stochastic ? 1.0 : 0.5) * grid.level * (1 + 1e-5) + rounding;
    for (size_t i = 0; i < after.size(); ++i) {
        const double k = (as_double(after[i]) - grid.origin) / grid.level;
        ASSERT_NEAR(k, std::round(k), 2 * rounding / grid.level + 1e-4)
            << "value " << i << " is off the grid";
        ASSERT_GE(std::round(k), grid.k_low) << "value " << i;
        ASSERT_LE(std::round(k), grid.k_high) << "value " << i;
        ASSERT_LE(std::abs(as_double(after[i]) - as_double(before[i])), reach) << "value " << i;
    }
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

const std::pair<ScheduleOrder, const char*> kOrders[] = {
    {ScheduleOrder::ascending, "ascending"},
    {ScheduleOrder::descending, "descending"},
    {ScheduleOrder::shuffle, "shuffle"},
    {ScheduleOrder::wavefront_major, "wavefront-major"},
};

template <typename T>
void check_form(const Form& form, void (*launch)(T*, int, int, int, hipStream_t))
{
    for (int placement = 0; placement < kPlacements; ++placement) {
        SCOPED_TRACE("placement " + std::to_string(placement));
        const std::vector<T> before = group_data<T>(placement);
        std::vector<T> first;
        for (const auto& [order, name] : kOrders) {
            SCOPED_TRACE(name);
            const hostgpu::testing::ScopedSchedule schedule(order, 7);
            std::vector<T> after = before;
            launch(after.data(), static_cast<int>(after.size()), kGroups, kBits, nullptr);
            expect_on_grid(before, after, form);
            if (first.empty()) first = after;
            if (!form.stochastic) {
                ASSERT_TRUE(same_bits(after, first)) << "results depend on the order";
            }
        }
    }
}

class QuantizerGroupRange : public ::testing::TestWithParam<Form> {};

TEST_P(QuantizerGroupRange, FloatResultsLieOnTheGridOfTheTrueRange)
{
    check_form<float>(GetParam(), GetParam().launch_float);
}

TEST_P(QuantizerGroupRange, HalfResultsLieOnTheGridOfTheTrueRange)
{
    check_form<__half>(GetParam(), GetParam().launch_half);
}

INSTANTIATE_TEST_SUITE_P(AllForms, QuantizerGroupRange, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
