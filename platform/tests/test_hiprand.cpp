// hipRAND: the device Philox4x32-10 state against outputs that the real
// library computed and against the generator's published test vectors; the
// host generator API.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <hiprand/hiprand.h>
#include <hiprand/hiprand_kernel.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/rand_kernels.hpp"

namespace {

// Pairs a request, in the form the kernel receives it, with the four output words expected for it.
struct ReferenceRow {
    PhiloxRequest request;
    std::array<std::uint32_t, 4> words;
};

std::vector<ReferenceRow> read_reference_table()
{
    std::ifstream in(HIPRAND_REFERENCE_TSV);
    EXPECT_TRUE(in.good()) << "cannot open " << HIPRAND_REFERENCE_TSV;
    std::string line;
    std::getline(in, line);
    // The fields below are read by position, so a table with reordered or added columns must fail
    // here.
    EXPECT_EQ(line, "kind\tseed\tsubsequence\toffset\tdraw\tw0\tw1\tw2\tw3");
    std::vector<ReferenceRow> rows;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        ReferenceRow row{};
        fields >> kind >> row.request.seed >> row.request.subsequence >> row.request.offset >>
            row.request.draw;
        // The hex flag stays set on the stream, so these words have to come after the decimal
        // fields. Each line gets a fresh stream, which starts in decimal again.
        for (std::uint32_t& w : row.words) fields >> std::hex >> w;
        EXPECT_FALSE(fields.fail()) << line;
        // An unknown kind falls through to the uniform case, and the check below is what reports
        // it.
        row.request.kind = kind == "raw1"   ? kPhiloxRaw1
                           : kind == "raw4" ? kPhiloxRaw4
                                            : kPhiloxUniform4;
        EXPECT_TRUE(kind == "raw1" || kind == "raw4" || kind == "uniform4") << kind;
        rows.push_back(row);
    }
    return rows;
}

TEST(HiprandPhilox, KernelDrawsMatchEveryRowOfTheReferenceTable)
{
    const std::vector<ReferenceRow> rows = read_reference_table();
    // The exact count catches a truncated table, which would otherwise pass with fewer rows
    // checked.
    ASSERT_EQ(rows.size(), 1080u);
    std::vector<PhiloxRequest> requests;
    // The kernel takes a contiguous array of requests, so they are separated from their expected
    // words. The order is kept, and index i in the output belongs to row i.
    for (const ReferenceRow& row : rows) requests.push_back(row.request);
    const int count = static_cast<int>(rows.size());
    PhiloxRequest* device_requests = nullptr;
    uint4* device_out = nullptr;
    ASSERT_EQ(hipMalloc(&device_requests, count * sizeof(PhiloxRequest)), hipSuccess);
    ASSERT_EQ(hipMalloc(&device_out, count * sizeof(uint4)), hipSuccess);
    // Requests travel as raw bytes, so host and device code must agree on the layout of
    // PhiloxRequest.
    ASSERT_EQ(hipMemcpy(device_requests, requests.data(), count * sizeof(PhiloxRequest),
                        hipMemcpyHostToDevice),
              hipSuccess);
    launch_philox_draws(device_requests, device_out, count);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    std::vector<uint4> out(rows.size());
    ASSERT_EQ(hipMemcpy(out.data(), device_out, count * sizeof(uint4), hipMemcpyDeviceToHost),
              hipSuccess);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PhiloxRequest& r = rows[i].request;
        // All four words are compared as integers for each kind. Uniform rows must therefore match
        // to the bit, and a raw1 row also fixes what the kernel stores in the words beyond the
        // first.
        const std::array<std::uint32_t, 4> got{out[i].x, out[i].y, out[i].z, out[i].w};
        EXPECT_EQ(got, rows[i].words)
            << "kind " << r.kind << " seed " << r.seed << " subsequence " << r.subsequence
            << " offset " << r.offset << " draw " << r.draw;
    }
    EXPECT_EQ(hipFree(device_requests), hipSuccess);
    EXPECT_EQ(hipFree(device_out), hipSuccess);
}

// Known-answer vectors published with the generator (Salmon et al. 2011).
TEST(HiprandPhilox, RoundFunctionMatchesPublishedVectors)
{
    struct Vector {
        hostgpu::detail::Philox4x32Block counter;
        std::uint32_t key0, key1;
        std::array<std::uint32_t, 4> result;
    };
    const Vector vectors[] = {
        {{{0, 0, 0, 0}}, 0, 0, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
         0xffffffff,
         0xffffffff,
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}},
         0xa4093822,
         0x299f31d0,
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const Vector& v : vectors) {
        const hostgpu::detail::Philox4x32Block out =
            hostgpu::detail::philox4x32_10(v.counter, v.key0, v.key1);
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into several macro arguments.
        EXPECT_EQ(
            (std::array<std::uint32_t, 4>{out.word[0], out.word[1], out.word[2], out.word[3]}),
            v.result);
    }
}

// Output n of subsequence s is word n % 4 of the block at counter
// (n / 4, s), keyed by the seed's low and high words.
std::uint32_t output_from_definition(unsigned long long seed, unsigned long long subsequence,
                                     unsigned long long n)
{
    // A block yields four outputs. For n = 2^34 + 1 the block index is 2^32, so the counter's low
    // word is 0, its second word is 1, and the result is word 1 of that block.
    const unsigned long long block = n / 4;
    // The block index is below 2^62 and fills only the lower two words, so it cannot carry into
    // the subsequence held in the upper two.
    const hostgpu::detail::Philox4x32Block counter{
        {static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32),
         static_cast<std::uint32_t>(subsequence), static_cast<std::uint32_t>(subsequence >> 32)}};
    return hostgpu::detail::philox4x32_10(counter, static_cast<std::uint32_t>(seed),
                                          static_cast<std::uint32_t>(seed >> 32))
        .word[n % 4];
}

