// How a layer configures its building blocks, and its configuration methods.
#include <gtest/gtest.h>

#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <hip/hip_fp16.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_hip.h"
#include "layer_probe.h"
#include "tq_transformer_hip.h"

namespace {

// One triple per matrix product, with no number used twice, so a block that receives another
// block's triple, or its own in another order, fails the comparison. Index 0 is shared by the qkv
// and attention output blocks, 1 and 2 go to the feed-forward pair, 3 to the scores and 4 to the
// context.
const std::vector<std::array<int, 3>> kAlgos = {
    {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};

// Brace lists fill this by position: the sequence length comes last here, whereas WorkspaceCase
// below has it second.
struct Shape {
    uint32_t batch, hidden, heads, intermediate, seq;
};

// Everything but the shape and the invertible flag is fixed, and the tests below repeat these
// constants as expected values. The two dropout ratios differ on purpose: 0.1 must reach the
// attention probabilities and 0.2 the two output dropouts, so a swap is visible.
template <typename T>
LayerProbe<T> make_layer(const Shape& s, bool normalize_invertible = false)
{
    return LayerProbe<T>(7, s.batch, s.hidden, s.heads, s.intermediate, s.seq, 0.1f, 0.2f, 1e-5f,
                         true, kAlgos, true, normalize_invertible, false, true);
}

// The configuration type is a template parameter, so one helper serves the blocks of both element
// types.
template <typename C>
void expect_feed_forward(const C& c, int rows, int outputs, int inputs,
                         const std::array<int, 3>& algos)
{
    EXPECT_EQ(c.batchSize, rows);
    EXPECT_EQ(c.outputSize, outputs);
    EXPECT_EQ(c.inputSize, inputs);
    EXPECT_EQ(c.gemm_algos, algos);
}

// Beta is not a parameter because both batched products must have it at zero: the result
// overwrites the output instead of being added to what the buffer held. Alpha is compared exactly,
// so callers pass values that the element type can represent.
template <typename C>
void expect_batched(const C& c, int batch, int m, int n, int k, float alpha, rocblas_operation op_a,
                    rocblas_operation op_b, const std::array<int, 3>& algos)
{
    EXPECT_EQ(c.batch_size, batch);
    EXPECT_EQ(c.m, m);
    EXPECT_EQ(c.n, n);
    EXPECT_EQ(c.k, k);
    EXPECT_EQ(c.alpha, alpha);
    EXPECT_EQ(c.beta, 0.0f);
    EXPECT_EQ(c.op_A, op_a);
    EXPECT_EQ(c.op_B, op_b);
    EXPECT_EQ(c.gemm_algos, algos);
}

template <typename T>
class LayerConfiguration : public ::testing::Test {
};
using ElementTypes = ::testing::Types<float, __half>;
// Each TYPED_TEST below runs once for float and once for __half, with the element type available
// as TypeParam.
TYPED_TEST_SUITE(LayerConfiguration, ElementTypes);

TYPED_TEST(LayerConfiguration, ConstructorConfiguresEveryBlock)
{
    const Shape s{2, 1024, 16, 4096, 128};
    // The linear blocks see one row per token, so batch and sequence collapse into 2 * 128 = 256
    // rows.
    const int rows = 2 * 128;
    auto layer = make_layer<TypeParam>(s);

    // The output is 3 * 1024 = 3072 wide, three hidden-size vectors for each token from a single
    // product.
    expect_feed_forward(layer._qkv_linear.GetConfig(), rows, 3072, 1024, kAlgos[0]);
    expect_feed_forward(layer._attn_out_linear.GetConfig(), rows, 1024, 1024, kAlgos[0]);
    expect_feed_forward(layer._ff1.GetConfig(), rows, 4096, 1024, kAlgos[1]);
    expect_feed_forward(layer._ff2.GetConfig(), rows, 1024, 4096, kAlgos[2]);

    for (const auto* norm : {&layer._attn_layer_norm, &layer._layer_norm}) {
        const auto& c = norm->GetConfig();
        EXPECT_EQ(c.batchSize, 2u);
        EXPECT_EQ(c.seqLength, 128u);
        EXPECT_EQ(c.hiddenDim, 1024u);
        EXPECT_EQ(c.epsilon, 1e-5f);
        EXPECT_TRUE(c.training);
        EXPECT_TRUE(norm->UseMean());
        // The statistics pointers stay null until SetIntermediateBuffers supplies them; the
        // constructor allocates nothing for them. The same holds for the dropout masks checked
        // further down.
        EXPECT_EQ(norm->GetVar(), nullptr);
        EXPECT_EQ(norm->GetMean(), nullptr);
    }

    EXPECT_EQ(layer._softmax.GetBatchSize(), 2u);
    EXPECT_EQ(layer._softmax.GetNumHeads(), 16u);
    EXPECT_EQ(layer._softmax.GetSeqLength(), 128u);
    EXPECT_EQ(layer._softmax.GetProbDepth(), 0u);
    EXPECT_EQ(layer._gelu.GetIntermediateSize(), 4096u);

    // The dimension is the length of the rows the dropout works on: the sequence length, 128, for
    // attention probabilities and the hidden size, 1024, for the two outputs.
    struct DropoutExpectation {
        const Dropout<TypeParam>* block;
        float ratio;
        uint32_t dim;
    };
    const DropoutExpectation dropouts[] = {{&layer._attn_prob_dropout, 0.1f, 128},
                                           {&layer._attn_output_dropout, 0.2f, 1024},
                                           {&layer._layer_output_dropout, 0.2f, 1024}};
    for (const auto& d : dropouts) {
        const auto c = d.block->GetConfig();
        EXPECT_EQ(c.ratio, d.ratio);
        EXPECT_EQ(c.dim, d.dim);
        EXPECT_TRUE(c.training);
        EXPECT_TRUE(d.block->HasDropout());
        EXPECT_EQ(d.block->GetMask(), nullptr);
    }

    // There is one product per head of each batch entry, 2 * 16 = 32. A head is 1024 / 16 = 64
    // wide, which is the summed dimension k, and the scores are scaled by 1 / sqrt(64) = 0.125.
    expect_batched(layer._attn_scores.GetConfig(), 32, 128, 128, 64, 0.125f,
                   rocblas_operation_transpose, rocblas_operation_none, kAlgos[3]);
    // Here the head size 64 is the row count m and the sum runs over the 128 positions. The scale
    // is 1 because the scores already carry the root of the head size.
    expect_batched(layer._attn_context.GetConfig(), 32, 64, 128, 128, 1.0f, rocblas_operation_none,
                   rocblas_operation_none, kAlgos[4]);

    EXPECT_EQ(layer.GetBatchSize(), 2u);
    EXPECT_EQ(layer.GetHiddenSize(), 1024u);
    EXPECT_EQ(layer.GetNumHeads(), 16u);
    EXPECT_EQ(layer.GetIntermediateSize(), 4096u);
    EXPECT_EQ(layer.GetSeqLength(), 128u);
    EXPECT_TRUE(layer.IsTrainingMode());
    EXPECT_FALSE(layer.GeluCheckpoint());
    EXPECT_TRUE(layer._pre_or_postLayerNorm);
    EXPECT_TRUE(layer._attn_dropout_checkpoint);
    EXPECT_FALSE(layer._normalize_invertible);
    EXPECT_TRUE(layer._stochastic_mode);
}

TYPED_TEST(LayerConfiguration, InvertibleNormalizationDropsTheMeans)
{
    auto layer = make_layer<TypeParam>({1, 64, 4, 256, 128}, true);
    EXPECT_FALSE(layer._attn_layer_norm.UseMean());
    EXPECT_FALSE(layer._layer_norm.UseMean());
}

// The layer keeps the handle of the module's context and the stream that was
// current when it was built.
TYPED_TEST(LayerConfiguration, KeepsTheContextHandleAndTheStreamCurrentAtConstruction)
{
    // The current stream is state shared with the tests that follow, so it is saved here and put
    // back as soon as the layer is built.
    const auto original = c10::hip::getCurrentHIPStreamMasqueradingAsCUDA();
    hipStream_t pooled = Context::Instance().GetNewStream();
    c10::hip::setCurrentHIPStreamMasqueradingAsCUDA(
        c10::hip::HIPStreamMasqueradingAsCUDA(original.device_index(), pooled));
    auto layer = make_layer<TypeParam>({1, 64, 4, 256, 128});
    // Restoring before the checks also gives them their meaning: the current stream is no longer
    // the pooled one, so a layer that looked it up on demand would fail the comparison below.
    c10::hip::setCurrentHIPStreamMasqueradingAsCUDA(original);

    EXPECT_EQ(layer._stream, pooled);
    EXPECT_EQ(layer._cublasHandle, Context::Instance().GetCublasHandle());
}

TYPED_TEST(LayerConfiguration, ZeroHeadsAreRefused)
{
    // The head size is the hidden size divided by the head count, so a count of zero has to be
    // rejected before that integer division.
    EXPECT_THROW(make_layer<TypeParam>({1, 64, 0, 256, 128}), std::invalid_argument);
}

struct ScaleCase {
    uint32_t hidden, heads;
    float float_scale;
    float half_scale;  // exactly representable in half precision
};

// GoogleTest finds this operator through the type's namespace and prints a failing parameter as
// readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ScaleCase& c)
{
    return os << "hidden=" << c.hidden << " heads=" << c.heads;
}

class AttentionScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(AttentionScale, IsOneOverRootOfHeadSizeInEachPrecision)
{
    const ScaleCase c = GetParam();
    const Shape s{1, c.hidden, c.heads, 256, 128};
    // The float scale may differ by a few units in the last place, as a square root and a division
    // are rounded. The half scale is compared exactly, since widening a half to float loses
    // nothing.
    EXPECT_FLOAT_EQ(make_layer<float>(s)._attn_scores.GetConfig().alpha, c.float_scale);
    EXPECT_EQ(make_layer<__half>(s)._attn_scores.GetConfig().alpha, c.half_scale);
}

// For 1280 / 16 = 80 the root gives 0.1118034. Halves between 1/16 and 1/8 are 1/16384 apart, and
// the nearest is 1832 / 16384 = 0.11181640625, which is why the two columns differ.
INSTANTIATE_TEST_SUITE_P(HeadSizes, AttentionScale,
                         ::testing::Values(ScaleCase{1024, 16, 0.125f, 0.125f},
                                           ScaleCase{1280, 16, 0.111803398f, 0.11181640625f},
                                           ScaleCase{1536, 16, 0.102062076f, 0.10205078125f},
                                           // D = 7 / 3 truncates to 2.
                                           ScaleCase{7, 3, 0.707106781f, 0.70703125f}));

TYPED_TEST(LayerConfiguration, SetSeqLengthReshapesOnlyTheSequenceBlocks)
{
    auto layer = make_layer<TypeParam>({2, 1024, 16, 4096, 128});
    // A second layer with the same arguments, left untouched, supplies the expected values for the
    // blocks that must not change.
    const auto before = make_layer<TypeParam>({2, 1024, 16, 4096, 128});
    layer.SetSeqLength(384);

    EXPECT_EQ(layer.GetSeqLength(), 384u);
    EXPECT_EQ(layer._softmax.GetSeqLength(), 384u);
    EXPECT_EQ(layer._softmax.GetBatchSize(), 2u);
    EXPECT_EQ(layer._attn_prob_dropout.GetConfig().dim, 384u);
    // Both score dimensions follow the new length, while the 32 products, the head size 64 and the
    // scale stay.
    expect_batched(layer._attn_scores.GetConfig(), 32, 384, 384, 64, 0.125f,
                   rocblas_operation_transpose, rocblas_operation_none, kAlgos[3]);
    expect_batched(layer._attn_context.GetConfig(), 32, 64, 384, 384, 1.0f, rocblas_operation_none,
                   rocblas_operation_none, kAlgos[4]);

    EXPECT_EQ(layer._attn_output_dropout.GetConfig().dim, 1024u);
    EXPECT_EQ(layer._layer_output_dropout.GetConfig().dim, 1024u);
    // The normalizations keep the length given at construction, and the linear blocks below keep
    // their 2 * 128 = 256 rows instead of growing to 2 * 384 = 768.
    EXPECT_EQ(layer._layer_norm.GetConfig().seqLength, 128u);
    EXPECT_EQ(layer._attn_layer_norm.GetConfig().seqLength, 128u);
    for (auto pair :
         {std::make_pair(&layer._qkv_linear, &before._qkv_linear),
          std::make_pair(&layer._ff1, &before._ff1), std::make_pair(&layer._ff2, &before._ff2)}) {
        const auto& c = pair.second->GetConfig();
        expect_feed_forward(pair.first->GetConfig(), c.batchSize, c.outputSize, c.inputSize,
                            c.gemm_algos);
    }
}

TYPED_TEST(LayerConfiguration, TrainingModeSwitchesOnlyTheDropouts)
{
    auto layer = make_layer<TypeParam>({1, 64, 4, 256, 128});
    layer.SetTrainingMode(false);
    for (const auto* d :
         {&layer._attn_prob_dropout, &layer._attn_output_dropout, &layer._layer_output_dropout}) {
        // RATIO() is the ratio in effect, which drops to zero outside training. The configured
        // ratio survives the switch, as the last two checks show by getting 0.1 and 0.2 back.
        EXPECT_EQ(d->GetConfig().RATIO(), 0.0f);
        EXPECT_FALSE(d->HasDropout());
    }
    // The layer's own flag and those of the normalizations still report the mode chosen at
    // construction, so IsTrainingMode() does not tell whether the dropouts are active.
    EXPECT_TRUE(layer.IsTrainingMode());
    EXPECT_TRUE(layer._layer_norm.GetConfig().training);
    EXPECT_TRUE(layer._attn_layer_norm.GetConfig().training);

    layer.SetTrainingMode(true);
    EXPECT_EQ(layer._attn_prob_dropout.GetConfig().RATIO(), 0.1f);
    EXPECT_EQ(layer._layer_output_dropout.GetConfig().RATIO(), 0.2f);
}

class IntermediateBuffers : public ::testing::TestWithParam<int> {};

// The seven pointers are stored in order; the first null one stops the call
// with its text and leaves the earlier ones stored.
TEST_P(IntermediateBuffers, NullPointerStopsWithItsText)
{
    const int null_at = GetParam();
    auto layer = make_layer<float>({1, 64, 4, 256, 128});
    // The test uses these arrays only for their addresses, which are all different, so a pointer
    // stored in the wrong slot is noticed. Their contents are left uninitialized.
    uint8_t masks[3];
    float stats[4];
    uint8_t* mask_args[3] = {&masks[0], &masks[1], &masks[2]};
    float* stat_args[4] = {&stats[0], &stats[1], &stats[2], &stats[3]};
    if (null_at < 3) mask_args[null_at] = nullptr;
    // Positions 3 to 6 fall on the four statistics: 5, for instance, clears stat_args[2], the
    // variance of the second normalization. Position 7 clears nothing and is the case where every
    // pointer is valid.
    if (null_at >= 3 && null_at < 7) stat_args[null_at - 3] = nullptr;

    const char* texts[] = {"Dropout mask is null.",   "Dropout mask is null.",
                           "Dropout mask is null.",   "Normalize variance is null.",
                           "Normalize mean is null.", "Normalize variance is null.",
                           "Normalize mean is null."};
    auto call = [&] {
        layer.SetIntermediateBuffers(mask_args[0], mask_args[1], mask_args[2], stat_args[0],
                                     stat_args[1], stat_args[2], stat_args[3]);
    };
    if (null_at < 7) {
        try {
            call();
            // FAIL returns from the test without throwing, so the handler below cannot mistake it
            // for the layer's own exception.
            FAIL() << "a null pointer was accepted at " << null_at;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), texts[null_at]);
        }
    } else {
        call();
    }

