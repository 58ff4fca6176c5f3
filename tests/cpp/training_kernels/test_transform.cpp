// The 0213 transforms as index permutations between token-major rows
// [batch, seq, trans_count, heads, head_dim] and heads-major tensors
// [trans_count, batch, heads, seq, head_dim], and the tiled transpose.
#include "custom_hip_layers.h"
#include "kernel_test_support.h"

namespace {

using namespace kernel_test;

struct Layout {
    int batch, seq, hidden, heads, trans_count;

    size_t size() const { return static_cast<size_t>(batch) * seq * hidden * trans_count; }
    int head_dim() const { return hidden / heads; }
    size_t token_major(int b, int s, int c, int h, int d) const
    {
        return ((static_cast<size_t>(b) * seq + s) * trans_count + c) * hidden + h * head_dim() + d;
    }
    size_t heads_major(int b, int s, int c, int h, int d) const
    {
        return (((static_cast<size_t>(c) * batch + b) * heads + h) * seq + s) * head_dim() + d;
    }
    std::string describe() const
    {
        return "batch " + std::to_string(batch) + " seq " + std::to_string(seq) + " hidden " +
               std::to_string(hidden) + " heads " + std::to_string(heads) + " trans_count " +
               std::to_string(trans_count);
    }
    // Calls f(token-major index, heads-major index, copy, head, position in head) for every element.
    template <typename F>
    void for_each(F f) const
    {
        for (int c = 0; c < trans_count; ++c)
            for (int b = 0; b < batch; ++b)
                for (int s = 0; s < seq; ++s)
                    for (int h = 0; h < heads; ++h)
                        for (int d = 0; d < head_dim(); ++d)
                            f(token_major(b, s, c, h, d), heads_major(b, s, c, h, d), c, h, d);
    }
};

// Layouts that take every kernel: float and __half below, inside and above
// the __half two-row range (hidden 128 to 1031), the head split of rows of
// more than 1024 groups (float 4104, __half 8208), and sequence lengths that
// are not multiples of 8.
const Layout kLayouts[] = {
    {2, 3, 64, 4, 1},   {2, 4, 128, 4, 3},  {1, 6, 1024, 16, 3}, {2, 10, 256, 8, 1},
    {1, 2, 1032, 3, 3}, {1, 2, 4104, 6, 1}, {1, 2, 8208, 6, 1},  {1, 2, 8208, 6, 3},
};

// Layouts the kernels are built for: whole 16-byte groups per head, an even
// sequence length and head count for the __half two-row kernels (hidden 128 to
// 1031).
template <typename T>
bool supported(const Layout& l)
{
    const int group = 16 / sizeof(T);
    const bool two_row = std::is_same<T, __half>::value && l.hidden >= 128 && l.hidden <= 1031;
    return l.hidden % (group * l.heads) == 0 && (!two_row || (l.seq % 2 == 0 && l.heads % 2 == 0));
}

// The float heads-to-tokens kernel has no head split: its blocks of 8
// positions of one head hold at most 1024 threads.
template <typename T>
bool heads_to_tokens_fits(const Layout& l)
{
    return !std::is_same<T, float>::value || l.hidden / 4 / l.heads * 8 <= 1024;
}

template <typename T>
void check_layout(const Layout& l)
{
    if (!supported<T>(l)) return;
    const std::string what = l.describe();
    const std::vector<T> tokens = random_values<T>(l.size(), -4.0f, 4.0f, 21);
    const std::vector<T> bias =
        random_values<T>(static_cast<size_t>(l.trans_count) * l.hidden, -4.0f, 4.0f, 22);
    DeviceBuffer<T> token_buffer(tokens), bias_buffer(bias), heads_buffer(l.size()), back(l.size());

    // Heads-major with the bias added (one rounding of the sum).
    launch_bias_add_transform_0213<T>(heads_buffer.get(), token_buffer.get(), bias_buffer.get(),
                                      l.batch, l.seq, l.hidden, l.heads, nullptr, l.trans_count);
    std::vector<T> with_bias(l.size());
    l.for_each([&](size_t tok, size_t hm, int c, int h, int d) {
        with_bias[hm] = round_to<T>(as_double(tokens[tok]) +
                                    as_double(bias[c * l.hidden + h * l.head_dim() + d]));
    });
    expect_bits_equal(heads_buffer.download(), with_bias, "bias_add_transform_0213 " + what);

    if (heads_to_tokens_fits<T>(l)) {
        // And back to token-major rows: a pure permutation.
        launch_transform4d_0213<T>(back.get(), heads_buffer.get(), l.batch, l.heads, l.seq,
                                   l.hidden, nullptr, l.trans_count);
        std::vector<T> expected_back(l.size());
        l.for_each(
            [&](size_t tok, size_t hm, int, int, int) { expected_back[tok] = with_bias[hm]; });
        expect_bits_equal(back.download(), expected_back, "transform4d_0213 " + what);
    }

    if (l.trans_count == 1) {
        launch_transform_0213<T>(heads_buffer.get(), token_buffer.get(), l.batch, l.seq, l.hidden,
                                 l.heads, nullptr);
        std::vector<T> heads_major(l.size());
        l.for_each([&](size_t tok, size_t hm, int, int, int) { heads_major[hm] = tokens[tok]; });
        expect_bits_equal(heads_buffer.download(), heads_major, "transform_0213 " + what);
        if (heads_to_tokens_fits<T>(l)) {
            // Token rows to heads and back give the input again.
            launch_transform4d_0213<T>(back.get(), heads_buffer.get(), l.batch, l.heads, l.seq,
                                       l.hidden, nullptr, 1);
            expect_bits_equal(back.download(), tokens,
                              "transform_0213 then transform4d_0213 " + what);
        }
    }
}

TEST(Transform0213, PermutesBetweenTokenAndHeadLayouts)
{
    for (const Layout& l : kLayouts) {
        check_layout<float>(l);
        check_layout<__half>(l);
    }
}

// A sequence of no positions (or a negative length) moves nothing back to
// token rows and queues nothing: the float kernel wraps positions modulo the
// length, which would divide by zero or index before the buffers.
template <typename T>
void check_empty_sequence_to_tokens(int seq)
{
    const std::vector<T> sentinel(64, to_type<T>(7.0f));
    DeviceBuffer<T> out(sentinel), in(sentinel);
    const auto log = launches_of(
        [&] { launch_transform4d_0213<T>(out.get(), in.get(), 2, 2, seq, 64, nullptr, 1); });
    EXPECT_TRUE(log.empty()) << "seq " << seq;
    expect_bits_equal(out.download(), sentinel, "transform4d_0213 seq " + std::to_string(seq));
}

TEST(Transform0213, EmptySequenceMovesNothingBackToTokenRows)
{
    for (int seq : {0, -1}) {
        check_empty_sequence_to_tokens<float>(seq);
        check_empty_sequence_to_tokens<__half>(seq);
    }
}

TEST(Transform0213, CopiesStartAtMultiplesOfTheTensorSize)
{
    // With trans_count 3 the copies follow one another, batch * seq * hidden
    // elements apart: a bias that marks the copy shows where each one lands.
    const Layout l{2, 4, 64, 4, 3};
    const std::vector<float> zeros(l.size(), 0.0f);
    std::vector<float> bias(3 * l.hidden);
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<float>(i / l.hidden + 1);
    DeviceBuffer<float> in(zeros), b(bias), out(l.size());
    launch_bias_add_transform_0213<float>(out.get(), in.get(), b.get(), l.batch, l.seq, l.hidden,
                                          l.heads, nullptr, 3);
    const std::vector<float> got = out.download();
    const size_t tensor = static_cast<size_t>(l.batch) * l.seq * l.hidden;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<float>(i / tensor + 1)) << i;
}

