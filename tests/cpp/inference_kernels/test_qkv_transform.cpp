// The QKV split into the heads-major query and the key/value cache slots, with
// the fused rotate-every-two rotation, and the context transform back to
// token rows, as index permutations computed from the layouts.
#include "inference_kernels.h"
#include "inference_test_support.h"

#include <cmath>

namespace {

using namespace inference_test;

constexpr int kSlots = 128;

template <typename T>
constexpr int group_values()
{
    return 16 / sizeof(T);
}

struct SplitCase {
    int batch, seq, offset, hidden, heads, rotary_dim;
    bool rotate_every_two;
    bool rotate_half = false;  // passed through; never rotates the split
};

std::string describe(const SplitCase& c)
{
    return "batch " + std::to_string(c.batch) + " seq " + std::to_string(c.seq) + " offset " +
           std::to_string(c.offset) + " hidden " + std::to_string(c.hidden) + " heads " +
           std::to_string(c.heads) + " rotary " + std::to_string(c.rotary_dim) +
           (c.rotate_every_two ? " every-two" : "") + (c.rotate_half ? " rotate-half" : "");
}

// Expected query, key cache and value cache (whole cache blocks, slots not
// written keeping `fill`), and the size of each value's rotation terms.
struct SplitReference {
    std::vector<double> query, keys, values;
    std::vector<double> query_terms, key_terms;
};

template <typename T>
SplitReference split_reference(const SplitCase& c, const std::vector<T>& vals, double fill)
{
    const int k = c.hidden / c.heads;
    // The rotary part is rotary_dim rounded down to whole 16-byte groups.
    const int rotary = c.rotary_dim / group_values<T>() * group_values<T>();
    SplitReference r;
    r.query.assign(static_cast<size_t>(c.batch) * c.heads * c.seq * k, 0.0);
    r.query_terms.assign(r.query.size(), 0.0);
    r.keys.assign(static_cast<size_t>(c.batch) * c.heads * kSlots * k, fill);
    r.key_terms.assign(r.keys.size(), 0.0);
    r.values = r.keys;
    for (int b = 0; b < c.batch; ++b) {
        for (int s = 0; s < c.seq; ++s) {
            for (int part = 0; part < 3; ++part) {
                for (int h = 0; h < c.heads; ++h) {
                    const size_t src = (static_cast<size_t>(b) * c.seq + s) * 3 * c.hidden +
                                       part * c.hidden + h * k;
                    std::vector<double> head(k), terms(k, 0.0);
                    for (int d = 0; d < k; ++d) head[d] = as_double(vals[src + d]);
                    if (c.rotate_every_two && part < 2) {
                        for (int d = 0; d + 1 < k && d + 1 < rotary; d += 2) {
                            const double theta =
                                (s + c.offset) / std::pow(10000.0, static_cast<double>(d) / rotary);
                            const double x0 = head[d], x1 = head[d + 1];
                            head[d] = x0 * std::cos(theta) - x1 * std::sin(theta);
                            head[d + 1] = x1 * std::cos(theta) + x0 * std::sin(theta);
                            terms[d] = terms[d + 1] =
                                (std::fabs(x0) + std::fabs(x1)) * (1.0 + theta);
                        }
                    }
                    const size_t bh = static_cast<size_t>(b) * c.heads + h;
                    if (part == 0) {
                        for (int d = 0; d < k; ++d) {
                            r.query[(bh * c.seq + s) * k + d] = head[d];
                            r.query_terms[(bh * c.seq + s) * k + d] = terms[d];
                        }
                    } else if (c.offset + s < kSlots) {
                        auto& cache = part == 1 ? r.keys : r.values;
                        for (int d = 0; d < k; ++d) {
                            cache[(bh * kSlots + c.offset + s) * k + d] = head[d];
                            if (part == 1)
                                r.key_terms[(bh * kSlots + c.offset + s) * k + d] = terms[d];
                        }
                    }
                }
            }
        }
    }
    return r;
}

template <typename T>
void expect_split_values(const std::vector<T>& got, const std::vector<double>& ref,
                         const std::vector<double>& terms, const std::string& what)
{
    std::vector<double> allowed(ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        // Moved values are exact; rotated ones carry the float angle's error.
        allowed[i] = terms[i] == 0.0
                         ? 0.0
                         : allowed_error<T>(ref[i], 2, 0) + allowed_error<float>(terms[i], 0, 8);
    }
    expect_within(got, ref, allowed, what);
}

template <typename T>
void check_split(const SplitCase& c)
{
    const int k = c.hidden / c.heads;
    const float fill = 7.0f;
    const std::vector<T> vals =
        random_values<T>(static_cast<size_t>(c.batch) * c.seq * 3 * c.hidden, -2.0f, 2.0f, 51);
    const size_t cache_size = static_cast<size_t>(c.batch) * c.heads * kSlots * k;
    GuardedBuffer<T> query(std::vector<T>(static_cast<size_t>(c.batch) * c.heads * c.seq * k));
    GuardedBuffer<T> keys(std::vector<T>(cache_size, to_type<T>(fill)));
    GuardedBuffer<T> values(std::vector<T>(cache_size, to_type<T>(fill)));
    DeviceBuffer<T> input(vals);
    // The caller points both caches at the first new slot.
    const size_t slot = static_cast<size_t>(c.offset) * k;
    inference::launch_bias_add_transform_0213<T>(
        query.get(), keys.get() + slot, values.get() + slot, input.get(), nullptr, c.batch, c.seq,
        c.offset, c.offset + c.seq, c.hidden, c.heads, c.rotary_dim, c.rotate_half,
        c.rotate_every_two, nullptr, 3);
    const SplitReference r = split_reference(c, vals, fill);
    const std::string what = describe(c) + " " + type_name<T>();
    expect_split_values(query.download(), r.query, r.query_terms, what + " query");
    expect_split_values(keys.download(), r.keys, r.key_terms, what + " keys");
    expect_split_values(values.download(), r.values, std::vector<double>(cache_size, 0.0),
                        what + " values");
    query.expect_guard_intact(what);
    keys.expect_guard_intact(what);
    values.expect_guard_intact(what);
}

// Pure permutations; a second batch row's keys at an offset; rotation over
// all or part of a head (and none with rotary_dim 0); rows of more than 1024
// groups (heads split over three float or two half blocks); new tokens past
// the cache's last slot, which are dropped; rotate_half alone (no rotation)
// and beside rotate_every_two (the same rotation).
const SplitCase kSplitCases[] = {
    {2, 3, 0, 64, 4, 0, false},        {2, 1, 5, 128, 2, 0, false},
    {1, 4, 2, 128, 4, 32, true},       {2, 2, 9, 256, 4, 64, true},
    {1, 2, 0, 64, 2, 0, true},         {1, 2, 3, 8208, 18, 24, true},
    {2, 3, 126, 64, 2, 16, true},      {2, 3, 4, 128, 2, 64, false, true},
    {1, 4, 2, 128, 4, 32, true, true},
};

TEST(QkvSplit, MovesQueryToHeadsAndKeysAndValuesToCacheSlots)
{
    for (const SplitCase& c : kSplitCases) {
        check_split<float>(c);
        check_split<__half>(c);
    }
}

// Without heads there is no block shape (and no head size to divide by):
// neither the split nor the context transform launches.
template <typename T>
void expect_no_launch_without_heads(int heads)
{
    DeviceBuffer<T> buf(std::vector<T>(3 * 64, to_type<T>(1.0f)));
    const auto log = launches_of([&] {
        inference::launch_bias_add_transform_0213<T>(buf.get(), buf.get(), buf.get(), buf.get(),
                                                     nullptr, 1, 1, 0, 1, 64, heads, 0, false, true,
                                                     nullptr, 3);
        inference::launch_transform4d_0213<T>(buf.get(), buf.get(), 1, heads, 1, 64, nullptr, 1);
    });
    EXPECT_TRUE(log.empty()) << type_name<T>() << " heads " << heads;
}

TEST(QkvSplit, NoHeadsLaunchNothing)
{
    for (int heads : {0, -2}) {
        expect_no_launch_without_heads<float>(heads);
        expect_no_launch_without_heads<__half>(heads);
    }
}

template <typename T>
void expect_split_launch(int hidden, int heads, unsigned grid_z, dim3 block)
{
    const size_t count = static_cast<size_t>(2) * 3 * hidden;
    DeviceBuffer<T> vals(count), query(count), cache(count * kSlots);
    const auto log = launches_of([&] {
        inference::launch_bias_add_transform_0213<T>(query.get(), cache.get(), cache.get(),
                                                     vals.get(), nullptr, 2, 1, 0, 1, hidden, heads,
                                                     0, false, false, nullptr, 3);
    });
    ASSERT_EQ(log.size(), 1u);
    // The kernel is one of two overloads, named through a cast.
    EXPECT_NE(log[0].kernel.find("bias_add_transform_0213"), std::string::npos) << log[0].kernel;
    const std::string what = std::string(type_name<T>()) + " hidden " + std::to_string(hidden);
    EXPECT_EQ(log[0].grid.x, 2u) << what;
    EXPECT_EQ(log[0].grid.y, 1u) << what;
    EXPECT_EQ(log[0].grid.z, grid_z) << what;
    EXPECT_EQ(log[0].block.x, block.x) << what;
    EXPECT_EQ(log[0].block.y, block.y) << what;
}

// Batch 2, one token, three parts: one block per token and part (times the
// head split), one thread per group of a head.
TEST(QkvSplit, LaunchShapes)
{
    expect_split_launch<float>(4096, 32, 3, dim3(32, 32));
    expect_split_launch<__half>(4096, 32, 3, dim3(16, 32));
    expect_split_launch<float>(4160, 4, 6, dim3(260, 2));
    expect_split_launch<__half>(4160, 4, 3, dim3(130, 4));
    expect_split_launch<__half>(8320, 4, 6, dim3(260, 2));
}

struct ContextCase {
    int batch, heads, seq, hidden, trans_count;
};

// Heads-major [trans_count, batch, heads, seq, head] to rows
// [batch, seq, trans_count, hidden].
template <typename T>
std::vector<T> context_reference(const ContextCase& c, const std::vector<T>& in)
{
    const int k = c.hidden / c.heads;
    std::vector<T> out(in.size());
    for (int part = 0; part < c.trans_count; ++part)
        for (int b = 0; b < c.batch; ++b)
            for (int h = 0; h < c.heads; ++h)
                for (int s = 0; s < c.seq; ++s)
                    for (int d = 0; d < k; ++d) {
                        const size_t src =
                            (((static_cast<size_t>(part) * c.batch + b) * c.heads + h) * c.seq +
                             s) *
                                k +
                            d;
                        const size_t dst =
                            ((static_cast<size_t>(b) * c.seq + s) * c.trans_count + part) *
                                c.hidden +
                            h * k + d;
                        out[dst] = in[src];
                    }
    return out;
}

template <typename T>
void check_context(const ContextCase& c)
{
    const std::vector<T> in = random_values<T>(
        static_cast<size_t>(c.trans_count) * c.batch * c.seq * c.hidden, -3.0f, 3.0f, 61);
    DeviceBuffer<T> input(in);
    GuardedBuffer<T> out(std::vector<T>(in.size()));
    inference::launch_transform4d_0213<T>(out.get(), input.get(), c.batch, c.heads, c.seq, c.hidden,
                                          nullptr, c.trans_count);
    const std::string what = "context batch " + std::to_string(c.batch) + " seq " +
                             std::to_string(c.seq) + " hidden " + std::to_string(c.hidden) +
                             " parts " + std::to_string(c.trans_count);
    expect_bits_equal(out.download(), context_reference(c, in), what);
    out.expect_guard_intact(what);
}

// One token (odd), several, three parts, and a row of more than 1024 half
// groups.
const ContextCase kContextCases[] = {
    {2, 4, 1, 256, 1},   {1, 2, 3, 1024, 1}, {2, 2, 5, 64, 3},
    {1, 18, 2, 8208, 1}, {3, 8, 10, 512, 1},
};

TEST(ContextTransform, BringsHeadsBackToTokenRows)
{
    for (const ContextCase& c : kContextCases) {
        check_context<float>(c);
        check_context<__half>(c);
    }
}

TEST(ContextTransform, HalfUsesOneKernelForEveryHiddenSize)
{
    for (int hidden : {256, 1024, 8208}) {
        DeviceBuffer<__half> in(static_cast<size_t>(2) * 3 * hidden), out(in.size());
        const auto log = launches_of([&] {
            inference::launch_transform4d_0213<__half>(out.get(), in.get(), 2, 2, 3, hidden,
                                                       nullptr, 1);
        });
        ASSERT_EQ(log.size(), 1u);
        const int hidden_g = hidden / 8, ext = (hidden_g - 1) / 1024 + 1;
        expect_launch(log[0], "transform4d_0213<__half>", dim3(2, 1, 3 * ext),
                      dim3(hidden_g / 2, 2 / ext));
    }
}

// The attention refuses exactly the shapes for which a launcher would queue
// nothing: the one shape function decides for both.
struct ShapeCase {
    int hidden;
    int heads;
    bool float_split, float_transform, half_split, half_transform;
};

constexpr ShapeCase kShapeCases[] = {
    {4096, 32, true, true, true, true},
    {4160, 4, true, false, true, true},   // float heads of 260 groups: 2080 transform threads
    {1024, 2, true, true, true, true},    // float heads of 128 groups: 1024 transform threads
    {60, 2, false, false, false, false},  // heads that split no 16-byte group
    {8320, 4, false, false, true, true},  // half rows: two blocks of two heads; float: 3 blocks
    {8320, 5, false, false, false, false},
    {64, 0, false, false, false, false},
};

template <typename T>
size_t queued(const ShapeCase& c, bool split)
{
    const size_t count = static_cast<size_t>(3) * c.hidden;
    DeviceBuffer<T> vals(count), query(count), cache(count * kSlots);
    return launches_of([&] {
               if (split) {
                   inference::launch_bias_add_transform_0213<T>(
                       query.get(), cache.get(), cache.get(), vals.get(), nullptr, 1, 1, 0, 1,
                       c.hidden, c.heads, 0, false, false, nullptr, 3);
               } else {
                   inference::launch_transform4d_0213<T>(query.get(), vals.get(), 1, c.heads, 1,
                                                         c.hidden, nullptr, 1);
               }
           })
        .size();
}

TEST(HeadLaunchShape, LaunchersQueueExactlyTheShapesThatFit)
{
    for (const ShapeCase& c : kShapeCases) {
        const std::string what =
            "hidden " + std::to_string(c.hidden) + " heads " + std::to_string(c.heads);
        const auto f = inference::head_launch_shape<float>(c.hidden, c.heads);
        const auto h = inference::head_launch_shape<__half>(c.hidden, c.heads);
        EXPECT_EQ(f.split_fits, c.float_split) << what;
        EXPECT_EQ(f.transform_fits, c.float_transform) << what;
        EXPECT_EQ(h.split_fits, c.half_split) << what;
        EXPECT_EQ(h.transform_fits, c.half_transform) << what;
        EXPECT_EQ(queued<float>(c, true), c.float_split ? 1u : 0u) << what;
        EXPECT_EQ(queued<float>(c, false), c.float_transform ? 1u : 0u) << what;
        EXPECT_EQ(queued<__half>(c, true), c.half_split ? 1u : 0u) << what;
        EXPECT_EQ(queued<__half>(c, false), c.half_transform ? 1u : 0u) << what;
    }
}

}  // namespace