    // Both lists follow the argument order of SetIntermediateBuffers, so an index means the same
    // pointer in each.
    const void* stored[] = {layer._attn_prob_dropout.GetMask(),
                            layer._attn_output_dropout.GetMask(),
                            layer._layer_output_dropout.GetMask(),
                            layer._attn_layer_norm.GetVar(),
                            layer._attn_layer_norm.GetMean(),
                            layer._layer_norm.GetVar(),
                            layer._layer_norm.GetMean()};
    const void* given[] = {&masks[0], &masks[1], &masks[2], &stats[0],
                           &stats[1], &stats[2], &stats[3]};
    for (int i = 0; i < 7; ++i) {
        // With the null at position 4, pointers 0 to 3 must be stored and 4 to 6 still be null, as
        // they are in a new layer. At 7 all seven must match.
        EXPECT_EQ(stored[i], i < null_at ? given[i] : nullptr) << "pointer " << i;
    }
}

// Range leaves out its upper end, so the parameter runs from 0 to 7.
INSTANTIATE_TEST_SUITE_P(NullPosition, IntermediateBuffers, ::testing::Range(0, 8));

struct WorkspaceCase {
    uint32_t batch, seq, hidden, intermediate, heads;
    bool training, gelu_checkpoint;
    uint64_t expected;
};

