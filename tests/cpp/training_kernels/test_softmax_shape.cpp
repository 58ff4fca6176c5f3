// The attention softmax's launch shape, which the launcher queues and the
// layer entries check calls against: rows per block, block size and steps per
// thread for every supported sequence length, from the launch table; and the
// launcher's grid across the switch to 256-thread blocks.
#include "attn_softmax_shape.h"
#include "custom_hip_layers.h"
#include "hostgpu_testing.h"
#include "kernel_test_support.h"

#include <vector>

namespace {

using namespace kernel_test;

// The launch table: up to 256 scores a row, 128-thread blocks that share out
// whole rows (64 rows of a single group); above, 256 threads, as many whole
// rows as fit, and from 8192 scores on 256 more threads per 8192 scores with
// 8 steps each.
AttnSoftmaxShape table_shape(int seq)
{
    const int groups = seq / 4;
    const int threads = seq <= 256 ? 128 : (seq <= 1024 ? 256 : 256 * ((seq + 8191) / 8192));
    const int row_threads = seq <= 256 ? 128 : 256;
    int rows = 1;
    while (2 * rows * groups <= row_threads) rows *= 2;
    if (groups == 1) rows = 64;
    const int iterations = seq >= 8192 ? 8 : (groups + threads - 1) / threads;
    return {threads, rows, iterations};
}

TEST(SoftmaxShape, FollowsTheLaunchTableForEverySupportedLength)
{
    for (int seq = 4; seq < 32768; seq += 4) {
        const AttnSoftmaxShape shape = attn_softmax_shape(seq);
        const AttnSoftmaxShape table = table_shape(seq);
        ASSERT_EQ(shape.block_rows, table.block_rows) << "seq " << seq;
        ASSERT_EQ(shape.threads, table.threads) << "seq " << seq;
        ASSERT_EQ(shape.iterations, table.iterations) << "seq " << seq;
    }
}

// One row per head: every length here leaves heads * seq a multiple of the
// rows per block, so the grid covers each row exactly once.
TEST(SoftmaxShape, LauncherServesEveryRowAcrossTheBlockSwitch)
{
    const int heads = 1;
    DeviceBuffer<float> mask(std::vector<float>(528, 0.0f));
    for (int seq = 244; seq <= 524; seq += 4) {
        DeviceBuffer<float> vals(std::vector<float>(size_t(seq) * seq * heads, 0.0f));
        const auto log = launches_of(
            [&] { launch_attn_softmax<float>(vals.get(), mask.get(), 1, heads, seq, nullptr); });
        ASSERT_EQ(log.size(), 1u) << "seq " << seq;
        const AttnSoftmaxShape table = table_shape(seq);
        EXPECT_EQ(log[0].grid.x * unsigned(table.block_rows), unsigned(heads * seq))
            << "seq " << seq;
        EXPECT_EQ(log[0].block.x, unsigned(table.threads)) << "seq " << seq;
        // Equal scores: every served row becomes 1 / seq throughout.
        const std::vector<float> probs = vals.download();
        for (size_t i = 0; i < probs.size(); ++i) {
            ASSERT_NEAR(probs[i], 1.0f / seq, 1e-6f) << "seq " << seq << " at " << i;
        }
    }
}

}  // namespace