TEST(HiprandPhilox, OffsetsAndSubsequencesPlaceTheStream)
{
    // Seeds and subsequences with nonzero high halves reveal a key or counter that drops the upper
    // 32 bits.
    const unsigned long long seeds[] = {0, 42, 0x123456789abcdef0ull, ~0ull};
    const unsigned long long subsequences[] = {0, 3, (1ull << 40) + 7, ~0ull};
    // The second base puts the block index past 32 bits. The last leaves room above it: the
    // largest output index reached is base + 16, so the loop variables do not wrap around.
    const unsigned long long bases[] = {0, (1ull << 34) + 1, ~0ull - 64};
    for (const auto seed : seeds) {
        for (const auto subsequence : subsequences) {
            for (const auto base : bases) {
                // Eight consecutive offsets start at each position within a block twice, and ten
                // outputs from any of them cross at least two block boundaries.
                for (unsigned long long offset = base; offset < base + 8; ++offset) {
                    hiprandStatePhilox4_32_10_t state;
                    // A new state for each offset tests the jump made at initialisation separately
                    // from the steps made by drawing.
                    hiprand_init(seed, subsequence, offset, &state);
                    for (unsigned long long n = offset; n < offset + 10; ++n) {
                        ASSERT_EQ(hiprand(&state), output_from_definition(seed, subsequence, n))
                            << seed << " " << subsequence << " " << offset << " output " << n;
                    }
                }
            }
        }
    }
}

TEST(HiprandPhilox, UniformMapsOutputsIntoTheHalfOpenUnitInterval)
{
    struct Case {
        std::uint32_t bits;
        float uniform;
    };
    // The expected values equal (bits + 1) * 2^-32 rounded to float. Zero bits give 2^-32 and all
    // ones give exactly 1, so the interval is open at 0 and closed at 1; for 0x80000000 the extra
    // 2^-32 is lost in rounding.
    const Case cases[] = {{0, 0x1p-32f}, {1, 0x1p-31f}, {0xffffffffu, 1.0f}, {0x80000000u, 0.5f}};
    for (const Case& c : cases)
        EXPECT_EQ(hostgpu::detail::uniform_from_bits(c.bits), c.uniform) << c.bits;
    hiprandStatePhilox4_32_10_t state, copy;
    hiprand_init(7, 11, 5, &state);
    // Both states stand at the same position, and the loop advances each by one call per turn. The
    // values keep agreeing only if a uniform consumes exactly one raw output. Starting at offset 5
    // puts the first draw in the middle of a block.
    copy = state;
    for (int i = 0; i < 8; ++i) {
        const float u = hiprand_uniform(&state);
        EXPECT_EQ(u, hostgpu::detail::uniform_from_bits(hiprand(&copy)));
        EXPECT_GT(u, 0.0f);
        EXPECT_LE(u, 1.0f);
    }
}

TEST(HiprandHost, GeneratorLifecycleAndStatuses)
{
    // Pins the numeric values of the enumerators, which callers may have stored or passed as plain
    // integers.
    EXPECT_EQ(HIPRAND_RNG_PSEUDO_DEFAULT, 400);
    EXPECT_EQ(HIPRAND_RNG_PSEUDO_PHILOX4_32_10, 405);
    EXPECT_EQ(HIPRAND_RNG_QUASI_DEFAULT, 500);
    // Starting from null makes the later check prove that creation wrote a handle.
    hiprandGenerator_t generator = nullptr;
    ASSERT_EQ(hiprandCreateGenerator(&generator, HIPRAND_RNG_PSEUDO_DEFAULT),
              HIPRAND_STATUS_SUCCESS);
    ASSERT_NE(generator, nullptr);
    EXPECT_EQ(hiprandSetPseudoRandomGeneratorSeed(generator, 123), HIPRAND_STATUS_SUCCESS);
    EXPECT_EQ(hiprandDestroyGenerator(generator), HIPRAND_STATUS_SUCCESS);

    // A quasi-random generator can be created and destroyed like the others but takes no seed, so
    // setting one is a type error and not a missing generator.
    hiprandGenerator_t quasi = nullptr;
    ASSERT_EQ(hiprandCreateGenerator(&quasi, HIPRAND_RNG_QUASI_SOBOL32), HIPRAND_STATUS_SUCCESS);
    EXPECT_EQ(hiprandSetPseudoRandomGeneratorSeed(quasi, 1), HIPRAND_STATUS_TYPE_ERROR);
    EXPECT_EQ(hiprandDestroyGenerator(quasi), HIPRAND_STATUS_SUCCESS);

    // A refused type must leave the caller's handle as it was; both failed calls share this
    // variable, and it is checked after them.
    hiprandGenerator_t untouched = nullptr;
    EXPECT_EQ(hiprandCreateGenerator(&untouched, HIPRAND_RNG_TEST), HIPRAND_STATUS_TYPE_ERROR);
    EXPECT_EQ(hiprandCreateGenerator(&untouched, static_cast<hiprandRngType_t>(999)),
              HIPRAND_STATUS_TYPE_ERROR);
    EXPECT_EQ(untouched, nullptr);
    // A null output pointer and a null handle are reported through the status code, the same one
    // for creating, seeding and destroying.
    EXPECT_EQ(hiprandCreateGenerator(nullptr, HIPRAND_RNG_PSEUDO_DEFAULT),
              HIPRAND_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(hiprandSetPseudoRandomGeneratorSeed(nullptr, 1), HIPRAND_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(hiprandDestroyGenerator(nullptr), HIPRAND_STATUS_NOT_INITIALIZED);
}

}  // namespace
