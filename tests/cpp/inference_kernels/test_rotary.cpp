// Rotary position embedding against a float64 rotation of adjacent pairs by
// position / 10000^(2i / rotary_dim).
#include "inference_kernels.h"
#include "inference_test_support.h"

#include <cmath>

namespace {

using namespace inference_test;

// Rotates query and key buffers in place on the device and checks them against a rotation computed
// in double on the host. A case supplies the shape, the first position and the flags; the host
// keeps the unrotated values, from which the reference and a per-element error scale are derived.
// Fixed-value tests settle the direction of the turn, the agreement of the two flags and the
// inputs that must stay unchanged, and a last test checks the launch grid.
struct RotaryCase {
    unsigned head_size, rotary_dim, seq_len, offset, heads, batch;
    bool rotate_half, rotate_every_two;
};

std::string describe(const RotaryCase& c)
{
    return "head " + std::to_string(c.head_size) + " rotary " + std::to_string(c.rotary_dim) +
           " seq " + std::to_string(c.seq_len) + " offset " + std::to_string(c.offset) + " heads " +
           std::to_string(c.heads) + " batch " + std::to_string(c.batch);
}

// Rows of token-major [batch, seq, heads, head_size]; pairs (2i, 2i + 1) that
// lie in both the rotary part and the row are rotated.
template <typename T>
void rotate_reference(const RotaryCase& c, const std::vector<T>& in, std::vector<double>& out,
                      std::vector<double>& magnitude)
{
    // Starting from a copy leaves elements outside the rotated pairs at their input value, with a
    // magnitude of 0.
    out = as_doubles(in);
    magnitude.assign(in.size(), 0.0);
    const unsigned rows = c.batch * c.seq_len * c.heads;
    const unsigned limit = std::min(c.rotary_dim, c.head_size);
    for (unsigned row = 0; row < rows; ++row) {
        // Dividing by heads gives the token counted across batches, and the remainder restarts
        // positions for each batch entry. With 2 heads, 3 tokens and offset 0, row 8 is token 4,
        // which is position 1 of the second entry.
        const double p = (row / c.heads) % c.seq_len + c.offset;
        // A pair needs both its elements below the limit: a width of 5 rotates (0, 1) and (2, 3)
        // and leaves element 4 alone.
        for (unsigned i = 0; 2 * i + 1 < limit; ++i) {
            // The exponent divides by the full rotary_dim even when the row is narrower. With a
            // head of 8 and a width of 16, four pairs turn, and the last uses 6/16, not 6/8.
            const double theta = p / std::pow(10000.0, 2.0 * i / c.rotary_dim);
            const size_t e = static_cast<size_t>(row) * c.head_size + 2 * i;
            const double x = as_double(in[e]), y = as_double(in[e + 1]);
            out[e] = x * std::cos(theta) - y * std::sin(theta);
            out[e + 1] = y * std::cos(theta) + x * std::sin(theta);
            // The float angle is off by a few units of its last place.
            magnitude[e] = magnitude[e + 1] = (std::fabs(x) + std::fabs(y)) * (1.0 + theta);
        }
    }
}

// The launch overwrites both buffers, so the references are built from the host vectors q and k,
// which keep the original values.
template <typename T>
void check_rotary(const RotaryCase& c)
{
    const size_t count = static_cast<size_t>(c.batch) * c.seq_len * c.heads * c.head_size;
    const std::vector<T> q = random_values<T>(count, -2.0f, 2.0f, 21);
    const std::vector<T> k = random_values<T>(count, -2.0f, 2.0f, 22);
    GuardedBuffer<T> q_buf(q), k_buf(k);
    inference::launch_apply_rotary_pos_emb<T>(q_buf.get(), k_buf.get(), c.head_size, c.seq_len,
                                              c.rotary_dim, c.offset, c.heads, c.batch,
                                              c.rotate_half, c.rotate_every_two, nullptr);
    std::vector<double> ref, magnitude;
    // Comparing the pointer with &q picks the device buffer that belongs to the host vector, so
    // query and key go through the same check.
    for (const auto* pair : {&q, &k}) {
        const GuardedBuffer<T>& buf = pair == &q ? q_buf : k_buf;
        rotate_reference(c, *pair, ref, magnitude);
        std::vector<double> allowed(count);
        for (size_t i = 0; i < count; ++i)
            allowed[i] = allowed_error<T>(std::fabs(ref[i]), 2, 0) +
                         allowed_error<float>(magnitude[i], 0, 8);
        expect_within(buf.download(), ref, allowed, describe(c) + (pair == &q ? " query" : " key"));
        buf.expect_guard_intact(describe(c));
    }
}

// Whole heads, part of a head, rotary widths that are not a multiple of the
// 32-thread tile, first positions at an offset, more rows than one block,
// and two widths past the safe range (odd, wider than the row).
const RotaryCase kRotaryCases[] = {
    {64, 64, 3, 0, 2, 2, false, true},    {64, 32, 5, 7, 3, 1, true, false},
    {128, 100, 2, 40, 1, 3, false, true}, {32, 2, 4, 1, 2, 1, true, true},
    {16, 16, 40, 3, 1, 1, false, true},   {8, 5, 2, 2, 2, 1, false, true},
    {8, 16, 3, 1, 1, 2, true, false},
};

TEST(RotaryEmbedding, RotatesPairsByPositionOverTheRotaryPart)
{
    for (const RotaryCase& c : kRotaryCases) {
        check_rotary<float>(c);
        check_rotary<__half>(c);
    }
}

// With i = 0 the divisor is 10000^0 = 1, so position 1 gives an angle of exactly 1. The unit
// vectors (1, 0) and (0, 1) expose the columns of the rotation matrix, so a turn in the wrong
// direction flips the signs of the sines.
TEST(RotaryEmbedding, FirstPairAtPositionOneTurnsByOneRadian)
{
    std::vector<float> q = {1.0f, 0.0f}, k = {0.0f, 1.0f};
    DeviceBuffer<float> q_buf(q), k_buf(k);
    inference::launch_apply_rotary_pos_emb<float>(q_buf.get(), k_buf.get(), 2, 1, 2, 1, 1, 1, false,
                                                  true, nullptr);
    expect_near_all(q_buf.download(), {std::cos(1.0), std::sin(1.0)}, "query");
    expect_near_all(k_buf.download(), {-std::sin(1.0), std::cos(1.0)}, "key");
}

TEST(RotaryEmbedding, RotateHalfGivesTheSameBitsAsRotateEveryTwo)
{
    // The flags in this case are not read; each call passes its own. A width of 48 in a head of 64
    // also compares the part that is not rotated.
    const RotaryCase c{64, 48, 3, 5, 2, 2, true, false};
    const size_t count = static_cast<size_t>(c.batch) * c.seq_len * c.heads * c.head_size;
    const std::vector<__half> q = random_values<__half>(count, -2.0f, 2.0f, 31);
    DeviceBuffer<__half> a(q), b(q), ka(q), kb(q);
    inference::launch_apply_rotary_pos_emb<__half>(a.get(), ka.get(), c.head_size, c.seq_len,
                                                   c.rotary_dim, c.offset, c.heads, c.batch, true,
                                                   false, nullptr);
    inference::launch_apply_rotary_pos_emb<__half>(b.get(), kb.get(), c.head_size, c.seq_len,
                                                   c.rotary_dim, c.offset, c.heads, c.batch, false,
                                                   true, nullptr);
    expect_bits_equal(a.download(), b.download(), "query");
    expect_bits_equal(ka.download(), kb.download(), "key");
}

// At angle 0 the cosine is 1 and the sine 0, so nonzero values come back bit for bit. The second
// call starts at position 3, where a rotation would change the rows, so it shows that clearing
// both flags prevents the launch.
TEST(RotaryEmbedding, PositionZeroAndNoFlagLeaveRowsUnchanged)
{
    const std::vector<float> q = random_values<float>(64, -1.0f, 1.0f, 41);
    DeviceBuffer<float> first(q), first_k(q), none(q), none_k(q);
    // One token at position 0: every angle is 0.
    inference::launch_apply_rotary_pos_emb<float>(first.get(), first_k.get(), 32, 1, 32, 0, 2, 1,
                                                  false, true, nullptr);
    expect_bits_equal(first.download(), q, "position 0");
    const auto log = launches_of([&] {
        inference::launch_apply_rotary_pos_emb<float>(none.get(), none_k.get(), 32, 1, 32, 3, 2, 1,
                                                      false, false, nullptr);
    });
    EXPECT_TRUE(log.empty());
    expect_bits_equal(none.download(), q, "no flag");
}

TEST(RotaryEmbedding, LaunchesATileOfThirtyTwoThreadsPerRow)
{
    struct Shape {
        unsigned heads, seq, batch, blocks;
    };
    // Rows are heads * seq * batch, and 1024 / 32 = 32 rows fit in a block. So 2 * 16 = 32 rows
    // take one block, 3 * 11 = 33 take two and 32 * 4 * 2 = 256 take eight. Zero heads still
    // launch one block.
    const Shape shapes[] = {
        {1, 1, 1, 1}, {2, 16, 1, 1}, {3, 11, 1, 2}, {32, 4, 2, 8}, {0, 4, 1, 1}};
    // Sized for the largest shape, 256 rows of 8 values; the smaller shapes use the start of the
    // same buffers.
    std::vector<float> q(32 * 4 * 2 * 8), k(q.size());
    DeviceBuffer<float> q_buf(q), k_buf(k);
    for (const Shape& s : shapes) {
        for (bool every_two : {true, false}) {
            const auto log = launches_of([&] {
                // A head here has 8 values, yet the expected block still gives each row 32
                // threads.
                inference::launch_apply_rotary_pos_emb<float>(q_buf.get(), k_buf.get(), 8, s.seq, 8,
                                                              0, s.heads, s.batch, !every_two,
                                                              every_two, nullptr);
            });
            ASSERT_EQ(log.size(), 1u);
            expect_launch(log[0],
                          every_two ? "apply_rotary_pos_emb<T>" : "apply_rotary_pos_emb1<T>",
                          dim3(s.blocks), dim3(1024));
        }
    }
}

}  // namespace
