// Int8 weight dequantization: every value times the scale of its group, in the
// plain form (groups of whole rows) and the merged form (parts along the
// block index, each with its own groups).
#include "inference_kernels.h"
#include "inference_test_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace inference_test;

std::vector<int8_t> int8_values(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-128, 127);
    std::vector<int8_t> v(n);
    for (auto& x : v) x = static_cast<int8_t>(dist(gen));
    if (n > 0) v[0] = -128;
    return v;
}

template <typename T>
void expect_dequantized(const std::vector<T>& got, const std::vector<int8_t>& weights,
                        const std::vector<double>& scale_of, const std::string& what)
{
    std::vector<double> ref(weights.size()), allowed(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) {
        ref[i] = weights[i] * scale_of[i];
        allowed[i] = allowed_error<T>(ref[i], 2, 0);
    }
    expect_within(got, ref, allowed, what);
}

struct PlainCase {
    unsigned rows, hidden, groups;
    dim3 grid;
};

template <typename T>
void check_plain(const PlainCase& c)
{
    const std::vector<int8_t> w = int8_values(static_cast<size_t>(c.rows) * c.hidden, 101);
    const std::vector<float> scales = random_values<float>(c.groups, 0.01f, 2.0f, 102);
    DeviceBuffer<int8_t> in(w);
    DeviceBuffer<float> qscale(scales);
    GuardedBuffer<T> out(std::vector<T>(w.size()));
    const auto log = launches_of([&] {
        inference::launch_dequantize<T>(out.get(), in.get(), qscale.get(), c.rows, c.hidden,
                                        c.groups, nullptr);
    });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].kernel.find("dequantize_kernel"), std::string::npos);
    EXPECT_EQ(log[0].grid.x, c.grid.x);
    EXPECT_EQ(log[0].grid.y, c.grid.y);
    EXPECT_EQ(log[0].block.x, 1024u);
    // Row r belongs to group r / (rows / groups).
    std::vector<double> scale_of(w.size());
    for (size_t i = 0; i < w.size(); ++i) scale_of[i] = scales[i / c.hidden / (c.rows / c.groups)];
    const std::string what = "plain rows " + std::to_string(c.rows) + " hidden " +
                             std::to_string(c.hidden) + " groups " + std::to_string(c.groups);
    expect_dequantized(out.download(), w, scale_of, what);
    out.expect_guard_intact(what);
}

// Short rows sharing a block, one row per block, rows of more than 1024
// words (two steps per thread).
const PlainCase kPlainCases[] = {
    {512, 16, 2, dim3(2, 1)}, {4, 4096, 2, dim3(2, 2)}, {64, 256, 4, dim3(4, 1)},
    {8, 4104, 2, dim3(2, 4)}, {96, 512, 3, dim3(3, 4)},
};

TEST(Dequantize, PlainFormScalesRowsByTheirGroup)
{
    for (const PlainCase& c : kPlainCases) {
        check_plain<float>(c);
        check_plain<__half>(c);
    }
}

struct MergedCase {
    unsigned output_size, hidden, groups, merge_count;
};

template <typename T>
void check_merged(const MergedCase& c)
{
    const std::vector<int8_t> w = int8_values(static_cast<size_t>(c.output_size) * c.hidden, 103);
    const unsigned parts = 1u << c.merge_count;
    const std::vector<float> scales = random_values<float>(c.groups * parts, 0.01f, 2.0f, 104);
    // A NaN tail behind the scales shows any read past them.
    std::vector<float> padded = scales;
    padded.resize(scales.size() + 16, std::numeric_limits<float>::quiet_NaN());
    DeviceBuffer<int8_t> in(w);
    DeviceBuffer<float> qscale(padded);
    GuardedBuffer<T> out(std::vector<T>(w.size()));
    const auto log = launches_of([&] {
        inference::launch_dequantize<T>(out.get(), in.get(), qscale.get(), c.output_size, c.hidden,
                                        c.groups, c.merge_count, nullptr);
    });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].grid.x, c.hidden);
    EXPECT_EQ(log[0].block.x, 1024u);
    // Element b * output_size + j lies in part b / (hidden / parts); within
    // its part the values are numbered j * part_width + (b mod part_width)
    // and cut into `groups` equal runs; the last run takes any remainder, and
    // the last part any columns past the whole parts. A part or a run of no
    // values counts as one value wide.
    const unsigned width = std::max(1u, c.hidden / parts);
    const unsigned run = std::max(1u, width * c.output_size / c.groups);
    std::vector<double> scale_of(w.size());
    for (unsigned b = 0; b < c.hidden; ++b) {
        for (unsigned j = 0; j < c.output_size; ++j) {
            const unsigned part = std::min(b / width, parts - 1);
            const unsigned group = std::min((j * width + b % width) / run, c.groups - 1);
            scale_of[static_cast<size_t>(b) * c.output_size + j] = scales[group * parts + part];
        }
    }
    const std::string what = "merged output " + std::to_string(c.output_size) + " hidden " +
                             std::to_string(c.hidden) + " groups " + std::to_string(c.groups) +
                             " merge " + std::to_string(c.merge_count);
    expect_dequantized(out.download(), w, scale_of, what);
    out.expect_guard_intact(what);
}

