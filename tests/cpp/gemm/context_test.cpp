// The training context: one instance, the (seed, offset) random state, the
// borrowed workspace and PyTorch's streams.
#include <gtest/gtest.h>

#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "context_hip.h"

namespace {

using RandomState = std::pair<uint64_t, uint64_t>;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ContextInstance, IsOneObjectWithAHandle)
{
    Context& first = Context::Instance();
    Context& second = Context::Instance();
    EXPECT_EQ(&first, &second);
    EXPECT_NE(first.GetCublasHandle(), nullptr);
    EXPECT_EQ(first.GetCublasHandle(), second.GetCublasHandle());
}

struct OffsetCase {
    uint64_t a, b;
};

std::ostream& operator<<(std::ostream& os, const OffsetCase& c)
{
    return os << "a=" << c.a << " b=" << c.b;
}

class ContextOffsets : public ::testing::TestWithParam<OffsetCase> {};

// A fresh context hands out (42, 0), then (42, a); the offset is then a + b
// modulo 2^64, and an increment of 0 changes nothing.
TEST_P(ContextOffsets, AdvanceFromZeroAndWrap)
{
    const OffsetCase c = GetParam();
    Context ctx;
    EXPECT_EQ(ctx.IncrementOffset(c.a), RandomState(42, 0));
    EXPECT_EQ(ctx.IncrementOffset(c.b), RandomState(42, c.a));
    const uint64_t total = c.a + c.b;
    EXPECT_EQ(ctx.IncrementOffset(0), RandomState(42, total));
    EXPECT_EQ(ctx.IncrementOffset(0), RandomState(42, total));
}

INSTANTIATE_TEST_SUITE_P(Increments, ContextOffsets,
                         ::testing::Values(OffsetCase{0, 0}, OffsetCase{4, 12}, OffsetCase{1, 0},
                                           OffsetCase{kMax, 2}, OffsetCase{uint64_t{1} << 40, 7}));

TEST(ContextSeed, SetSeedKeepsTheOffset)
{
    Context ctx;
    ctx.IncrementOffset(16);
    ctx.IncrementOffset(8);
    ctx.SetSeed(5);
    EXPECT_EQ(ctx.IncrementOffset(0), RandomState(5, 24));
    ctx.SetSeed(kMax);
    EXPECT_EQ(ctx.IncrementOffset(4), RandomState(kMax, 24));
    EXPECT_EQ(ctx.IncrementOffset(0), RandomState(kMax, 28));
}

TEST(ContextWorkspace, NullIsRefusedAndThePreviousPointerKept)
{
    Context ctx;
    EXPECT_EQ(ctx.GetWorkSpace(), nullptr);
    int storage = 0;
    ctx.SetWorkSpace(&storage);
    try {
        ctx.SetWorkSpace(nullptr);
        FAIL() << "a null workspace was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Workspace is null.");
    }
    EXPECT_EQ(ctx.GetWorkSpace(), &storage);
}

// The context only borrows the workspace: destroying it leaves the buffer to
// its owner (a freed device buffer would be refused by hipFree below).
TEST(ContextWorkspace, DestructionLeavesTheWorkspaceToItsOwner)
{
    void* workspace = nullptr;
    ASSERT_EQ(hipMalloc(&workspace, 256), hipSuccess);
    {
        Context ctx;
        ctx.SetWorkSpace(workspace);
    }
    EXPECT_EQ(hipFree(workspace), hipSuccess);
}

// Streams come from PyTorch at each call: the current one as it is now, and
// pool streams that are not the current stream.
TEST(ContextStreams, FollowPyTorchsCurrentStreamAndPool)
{
    Context ctx;
    const auto original = c10::hip::getCurrentHIPStreamMasqueradingAsCUDA();
    EXPECT_EQ(ctx.GetCurrentStream(), original.stream());

    hipStream_t pooled = ctx.GetNewStream();
    EXPECT_NE(pooled, original.stream());
    c10::hip::setCurrentHIPStreamMasqueradingAsCUDA(
        c10::hip::HIPStreamMasqueradingAsCUDA(original.device_index(), pooled));
    EXPECT_EQ(ctx.GetCurrentStream(), pooled);
    c10::hip::setCurrentHIPStreamMasqueradingAsCUDA(original);
    EXPECT_EQ(ctx.GetCurrentStream(), original.stream());
}

}  // namespace