struct ShapeCase {
    enum Op { to_heads, bias_to_heads, to_tokens } op;
    bool half;
    Layout layout;
    const char* kernel;
    dim3 grid, block;
};

template <typename T>
void queue(const ShapeCase& c, T* out, const T* in, const T* bias)
{
    const Layout& l = c.layout;
    switch (c.op) {
        case ShapeCase::to_heads:
            launch_transform_0213<T>(out, in, l.batch, l.seq, l.hidden, l.heads, nullptr);
            break;
        case ShapeCase::bias_to_heads:
            launch_bias_add_transform_0213<T>(out, in, bias, l.batch, l.seq, l.hidden, l.heads,
                                              nullptr, l.trans_count);
            break;
        case ShapeCase::to_tokens:
            launch_transform4d_0213<T>(out, in, l.batch, l.heads, l.seq, l.hidden, nullptr,
                                       l.trans_count);
            break;
    }
}

template <typename T>
std::vector<hostgpu::testing::LaunchRecord> launches_for(const ShapeCase& c)
{
    const size_t n = c.layout.size();
    DeviceBuffer<T> in(n), out(n),
        bias(static_cast<size_t>(c.layout.trans_count) * c.layout.hidden);
    return launches_of([&] { queue<T>(c, out.get(), in.get(), bias.get()); });
}

