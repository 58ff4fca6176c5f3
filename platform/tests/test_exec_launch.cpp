// Launch configuration checks, built-ins, argument copies and atomics.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <hostgpu_testing.h>

namespace {

// Launches small kernels and checks what the launch itself promises: which shapes are refused and
// with which error, what indices and arguments each thread sees, that atomics hold across blocks,
// and what the launch log records. Results come back through device buffers that the host
// downloads and compares with values it computes itself. The pending error is state shared by
// successive calls, so tests that provoke one read it back with hipGetLastError, which also clears
// it. The log is likewise shared, and is read after recording has stopped.
template <typename T, int N>
__global__ void template_kernel(T* out)
{
    out[threadIdx.x] = static_cast<T>(N);
}

}  // namespace

struct RefusalCase {
    const char* what;
    dim3 grid;
    dim3 block;
    size_t dynamic_shared;
    hipError_t expected;
};

class LaunchChecks : public ::testing::TestWithParam<RefusalCase> {};

// The order of the calls matters: the pending error must be clear at the start, peeking must leave
// it in place, the first get returns and clears it, and the second get must then find success.
TEST_P(LaunchChecks, ResultAndPendingError)
{
    const RefusalCase c = GetParam();
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    hostgpu::testing::start_launch_log();
    launch_noop(c.grid, c.block, c.dynamic_shared, nullptr);
    hostgpu::testing::stop_launch_log();
    EXPECT_EQ(hipPeekAtLastError(), c.expected);
    EXPECT_EQ(hipGetLastError(), c.expected);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    // A refused launch runs nothing.
    EXPECT_EQ(hostgpu::testing::launch_log().size(), c.expected == hipSuccess ? 1u : 0u);
}