std::ostream& operator<<(std::ostream& os, const WorkspaceCase& c)
{
    return os << "B=" << c.batch << " S=" << c.seq << " H=" << c.hidden << " I=" << c.intermediate
              << " N=" << c.heads << " training=" << c.training
              << " gelu_checkpoint=" << c.gelu_checkpoint;
}

class WorkspaceSize : public ::testing::TestWithParam<WorkspaceCase> {};

TEST_P(WorkspaceSize, CountsElementsInSixtyFourBitsAndKeepsTheLowHalf)
{
    const WorkspaceCase c = GetParam();
    // The conversion keeps the count modulo 2^32: the last case, 4,299,161,600, becomes 4,194,304,
    // while the smaller counts pass unchanged.
    const auto low_half = static_cast<uint32_t>(c.expected);
    EXPECT_EQ(workspace_elements<float>(c.batch, c.seq, c.hidden, c.intermediate, c.heads,
                                        c.training, c.gelu_checkpoint),
              c.expected);
    EXPECT_EQ(get_workspace_size<float>(c.batch, c.seq, c.hidden, c.intermediate, c.heads,
                                        c.training, c.gelu_checkpoint),
              low_half);
    // The half version must give the same number as the float one because the size is in elements,
    // not bytes.
    EXPECT_EQ(get_workspace_size<__half>(c.batch, c.seq, c.hidden, c.intermediate, c.heads,
                                         c.training, c.gelu_checkpoint),
              low_half);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WorkspaceSize,
    ::testing::Values(
        // W = 1,048,576; the feed-forward and attention terms tie at 4,194,304.
        WorkspaceCase{8, 128, 1024, 4096, 16, true, false, 10485760u},
        WorkspaceCase{8, 128, 1024, 4096, 16, true, true, 18874368u},
        WorkspaceCase{8, 128, 1024, 4096, 16, false, true, 4194304u},
        // The attention probabilities outgrow the intermediate activations.
        WorkspaceCase{2, 512, 64, 128, 4, true, false, 4587520u},
        WorkspaceCase{1, 1, 1, 1, 1, true, true, 10u},
        WorkspaceCase{0, 128, 1024, 4096, 16, true, true, 0u},
        // 4 * 1024 * 1024 * 1025 = 2^32 + 4,194,304.
        WorkspaceCase{1024, 1024, 1025, 4096, 16, false, false, 4299161600u}));

}  // namespace
