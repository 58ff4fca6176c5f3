// Column sums and fused adds against float64 sums.
#include "general_kernels_hip.h"
#include "kernel_test_support.h"
#include "kernel_utils.h"

namespace {

using namespace kernel_test;

// Marks output that must keep its old value. Half precision holds 1234 exactly, so converting the
// marker to either element type loses nothing.
constexpr float kUntouched = 1234.0f;

struct ColumnCase {
    int rows, cols;
};

// cols 1 and 33 (one value in the last strip), rows below 32, no rows, and
// rows that wrap the 32 row lanes several times.
const ColumnCase kColumnCases[] = {{5, 1},  {0, 33},  {31, 33}, {100, 33},
                                   {1, 64}, {77, 96}, {33, 1}};

// Sums each column in float64 and compares it with the kernel's result. With no rows the reference
// stays 0 while the output starts at kUntouched, so that case passes only if the kernel overwrites
// every column with zero.
template <typename T>
void check_column_sum(const ColumnCase& c)
{
    const std::string what = "rows " + std::to_string(c.rows) + " cols " + std::to_string(c.cols);
    const std::vector<T> in =
        random_values<T>(static_cast<size_t>(c.rows) * c.cols, -2.0f, 2.0f, 31);
    // One value past the last column shows that nothing writes beyond cols.
    DeviceBuffer<T> inp(in), out(std::vector<T>(c.cols + 1, to_type<T>(kUntouched)));
    launch_fuse_transpose_bias_kernel<T>(inp.get(), out.get(), c.rows, c.cols, nullptr);

    std::vector<double> ref(c.cols + 1, 0.0), magnitude(c.cols + 1, 0.0);
    for (int r = 0; r < c.rows; ++r) {
        for (int j = 0; j < c.cols; ++j) {
            ref[j] += as_double(in[static_cast<size_t>(r) * c.cols + j]);
            // Summing absolute values keeps the error scale meaningful where a column cancels: 2
            // and -2 add to 0, but their magnitude is 4.
            magnitude[j] += std::fabs(as_double(in[static_cast<size_t>(r) * c.cols + j]));
        }
    }
    ref[c.cols] = kUntouched;
    const std::vector<T> got = out.download();
    // The allowance grows with the rows that fall to one of the 32 row lanes: 100 rows give 100 /
    // 32 + 6 = 9, and 5 rows give 6.
    expect_near_all(got, ref, magnitude, c.rows / 32 + 6, "column sum " + what);
    // The check above accepts small differences in rounding; the digest does not, so a sum whose
    // bits depend on the schedule order is caught here.
    record_same_in_every_build("column_sum " + what, got);
}

TEST(ColumnSum, SumsEveryColumnOverAllRows)
{
    for (const ColumnCase& c : kColumnCases) {
        check_column_sum<float>(c);
        check_column_sum<__half>(c);
    }
}

TEST(ColumnSum, OneBlockOfThirtyTwoByThirtyTwoPerStrip)
{
    // The blocks are cols / 32 rounded up, so 33 columns need a second strip. The two rows summed
    // here do not shrink the block below 32 by 32.
    for (const auto& [cols, blocks] :
         {std::pair{1, 1u}, std::pair{32, 1u}, std::pair{33, 2u}, std::pair{1024, 32u}}) {
        DeviceBuffer<float> inp(static_cast<size_t>(cols) * 2), out(cols);
        const auto log = launches_of([&] {
            launch_fuse_transpose_bias_kernel<float>(inp.get(), out.get(), 2, cols, nullptr);
        });
        ASSERT_EQ(log.size(), 1u);
        expect_launch(log[0], "column_sum_reduce<T>", dim3(blocks), dim3(32, 32));
    }
}

// A gradient of more than 2^31 - 1 values (a layer's B*S*I may reach 2^32 - 1):
// the rows past 2^31 / cols are addressed without wrapping. Only the first 64
// rows (an allocator may fill the start of a block) and the last row are
// written; the others keep the zeros of memory that no one touched, so the
// buffer costs address space only.
TEST(ColumnSum, RowsPastTwoToTheThirtyOneValues)
{
    const int cols = 256;
    // 2^23 + 1 rows of 256 make 2^31 + 256 values, so the last row starts at index 2^31, one past
    // the largest int.
    const int rows = (1 << 23) + 1;
    const int head_rows = 64;
    std::vector<__half> first(static_cast<size_t>(head_rows) * cols, __float2half(0.0f)),
        last(cols);
    for (int j = 0; j < cols; ++j) {
        first[j] = __float2half(static_cast<float>(j));
        last[j] = __float2half(static_cast<float>(1000 + j));
    }
    // The expected sums rely on unwritten rows reading as zero, so poisoning is off while the
    // buffers are allocated. The earlier setting is put back before the first ASSERT, which could
    // otherwise leave the test with it still off.
    const bool poison = hostgpu::testing::poison_device_memory();
    hostgpu::testing::set_poison_device_memory(false);
    DeviceBuffer<__half> inp(static_cast<size_t>(rows) * cols), out(cols);
    hostgpu::testing::set_poison_device_memory(poison);
    ASSERT_EQ(
        hipMemcpy(inp.get(), first.data(), first.size() * sizeof(__half), hipMemcpyHostToDevice),
        hipSuccess);
    // The cast comes before the multiplication because (rows - 1) * cols is 2^31 and would
    // overflow an int.
    ASSERT_EQ(hipMemcpy(inp.get() + static_cast<size_t>(rows - 1) * cols, last.data(),
                        cols * sizeof(__half), hipMemcpyHostToDevice),
              hipSuccess);
    launch_fuse_transpose_bias_kernel<__half>(inp.get(), out.get(), rows, cols, nullptr);
    const std::vector<__half> got = out.download();
    // Row 0 adds j and the last row 1000 + j. The largest sum, 1510 in column 255, is an integer
    // that half precision holds exactly, so equality is the right check; missing the last row
    // would leave just j.
    for (int j = 0; j < cols; ++j) {
        EXPECT_EQ(__half2float(got[j]), static_cast<float>(1000 + 2 * j)) << "column " << j;
    }
}

struct AddCase {
    int batch, seq, hidden;
    size_t size() const { return static_cast<size_t>(batch) * seq * hidden; }
    std::string describe() const
    {
        return "batch " + std::to_string(batch) + " seq " + std::to_string(seq) + " hidden " +
               std::to_string(hidden);
    }
};

// The last case sits on the limit of the three- and four-input adds: 4096 / 4 = 1024 is not above
// 1024, so they run for it too.
const AddCase kAddCases[] = {{1, 1, 4}, {2, 3, 8}, {2, 5, 1024}, {8, 64, 1024}, {3, 7, 4096}};

template <typename T>
void check_fused_adds(const AddCase& c)
{
    const size_t n = c.size();
    std::vector<std::vector<T>> inputs;
    // A different seed for each input, so that adding one tensor twice in place of another changes
    // the sum.
    for (uint32_t k = 0; k < 4; ++k) inputs.push_back(random_values<T>(n, -4.0f, 4.0f, 40 + k));
    DeviceBuffer<T> a(inputs[0]), b(inputs[1]), d(inputs[2]), e(inputs[3]), out(n);
    hipStream_t stream = nullptr;

    // All counts share one output buffer, which is downloaded and compared before the next launch
    // overwrites it. The inputs are only uploaded once, so a launch that altered one would spoil
    // the later sums.
    for (int count = 2; count <= 4; ++count) {
        if (count == 2)
            launch_fused_add2<T>(out.get(), a.get(), b.get(), c.batch, c.seq, c.hidden, stream);
        if (count == 3) {
            if (c.hidden / 4 > 1024) continue;
            launch_fused_add3<T>(out.get(), a.get(), b.get(), d.get(), c.batch, c.seq, c.hidden,
                                 stream);
        }
        if (count == 4) {
            if (c.hidden / 4 > 1024) continue;
            launch_fused_add4<T>(out.get(), a.get(), b.get(), d.get(), e.get(), c.batch, c.seq,
                                 c.hidden, stream);
        }
        std::vector<double> ref(n, 0.0), magnitude(n, 0.0);
        for (size_t i = 0; i < n; ++i) {
            for (int k = 0; k < count; ++k) {
                ref[i] += as_double(inputs[k][i]);
                magnitude[i] += std::fabs(as_double(inputs[k][i]));
            }
        }
        // Adding count values takes count - 1 additions, and the allowance follows that: 1, 2 or
        // 3.
        expect_near_all(out.download(), ref, magnitude, count - 1,
                        "fused add of " + std::to_string(count) + ", " + c.describe());
    }
}

TEST(FusedAdd, SumsTwoThreeOrFourTensors)
{
    for (const AddCase& c : kAddCases) {
        check_fused_adds<float>(c);
        check_fused_adds<__half>(c);
    }
}

TEST(FusedAdd, LaunchShapes)
{
    const AddCase c{8, 64, 1024};
    DeviceBuffer<float> a(c.size()), out(c.size());
    hipStream_t stream = nullptr;
    const auto log = launches_of([&] {
        launch_fused_add2<float>(out.get(), a.get(), a.get(), c.batch, c.seq, c.hidden, stream);
        launch_fused_add3<float>(out.get(), a.get(), a.get(), a.get(), c.batch, c.seq, c.hidden,
                                 stream);
        launch_fused_add4<float>(out.get(), a.get(), a.get(), a.get(), a.get(), c.batch, c.seq,
                                 c.hidden, stream);
    });
    ASSERT_EQ(log.size(), 3u);
    // 131072 groups: one per thread of 256 blocks of 512.
    expect_launch(log[0], "fused_add2_kernel<T>", dim3(256), dim3(512));
    // The adds of three and four tensors get a block for each of the 8 * 64 = 512 rows and a
    // thread for each of the 1024 / 4 = 256 groups in a row.
    expect_launch(log[1], "fused_add3_kernel<T>", dim3(512), dim3(256));
    expect_launch(log[2], "fused_add4_kernel<T>", dim3(512), dim3(256));
}

// A batch of 0 leaves no groups, yet one block is still launched, so its threads must find nothing
// to do and leave the output alone.
TEST(FusedAdd, EmptyInputRunsOneIdleBlock)
{
    const std::vector<float> before(4, kUntouched);
    DeviceBuffer<float> a(4), out(before);
    hipStream_t stream = nullptr;
    const auto log = launches_of(
        [&] { launch_fused_add2<float>(out.get(), a.get(), a.get(), 0, 1, 4, stream); });
    ASSERT_EQ(log.size(), 1u);
    expect_launch(log[0], "fused_add2_kernel<T>", dim3(1), dim3(512));
    EXPECT_EQ(out.download(), before);
}

// The block count is units / 512 rounded up and held between 1 and 262144: 513 units need 2
// blocks, while zero and negative counts still give 1. Past the cap the count stays put, so 3 *
// 262144 * 512 units leave three for each thread. That product, 402653184, still fits an int.
TEST(GridStrideBlocks, OneUnitPerThreadUpToTheCap)
{
    const std::pair<int, int> cases[] = {{0, 1},
                                         {1, 1},
                                         {512, 1},
                                         {513, 2},
                                         {131072, 256},
                                         {262144 * 512, 262144},
                                         {3 * 262144 * 512, 262144},
                                         {-5, 1}};
    for (const auto& [units, blocks] : cases) EXPECT_EQ(grid_stride_blocks(units), blocks) << units;
}

}  // namespace