// Accepted shapes sit at the limits and refused ones just beyond. A zero extent or too large a
// grid gives hipErrorInvalidConfiguration, while too many threads or too much group memory gives
// hipErrorInvalidValue. Several products overflow 32 bits: 65536 * 65536 wraps to 0, 1024 *
// 4194305 wraps to an acceptable 1024, and 0x400000 * 1024 is exactly 2^32, so the checks need
// wider arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Configurations, LaunchChecks,
    ::testing::Values(
        RefusalCase{"smallest", dim3(1), dim3(1), 0, hipSuccess},
        RefusalCase{"largest block", dim3(2), dim3(1024), 65536, hipSuccess},
        RefusalCase{"block 32x32", dim3(1), dim3(32, 32), 0, hipSuccess},
        RefusalCase{"block 4x4x64", dim3(1), dim3(4, 4, 64), 0, hipSuccess},
        RefusalCase{"grid y and z at their limits", dim3(1, 65535, 1), dim3(1), 0, hipSuccess},
        RefusalCase{"zero grid x", dim3(0), dim3(64), 0, hipErrorInvalidConfiguration},
        RefusalCase{"zero grid y", dim3(1, 0, 1), dim3(64), 0, hipErrorInvalidConfiguration},
        RefusalCase{"zero grid z", dim3(1, 1, 0), dim3(64), 0, hipErrorInvalidConfiguration},
        RefusalCase{"zero block x", dim3(1), dim3(0, 1), 0, hipErrorInvalidConfiguration},
        RefusalCase{"zero block y", dim3(1), dim3(64, 0), 0, hipErrorInvalidConfiguration},
        RefusalCase{"zero block z", dim3(1), dim3(64, 1, 0), 0, hipErrorInvalidConfiguration},
        RefusalCase{"1025 threads", dim3(1), dim3(1025), 0, hipErrorInvalidValue},
        RefusalCase{"33x32 threads", dim3(1), dim3(33, 32), 0, hipErrorInvalidValue},
        RefusalCase{"65536x65536 threads", dim3(1), dim3(65536, 65536), 0, hipErrorInvalidValue},
        RefusalCase{"2^32 + 1024 threads", dim3(1), dim3(1024, 4194305), 0, hipErrorInvalidValue},
        RefusalCase{"group memory above 64 KiB", dim3(1), dim3(64), 65537, hipErrorInvalidValue},
        RefusalCase{"grid y above 65535", dim3(1, 65536), dim3(1), 0, hipErrorInvalidConfiguration},
        RefusalCase{"grid z above 65535", dim3(1, 1, 65536), dim3(1), 0,
                    hipErrorInvalidConfiguration},
        RefusalCase{"grid x above 2^31-1", dim3(0x80000000u), dim3(1), 0,
                    hipErrorInvalidConfiguration},
        RefusalCase{"grid x times block x above 2^32-1", dim3(0x400000u), dim3(1024), 0,
                    hipErrorInvalidConfiguration}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
        // GoogleTest allows only letters, digits and underscores in a parameter name, so "block
        // 32x32" becomes "block_32x32". Two descriptions must not become equal this way, since
        // names within a suite have to be unique.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The same handle value is used before and after the destroy, so only the end of the stream's life
// can explain the different result.
TEST(LaunchChecks, DestroyedStreamIsRefused)
{
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    launch_noop(dim3(1), dim3(1), 0, s);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    ASSERT_EQ(hipStreamDestroy(s), hipSuccess);
    launch_noop(dim3(1), dim3(1), 0, s);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
}

// The zero grid in the first launch sets the error. The launch, allocation and free after it
// succeed, and the last two return their own success, yet none may clear or replace what is
// pending.
TEST(LaunchChecks, ErrorStaysPendingAcrossSuccessfulCalls)
{
    launch_noop(dim3(0), dim3(1), 0, nullptr);
    launch_noop(dim3(1), dim3(1), 0, nullptr);
    void* p = nullptr;
    ASSERT_EQ(hipMalloc(&p, 16), hipSuccess);
    ASSERT_EQ(hipFree(p), hipSuccess);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
}

struct Shape {
    dim3 grid;
    dim3 block;
};

class Builtins : public ::testing::TestWithParam<Shape> {};

// Each thread writes a record of eight ints: its index, its block's index, its lane and the
// wavefront size. Records are ordered by block and then by flat thread index, x fastest: in a
// 5x3x2 block, thread (2,1,1) has flat index 2 + 1 * 5 + 1 * 15 = 22.
TEST_P(Builtins, IndicesAndLanesFollowTheFlatIndexXFastest)
{
    const Shape s = GetParam();
    const int threads = s.block.x * s.block.y * s.block.z;
    const int blocks = s.grid.x * s.grid.y * s.grid.z;
    DeviceBuffer<int> d_out(8 * threads * blocks);
    launch_builtins(d_out.get(), s.grid, s.block);
    expect_launch_ok();
    const std::vector<int> out = d_out.download();
    int k = 0;
    for (unsigned bz = 0; bz < s.grid.z; ++bz)
        for (unsigned by = 0; by < s.grid.y; ++by)
            for (unsigned bx = 0; bx < s.grid.x; ++bx)
                for (unsigned tz = 0, flat = 0; tz < s.block.z; ++tz)
                    for (unsigned ty = 0; ty < s.block.y; ++ty)
                        for (unsigned tx = 0; tx < s.block.x; ++tx, ++flat, ++k) {
                            // `flat` restarts at 0 for each block while `k` runs on through all of
                            // them, so the lane is counted within the block. In a block of 100,
                            // thread 70 is lane 6.
                            const int expected[8] = {int(tx), int(ty), int(tz),        int(bx),
                                                     int(by), int(bz), int(flat % 64), 64};
                            for (int f = 0; f < 8; ++f)
                                ASSERT_EQ(out[8 * k + f], expected[f])
                                    << "record " << k << " field " << f;
                        }

    DeviceBuffer<int> d_dims(6);
    launch_dims(d_dims.get(), s.grid, s.block);
    const std::vector<int> dims = d_dims.download();
    const int expected_dims[6] = {int(s.grid.x),  int(s.grid.y),  int(s.grid.z),
                                  int(s.block.x), int(s.block.y), int(s.block.z)};
    for (int f = 0; f < 6; ++f) EXPECT_EQ(dims[f], expected_dims[f]);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Builtins,
                         ::testing::Values(Shape{dim3(1), dim3(1)},
                                           Shape{dim3(3, 2, 2), dim3(5, 3, 2)},
                                           Shape{dim3(2), dim3(16, 8, 4)},
                                           Shape{dim3(1, 1, 3), dim3(100)},
                                           Shape{dim3(4), dim3(1, 1, 64)}));

// One host thread runs these single blocks one after another: each launch sees
// the coordinates of its own block shape, also when only y or z changed.
TEST(Builtins, ThreadIndicesFollowEachLaunchsBlockShape)
{
    // Neighbouring shapes often keep the thread count and change only the split: flat index 32 is
    // (0,0,1) in 8x4x2 but (0,0,2) in 8x2x4, so coordinates kept from the launch before would
    // show.
    const dim3 blocks[] = {dim3(8, 4, 1), dim3(8, 4, 2), dim3(8, 2, 4),  dim3(8, 4, 1),
                           dim3(8, 1, 8), dim3(8, 8, 1), dim3(64, 1, 1), dim3(64, 1, 16)};
    for (const dim3 block : blocks) {
        const unsigned threads = block.x * block.y * block.z;
        DeviceBuffer<int> d_out(8 * threads);
        launch_builtins(d_out.get(), dim3(1), block);
        expect_launch_ok();
        const std::vector<int> out = d_out.download();
        for (unsigned flat = 0; flat < threads; ++flat) {
            // Inverts flat = x + block.x * (y + block.y * z). In 8x4x2, thread 37 gives x = 5, y =
            // 4 % 4 = 0 and z = 37 / 32 = 1; z needs no modulus because `flat` is below `threads`.
            const int expected[3] = {int(flat % block.x), int(flat / block.x % block.y),
                                     int(flat / (block.x * block.y))};
            for (int f = 0; f < 3; ++f)
                ASSERT_EQ(out[8 * flat + f], expected[f])
                    << "block " << block.x << "x" << block.y << "x" << block.z << " thread " << flat
                    << " field " << f;
        }
    }
}

// The first two results start from the launch arguments 10 and 100 and differ per thread only by
// its index. The third must be 14 in all of them, so no thread may see what another did to its
// parameters.
TEST(Arguments, EveryThreadGetsItsOwnCopy)
{
    const int threads = 256;
    DeviceBuffer<int> d_out(3 * threads);
    launch_argument_copies(10, ArgPair{100, 7}, d_out.get(), threads);
    expect_launch_ok();
    const std::vector<int> out = d_out.download();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(out[3 * t], 10 + t);
        ASSERT_EQ(out[3 * t + 1], 100 + t);
        ASSERT_EQ(out[3 * t + 2], 14);
    }
}