// One group of two parts; several groups and parts; no merge; a group count
// that does not divide the part, whose last values keep the last group;
// columns past the whole parts; more groups than values in a part.
const MergedCase kMergedCases[] = {
    {16, 8, 1, 1}, {32, 16, 4, 1}, {8, 12, 2, 0}, {24, 8, 4, 2}, {2000, 6, 3, 1},
    {5, 2, 3, 0},  {6, 5, 2, 1},   {7, 11, 3, 2}, {1, 2, 3, 1},  {2, 1, 4, 1},
};

TEST(Dequantize, MergedFormScalesEachPartByItsInterleavedGroups)
{
    for (const MergedCase& c : kMergedCases) {
        check_merged<float>(c);
        check_merged<__half>(c);
    }
}

TEST(Dequantize, MergedFormWithOneGroupUsesOneScalePerHalf)
{
    const std::vector<int8_t> w(16 * 8, 2);
    DeviceBuffer<int8_t> in(w);
    DeviceBuffer<float> qscale(std::vector<float>{0.5f, 3.0f});
    DeviceBuffer<float> out(w.size());
    inference::launch_dequantize<float>(out.get(), in.get(), qscale.get(), 16, 8, 1, 1, nullptr);
    const std::vector<float> got = out.download();
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], i < got.size() / 2 ? 1.0f : 6.0f) << i;
}

// The most negative int8 value is converted exactly: -128 * 0.5 = -64.
template <typename T>
void check_most_negative()
{
    // 256 rows of 16 values: one block of the plain form.
    const std::vector<int8_t> w(256 * 16, -128);
    DeviceBuffer<int8_t> in(w);
    DeviceBuffer<float> qscale(std::vector<float>{0.5f});
    DeviceBuffer<T> plain(w.size()), merged(w.size());
    inference::launch_dequantize<T>(plain.get(), in.get(), qscale.get(), 256, 16, 1, nullptr);
    inference::launch_dequantize<T>(merged.get(), in.get(), qscale.get(), 256, 16, 1, 0, nullptr);
    const std::vector<T> expected(w.size(), to_type<T>(-64.0f));
    expect_bits_equal(plain.download(), expected, "plain");
    expect_bits_equal(merged.download(), expected, "merged");
}

TEST(Dequantize, MostNegativeValueAtHalfScaleIsMinusSixtyFour)
{
    check_most_negative<float>();
    check_most_negative<__half>();
}

// Rows of fewer than 4 values, no groups, or 2^32 parts have no launch shape.
TEST(Dequantize, ShapesWithoutAScaleLaunchNothing)
{
    DeviceBuffer<int8_t> in(std::vector<int8_t>(64, 1));
    DeviceBuffer<float> qscale(std::vector<float>(4, 1.0f));
    DeviceBuffer<float> out(64);
    const auto log = launches_of([&] {
        inference::launch_dequantize<float>(out.get(), in.get(), qscale.get(), 16, 3, 1, nullptr);
        inference::launch_dequantize<float>(out.get(), in.get(), qscale.get(), 16, 4, 0, nullptr);
        inference::launch_dequantize<float>(out.get(), in.get(), qscale.get(), 16, 4, 0, 1,
                                            nullptr);
        inference::launch_dequantize<float>(out.get(), in.get(), qscale.get(), 16, 4, 1, 32,
                                            nullptr);
    });
    EXPECT_TRUE(log.empty());
}

}  // namespace