TEST(Transform0213, LaunchShapes)
{
    const ShapeCase cases[] = {
        {ShapeCase::to_heads,
         false,
         {2, 3, 4096, 16, 1},
         "transform_0213<T>",
         dim3(2, 3),
         dim3(64, 16)},
        {ShapeCase::to_heads,
         false,
         {2, 3, 4104, 6, 1},
         "transform_0213<T>",
         dim3(2, 6),
         dim3(171, 3)},
        {ShapeCase::bias_to_heads,
         false,
         {2, 4, 256, 4, 3},
         "bias_add_transform_0213<T>",
         dim3(2, 4, 3),
         dim3(16, 4)},
        {ShapeCase::bias_to_heads,
         true,
         {2, 4, 128, 4, 3},
         "bias_add_transform_0213_v2",
         dim3(2, 2),
         dim3(4, 4, 3)},
        {ShapeCase::bias_to_heads,
         true,
         {2, 4, 1031, 8, 3},
         "bias_add_transform_0213_v2",
         dim3(2, 2),
         dim3(16, 8, 3)},
        {ShapeCase::bias_to_heads,
         true,
         {2, 4, 127, 1, 3},
         "bias_add_transform_0213<T>",
         dim3(2, 4, 3),
         dim3(15, 1)},
        {ShapeCase::bias_to_heads,
         true,
         {1, 2, 8200, 5, 3},
         "bias_add_transform_0213<T>",
         dim3(1, 2, 6),
         dim3(205, 2)},
        {ShapeCase::to_tokens,
         false,
         {2, 10, 64, 4, 3},
         "transform4d_0213<float>",
         dim3(2, 8, 3),
         dim3(4, 8)},
        {ShapeCase::to_tokens,
         true,
         {2, 4, 1032, 3, 3},
         "transform4d_0213<__half>",
         dim3(2, 3, 4),
         dim3(43, 3)},
        {ShapeCase::to_tokens,
         true,
         {2, 4, 256, 8, 1},
         "transform4d_0213_v2",
         dim3(2, 2),
         dim3(4, 8, 1)},
        {ShapeCase::to_tokens,
         true,
         {1, 2, 8192, 16, 1},
         "transform4d_0213<__half>",
         dim3(1, 1, 2),
         dim3(64, 16)},
    };
    for (const ShapeCase& c : cases) {
        const auto log = c.half ? launches_for<__half>(c) : launches_for<float>(c);
        ASSERT_EQ(log.size(), 1u) << c.layout.describe();
        expect_launch(log[0], c.kernel, c.grid, c.block);
    }
}

template <typename T>
void check_transpose(int rows, int cols)
{
    const std::vector<T> in = random_values<T>(static_cast<size_t>(rows) * cols, -1.0f, 1.0f, 23);
    DeviceBuffer<T> inp(in), out(in.size());
    const auto log = launches_of([&] { Transpose<T>(inp.get(), out.get(), rows, cols, nullptr); });
    ASSERT_EQ(log.size(), 1u);
    expect_launch(log[0], "Transpose_Kernel<T>", dim3(rows * cols / 256), dim3(256));
    std::vector<T> expected(in.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            expected[static_cast<size_t>(c) * rows + r] = in[static_cast<size_t>(r) * cols + c];
    expect_bits_equal(out.download(), expected,
                      "transpose " + std::to_string(rows) + " x " + std::to_string(cols));
}

TEST(Transpose, SixteenByOneTileBlocks)
{
    for (const auto& [rows, cols] : {std::pair{16, 32}, std::pair{48, 16}, std::pair{32, 64}}) {
        check_transpose<float>(rows, cols);
        check_transpose<__half>(rows, cols);
    }
}

}  // namespace