TEST(Atomics, AreAtomicAcrossParallelBlocks)
{
    const int blocks = 400;
    const int threads = 256;
    // 400 * 256 = 102400 updates, so the float sum must come to 51200 and the maximum to 102399.
    // One lost update would make a sum fall short.
    const int n = blocks * threads;
    AtomicCounters init{0, 0, 0, 0.0f, 0.0, -1, 1, 0, 0};
    DeviceBuffer<AtomicCounters> d_c(std::vector<AtomicCounters>{init});
    launch_atomics(d_c.get(), blocks, threads);
    expect_launch_ok();
    const AtomicCounters c = d_c.download()[0];
    EXPECT_EQ(c.i_add, n);
    EXPECT_EQ(c.u_add, 2u * n);
    EXPECT_EQ(c.ull_add, 3ull * n);
    EXPECT_EQ(c.f_add, 0.5f * n);  // exact: multiples of 0.5 below 2^24
    EXPECT_EQ(c.d_add, 0.25 * n);
    EXPECT_EQ(c.i_max, n - 1);
    EXPECT_EQ(c.i_min, -(n - 1));
    // Which thread gets the slot depends on how the blocks are scheduled, so any value from 1 to n
    // passes, while the exchange count must be exactly 1.
    EXPECT_GE(c.u_cas_slot, 1u);
    EXPECT_LE(c.u_cas_slot, static_cast<unsigned int>(n));
    EXPECT_EQ(c.exch_count, 1);
}

