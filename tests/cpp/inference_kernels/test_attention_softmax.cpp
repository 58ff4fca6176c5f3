// Masked, scaled attention softmax against a float64 softmax of each row after
// the layer scale, alibi, additive mask, causal mask and local window.
#include "inference_kernels.h"
#include "inference_test_support.h"

#include <cmath>
#include <stdexcept>

namespace {

using namespace inference_test;

constexpr double kMasked = -10000.0;

struct SoftmaxCase {
    int batch, heads, num_seq, len;
    bool triangular, local;
    int window;
    int mask_stride;  // 0: no mask
    bool alibi;
    float layer_scale;
};

std::string describe(const SoftmaxCase& c)
{
    return "batch " + std::to_string(c.batch) + " heads " + std::to_string(c.heads) + " queries " +
           std::to_string(c.num_seq) + " keys " + std::to_string(c.len) +
           (c.triangular ? " causal" : "") +
           (c.local ? " window " + std::to_string(c.window) : "") + " mask stride " +
           std::to_string(c.mask_stride) + (c.alibi ? " alibi" : "");
}

// Alibi rows exist for two model-parallel ranks; this rank's heads start at
// head_offset.
constexpr int kMpSize = 2;

template <typename T>
std::vector<double> softmax_reference(const SoftmaxCase& c, const std::vector<T>& vals,
                                      const std::vector<T>& mask, const std::vector<T>& alibi,
                                      int head_offset)
{
    std::vector<double> out(vals.size());
    const int rows = c.batch * c.heads * c.num_seq;
    for (int row = 0; row < rows; ++row) {
        const int q = row % c.num_seq;
        const int h = (row / c.num_seq) % c.heads;
        const int b = row / (c.heads * c.num_seq);
        // Local window: query q stands at key position len - num_seq + q;
        // keys at or below pos - window are masked, and whole groups of four
        // keys below the window's group are masked outright.
        const int pos = c.len - c.num_seq + q;
        const int lo = c.local && pos >= c.window ? pos - c.window : -1;
        const int group_lo = c.local && pos / 4 > c.window / 4 ? pos / 4 - c.window / 4 : 0;
        std::vector<double> x(c.len);
        for (int k = 0; k < c.len; ++k) {
            if ((c.triangular && k / 4 > q / 4) || k / 4 < group_lo) {
                x[k] = kMasked;
                continue;
            }
            double v = (c.triangular && k > q) || k <= lo
                           ? kMasked
                           : as_double(vals[row * c.len + k]) * c.layer_scale;
            if (c.alibi)
                v += as_double(alibi[(b * kMpSize * c.heads + head_offset + h) * c.len + k]);
            if (c.mask_stride)
                v += as_double(mask[(b * c.mask_stride + row % c.mask_stride) * c.len + k]);
            x[k] = v;
        }
        const double m = *std::max_element(x.begin(), x.end());
        double sum = 0;
        for (double v : x) sum += std::exp(v - m);
        for (int k = 0; k < c.len; ++k) out[row * c.len + k] = std::exp(x[k] - m) / sum;
    }
    return out;
}

// Each probability inherits the rounding of its score (|x| <= 8 after the
// additions) and of the float row sum, and the 1e-6 that the denominator adds
// to a sum of at least 1.
template <typename T>
double softmax_error(double p)
{
    return allowed_error<T>(p, 2, 0) + allowed_error<float>(p, 0, 48) + 1e-6 * p;
}

template <typename T>
void check_softmax(const SoftmaxCase& c)
{
    const size_t count = static_cast<size_t>(c.batch) * c.heads * c.num_seq * c.len;
    const std::vector<T> vals = random_values<T>(count, -4.0f, 4.0f, 111);
    std::vector<T> mask;
    if (c.mask_stride) {
        mask = random_values<T>(static_cast<size_t>(c.batch) * c.mask_stride * c.len, -2.0f, 0.0f,
                                112);
        // Padding-style masking of the last key of every mask row.
        for (size_t r = 0; r < mask.size() / c.len; ++r)
            mask[r * c.len + c.len - 1] = to_type<T>(-10000.0f);
    }
    const std::vector<T> alibi =
        c.alibi ? random_values<T>(static_cast<size_t>(c.batch) * kMpSize * c.heads * c.len, -1.0f,
                                   1.0f, 113)
                : std::vector<T>();
    const int head_offset = c.alibi ? c.heads : 0;
    GuardedBuffer<T> buf(vals);
    DeviceBuffer<T> mask_buf(mask), alibi_buf(alibi);
    inference::launch_attn_softmax_v2<T>(
        buf.get(), c.mask_stride ? mask_buf.get() : nullptr, c.alibi ? alibi_buf.get() : nullptr,
        c.layer_scale, c.triangular, false, c.local, c.window, c.batch, c.heads, c.num_seq, c.len,
        head_offset, c.mask_stride, kMpSize, nullptr);
    const std::vector<double> ref = softmax_reference(c, vals, mask, alibi, head_offset);
    std::vector<double> allowed(count);
    for (size_t i = 0; i < count; ++i) allowed[i] = softmax_error<T>(ref[i]);
    const std::string what = describe(c) + " " + type_name<T>();
    expect_within(buf.download(), ref, allowed, what);
    buf.expect_guard_intact(what);
}

const SoftmaxCase kSoftmaxCases[] = {
    // Plain rows, scaled; causal prompt; one query over a cached row with a
    // per-batch mask and alibi.
    {2, 3, 4, 4, false, false, 0, 0, false, 0.5f},
    {1, 2, 5, 5, true, false, 0, 0, false, 1.0f},
    {2, 2, 1, 37, false, false, 0, 1, true, 0.125f},
    // Causal with a local window; a window over a cached row; per-query mask rows.
    {1, 1, 8, 8, true, true, 2, 0, false, 1.0f},
    {1, 2, 13, 13, true, true, 5, 13, false, 1.0f},
    {1, 1, 2, 16, false, true, 6, 0, false, 1.0f},
    {1, 2, 1, 8, false, true, 2, 1, true, 1.0f},
    {1, 2, 3, 1000, false, false, 0, 3, true, 0.3f},
    // Mask rows that repeat every two score rows across the heads (odd query count).
    {2, 3, 3, 8, false, false, 0, 2, false, 1.0f},
    // Lengths where the row group widens: 1, 2, 4 (from 3) and 4 tiles.
    {1, 1, 3, 1024, true, false, 0, 0, false, 1.0f},
    {1, 1, 2, 1025, false, false, 0, 1, false, 1.0f},
    {1, 2, 1, 2049, false, false, 0, 0, true, 1.0f},
    {1, 1, 3, 4096, false, false, 0, 0, false, 1.0f},
    {1, 1, 1, 32768, false, false, 0, 0, false, 1.0f},
};

TEST(AttentionSoftmax, MatchesMaskedScaledSoftmax)
{
    for (const SoftmaxCase& c : kSoftmaxCases) {
        check_softmax<float>(c);
        check_softmax<__half>(c);
    }
}

TEST(AttentionSoftmax, CausalLocalWindowKeepsTheLastKeys)
{
    const int len = 8;
    std::vector<float> vals(len * len, 0.0f);
    DeviceBuffer<float> buf(vals);
    inference::launch_attn_softmax_v2<float>(buf.get(), nullptr, nullptr, 1.0f, true, false, true,
                                             2, 1, 1, len, len, 0, 0, 1, nullptr);
    const std::vector<float> got = buf.download();
    for (int k = 0; k < len; ++k) {
        EXPECT_NEAR(got[7 * len + k], k >= 6 ? 0.5 : 0.0, 1e-6) << "key " << k;
        EXPECT_NEAR(got[2 * len + k], k == 1 || k == 2 ? 0.5 : 0.0, 1e-6) << "key " << k;
    }
}

// Over the cache the queries are the last positions of the row: each sees
// through the local window the keys the same position sees as a prompt row,
// its own key always among them.
TEST(AttentionSoftmax, LocalWindowOverTheCacheMatchesTheSamePositionInAPrompt)
{
    struct WindowCase {
        int queries, len, window;
    };
    const WindowCase cases[] = {{1, 8, 2},  {1, 9, 2},  {1, 13, 4},
                                {1, 16, 5}, {2, 12, 3}, {3, 20, 8}};
    for (const WindowCase& c : cases) {
        DeviceBuffer<float> prompt(std::vector<float>(c.len * c.len, 0.0f));
        DeviceBuffer<float> cached(std::vector<float>(c.queries * c.len, 0.0f));
        for (const int rows : {c.len, c.queries}) {
            inference::launch_attn_softmax_v2<float>(rows == c.len ? prompt.get() : cached.get(),
                                                     nullptr, nullptr, 1.0f, false, false, true,
                                                     c.window, 1, 1, rows, c.len, 0, 0, 1, nullptr);
        }
        const std::vector<float> want = prompt.download(), got = cached.download();
        for (int q = 0; q < c.queries; ++q) {
            const int pos = c.len - c.queries + q;
            const std::string what = std::to_string(c.queries) + " queries over " +
                                     std::to_string(c.len) + " keys, window " +
                                     std::to_string(c.window) + ": query " + std::to_string(q);
            EXPECT_GT(got[q * c.len + pos], 0.0f) << what;
            for (int k = 0; k < c.len; ++k)
                EXPECT_EQ(got[q * c.len + k], want[pos * c.len + k]) << what << " key " << k;
        }
    }
}

// recompute is accepted and changes nothing.
TEST(AttentionSoftmax, RecomputeFlagLeavesTheResultAlone)
{
    const int rows = 6, len = 45;
    const std::vector<__half> vals = random_values<__half>(rows * len, -4.0f, 4.0f, 114);
    const std::vector<__half> mask = random_values<__half>(len, -2.0f, 0.0f, 115);
    DeviceBuffer<__half> plain(vals), recomputed(vals), mask_buf(mask);
    for (bool recompute : {false, true}) {
        inference::launch_attn_softmax_v2<__half>(recompute ? recomputed.get() : plain.get(),
                                                  mask_buf.get(), nullptr, 0.5f, false, recompute,
                                                  false, 0, 1, 2, 3, len, 0, 1, 1, nullptr);
    }
    expect_bits_equal(recomputed.download(), plain.download(), "recompute");
}

TEST(AttentionSoftmax, LaunchShapes)
{
    struct Shape {
        int len, rows;
        unsigned blocks;
    };
    // Rows per block: 32 up to 1024 keys, then 16, 8, 4, 2 and 1; lengths
    // between the powers of two use the next wider row group.
    const Shape shapes[] = {{1, 1, 1},     {1024, 64, 2}, {1024, 65, 3}, {1025, 16, 1},
                            {2048, 17, 2}, {2049, 8, 1},  {4096, 9, 2},  {8192, 4, 1},
                            {16384, 2, 1}, {16385, 2, 2}, {32768, 1, 1}, {32768, 2, 2},
                            {100, 0, 1}};
    for (const Shape& s : shapes) {
        DeviceBuffer<float> vals(static_cast<size_t>(s.len) * s.rows + 1);
        const auto log = launches_of([&] {
            inference::launch_attn_softmax_v2<float>(vals.get(), nullptr, nullptr, 1.0f, false,
                                                     false, false, 0, 1, 1, s.rows, s.len, 0, 1, 1,
                                                     nullptr);
        });
        ASSERT_EQ(log.size(), 1u);
        expect_launch(log[0], "attn_softmax_v2<T>", dim3(s.blocks), dim3(1024));
    }
}

TEST(AttentionSoftmax, RefusesRowsOfMoreThan32768Keys)
{
    DeviceBuffer<float> vals(4);
    const auto log = launches_of([&] {
        try {
            inference::launch_attn_softmax_v2<float>(vals.get(), nullptr, nullptr, 1.0f, false,
                                                     false, false, 0, 1, 1, 1, 32769, 0, 1, 1,
                                                     nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupport Seq_Length!");
        }
    });
    EXPECT_TRUE(log.empty());
}

// The row sum is normalised with 1e-6 added, so even a row whose one
// unmasked key takes all the weight stays just below 1.
TEST(AttentionSoftmax, DenominatorAddsOneMillionthToTheRowSum)
{
    const std::vector<float> vals = {2.0f, 0.5f, -1.0f, 3.0f};
    const std::vector<float> mask = {0.0f, -10000.0f, -10000.0f, -10000.0f};
    for (const int len : {1, 4}) {
        DeviceBuffer<float> buf(std::vector<float>(vals.begin(), vals.begin() + len));
        DeviceBuffer<float> mask_buf(std::vector<float>(mask.begin(), mask.begin() + len));
        inference::launch_attn_softmax_v2<float>(buf.get(), mask_buf.get(), nullptr, 1.0f, false,
                                                 false, false, 0, 1, 1, 1, len, 0, 1, 1, nullptr);
        const std::vector<float> got = buf.download();
        const std::string what = std::to_string(len) + " keys";
        EXPECT_LT(got[0], 1.0f) << what;
        EXPECT_NEAR(got[0], 1.0 / (1.0 + 1e-6), 1.2e-7) << what;
        for (int k = 1; k < len; ++k) EXPECT_EQ(got[k], 0.0f) << what << " key " << k;
    }
}

// A mask without rows (stride 0) adds nothing rather than dividing by zero.
TEST(AttentionSoftmax, MaskWithoutRowsIsIgnored)
{
    const std::vector<float> vals = {0.0f, 1.0f, 2.0f, 3.0f};
    DeviceBuffer<float> buf(vals), mask(std::vector<float>{-10000.0f});
    inference::launch_attn_softmax_v2<float>(buf.get(), mask.get(), nullptr, 1.0f, false, false,
                                             false, 0, 1, 1, 1, 4, 0, 0, 1, nullptr);
    std::vector<double> ref(4), allowed(4);
    double sum = 0;
    for (int k = 0; k < 4; ++k) sum += std::exp(k);
    for (int k = 0; k < 4; ++k) {
        ref[k] = std::exp(k) / sum;
        allowed[k] = softmax_error<float>(ref[k]);
    }
    expect_within(buf.download(), ref, allowed, "stride 0");
}

}  // namespace
