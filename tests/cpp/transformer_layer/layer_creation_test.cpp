// Creation of layers by id: the seed it sets, the registry entry it makes or
// replaces, the line it prints, and the head count it refuses.
#include <gtest/gtest.h>

#include <hip/hip_fp16.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_hip.h"
#include "tq_transformer_hip.h"
#include "tq_transformer_registry.h"

namespace {

template <typename T>
void create(uint32_t id, uint32_t hidden, uint32_t heads, int seed, bool test_gemm = false)
{
    create_transformer_layer<T>(id, 1, hidden, heads, 4 * hidden, 0.1f, 0.1f, 1e-12f, seed, true,
                                test_gemm, false, false, false, false);
}

std::string captured(const std::function<void()>& f)
{
    ::testing::internal::CaptureStdout();
    f();
    std::cout.flush();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

uint64_t current_seed() { return Context::Instance().IncrementOffset(0).first; }
uint64_t current_offset() { return Context::Instance().IncrementOffset(0).second; }

struct SeedCase {
    int seed;
    uint64_t expected;
};

std::ostream& operator<<(std::ostream& os, const SeedCase& c) { return os << "seed=" << c.seed; }

class CreationSeed : public ::testing::TestWithParam<SeedCase> {};

// The signed seed is sign-extended; the offset is left where it was.
TEST_P(CreationSeed, IsSignExtendedAndKeepsTheOffset)
{
    const SeedCase c = GetParam();
    Context::Instance().IncrementOffset(12);
    const uint64_t offset = current_offset();
    captured([&] { create<float>(1, 64, 4, c.seed); });
    EXPECT_EQ(current_seed(), c.expected);
    EXPECT_EQ(current_offset(), offset);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CreationSeed,
                         ::testing::Values(SeedCase{-1, UINT64_MAX}, SeedCase{0, 0}, SeedCase{7, 7},
                                           SeedCase{INT_MAX, 2147483647u},
                                           SeedCase{INT_MIN, UINT64_MAX - 2147483647u}));

// A second creation under an id replaces the first layer, of either
// precision, and releases it; both print their line.
TEST(CreationRegistry, SameIdReplacesAndReleasesTheEarlierLayer)
{
    std::weak_ptr<void> first;
    const std::string output = captured([&] {
        create<__half>(3, 64, 4, 1);
        first = s_transformer_layers.at(3);
        create<float>(3, 128, 4, 1);
    });
    EXPECT_EQ(output,
              "layer #3 is created with date type [half].\n"
              "layer #3 is created with date type [float].\n");
    EXPECT_TRUE(first.expired());
    ASSERT_EQ(s_transformer_layers.count(3), 1u);
    auto layer = std::static_pointer_cast<BertTransformerLayer<float>>(s_transformer_layers.at(3));
    EXPECT_EQ(layer->GetHiddenSize(), 128u);
    EXPECT_EQ(layer->GetSeqLength(), 128u);
}

TEST(CreationRegistry, IdIsKeptAsIntAndPrintedUnsigned)
{
    EXPECT_EQ(captured([] { create<float>(4294967295u, 64, 4, 1); }),
              "layer #4294967295 is created with date type [float].\n");
    EXPECT_EQ(s_transformer_layers.count(-1), 1u);
}

// A lookup serves the precision the id's latest creation gave it and refuses
// the other one, naming both, whichever precision the id held before.
template <typename Created, typename Other>
void expect_lookup_by_latest_precision(uint32_t id, const char* created, const char* other)
{
    captured([&] {
        create<Other>(id, 64, 4, 1);
        create<Created>(id, 128, 4, 1);
    });
    EXPECT_EQ(find_transformer_layer<Created>(id)->GetHiddenSize(), 128u);
    try {
        find_transformer_layer<Other>(id);
        ADD_FAILURE() << "a " << created << " layer was looked up as " << other;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "transformer layer " + std::to_string(id) +
                                             " was created with data type [" + created +
                                             "], not [" + other + "]");
    }
}

TEST(CreationRegistry, LookupTakesThePrecisionOfTheLatestCreation)
{
    expect_lookup_by_latest_precision<float, __half>(10, "float", "half");
    expect_lookup_by_latest_precision<__half, float>(11, "half", "float");
}

// Whatever comes first decides the table: none of this binary's creations
// times, so every later creation, timing or not, prints only its line.
TEST(CreationGemmTable, LaterCreationsDoNotTime)
{
    captured([] { create<float>(5, 64, 4, 1, false); });
    const std::string output = captured([] { create<__half>(6, 64, 4, 1, true); });
    EXPECT_EQ(output, "layer #6 is created with date type [half].\n");
    EXPECT_EQ(Context::Instance().GetGemmAlgos(),
              (std::vector<std::array<int, 3>>(5, {99, 99, 99})));
}

// A head count of 0 is refused before the seed, the table or the registry
// is touched.
TEST(CreationRefusal, ZeroHeadsChangeNothing)
{
    captured([] { create<float>(8, 64, 4, 11); });
    const size_t layers = s_transformer_layers.size();
    std::string output = captured([] {
        try {
            create<__half>(9, 64, 0, 12, true);
            ADD_FAILURE() << "a head count of 0 was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "num_heads must be greater than 0");
        }
    });
    EXPECT_EQ(output, "");
    EXPECT_EQ(current_seed(), 11u);
    EXPECT_EQ(s_transformer_layers.size(), layers);
    EXPECT_EQ(s_transformer_layers.count(9), 0u);
}

}  // namespace