// Four launches with different kernels and shapes must appear in launch order. The dynamic reverse
// uses 100 floats per block, so its record must show 400 bytes of group memory.
TEST(LaunchLog, RecordsNameShapeGroupMemoryAndStream)
{
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    DeviceBuffer<float> d_in(2 * 128), d_out(2 * 128);
    DeviceBuffer<int> d_tiles(10 * 64), d_poisoned(2);
    hostgpu::testing::start_launch_log();
    launch_noop(dim3(3, 2, 1), dim3(32, 2), 1024, s);
    launch_block_reverse(d_in.get(), d_out.get(), 2, 128);
    launch_tiles(8, d_tiles.get(), 64);
    launch_dynamic_reverse(d_in.get(), d_out.get(), d_poisoned.get(), 2, 100);
    hostgpu::testing::stop_launch_log();
    launch_noop(dim3(1), dim3(1), 0, nullptr);  // not recorded any more
    const std::vector<hostgpu::testing::LaunchRecord> log = hostgpu::testing::launch_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kernel, "noop_kernel");
    EXPECT_EQ(log[0].grid.x, 3u);
    EXPECT_EQ(log[0].grid.y, 2u);
    EXPECT_EQ(log[0].block.x, 32u);
    EXPECT_EQ(log[0].block.y, 2u);
    EXPECT_EQ(log[0].dynamic_shared, 1024u);
    EXPECT_EQ(log[0].stream, s);
    EXPECT_EQ(log[1].kernel, "block_reverse_kernel");
    EXPECT_EQ(log[1].grid.x, 2u);
    EXPECT_EQ(log[1].block.x, 128u);
    // A launch that names no stream is recorded with the null stream, unlike the first one, which
    // carries `s`.
    EXPECT_EQ(log[1].stream, nullptr);
    EXPECT_EQ(log[2].kernel, "tiles_kernel<8>");
    EXPECT_EQ(log[3].kernel, "dynamic_reverse_kernel");
    EXPECT_EQ(log[3].dynamic_shared, 100 * sizeof(float));
    ASSERT_EQ(hipStreamDestroy(s), hipSuccess);
}

// The comma inside the template arguments also separates macro arguments, so a plain launch
// reaches the macro in more pieces than it seems. The log must still show one name, without
// HIP_KERNEL_NAME, the outer parentheses or the blank that replaces the comment.
TEST(LaunchLog, NamesTemplateKernelsAsWritten)
{
    DeviceBuffer<int> d_out(4);
    hostgpu::testing::start_launch_log();
    hipLaunchKernelGGL(template_kernel<int, 2>, dim3(1), dim3(4), 0, 0, d_out.get());
    hipLaunchKernelGGL(HIP_KERNEL_NAME(template_kernel<int, 3>), dim3(1), dim3(4), 0, 0,
                       d_out.get());
    hipLaunchKernelGGL((template_kernel<int, 4>), dim3(1), dim3(4), 0, 0, d_out.get());
    hipLaunchKernelGGL(template_kernel<int, 5> /* a blank before the comma */, dim3(1), dim3(4), 0,
                       0, d_out.get());
    hostgpu::testing::stop_launch_log();
    const std::vector<hostgpu::testing::LaunchRecord> log = hostgpu::testing::launch_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kernel, "template_kernel<int, 2>");
    EXPECT_EQ(log[1].kernel, "template_kernel<int, 3>");
    EXPECT_EQ(log[2].kernel, "template_kernel<int, 4>");
    EXPECT_EQ(log[3].kernel, "template_kernel<int, 5>");
    // All four kernels write the same four ints, so only the value of the last launch, 5, remains.
    EXPECT_EQ(d_out.download(), std::vector<int>(4, 5));
}
