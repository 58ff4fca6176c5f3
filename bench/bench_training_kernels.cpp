// The training kernels on the CPU platform against the same operations in
// PyTorch on this CPU, over the tensors of one layer (batch 8, sequence 128,
// hidden 1024, 16 heads): attention softmax forward, layer norm forward and
// backward, dropout. Prints both times and ours / PyTorch.
#include <torch/torch.h>

#include "context_random.h"
#include "custom_hip_layers.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

// The dropout launchers draw their offsets from the training context; the
// benchmark keeps that state itself.
std::pair<uint64_t, uint64_t> torvex_context_increment_offset(uint64_t increment)
{
    // The count lives as long as the process, so dropout calls never get the same offset twice:
    // increments of 100 and then 50 return offsets 0 and 100 and leave 150. The first number of
    // the pair stays fixed, which makes the sequence the same on every run. The counter has no
    // lock, so calls must not overlap.
    static uint64_t offset = 0;
    const uint64_t before = offset;
    offset += increment;
    return {1234, before};
}

namespace {

constexpr int kBatch = 8;
constexpr int kSeq = 128;
constexpr int kHidden = 1024;
constexpr int kHeads = 16;
// Batch and sequence are folded into one row dimension, 8 * 128 = 1024, for the layer norm and the
// hidden-size dropout.
constexpr int kRows = kBatch * kSeq;
constexpr float kEpsilon = 1e-12f;
constexpr float kDropoutRatio = 0.1f;

// Median of `repeats` timed calls after two warm-up calls, in milliseconds.
double median_ms(const std::function<void()>& run, int repeats = 21)
{
    // The untimed calls take the cost of first use, such as page faults on freshly allocated
    // outputs and the start of thread pools.
    run();
    run();
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    // Only the middle element has to be in place, so a partial sort is enough. With 21 repeats it
    // is index 10, with ten times on either side; an even count would give the upper of the two
    // middle times. At least one repeat is required.
    std::nth_element(ms.begin(), ms.begin() + repeats / 2, ms.end());
    return ms[repeats / 2];
}

// All calls of ours finish before the first PyTorch call, and a ratio below 1 means ours is
// faster. Callers may rely on ours having filled its output tensors by the time this returns.
void report(const char* name, const std::function<void()>& ours,
            const std::function<void()>& pytorch)
{
    const double ours_ms = median_ms(ours);
    const double torch_ms = median_ms(pytorch);
    std::printf("%-40s ours %8.3f ms   PyTorch %8.3f ms   ours/PyTorch %6.2f\n", name, ours_ms,
                torch_ms, ours_ms / torch_ms);
}

template <typename T>
T* data(const at::Tensor& t)
{
    // The cast is unchecked: T must be the tensor's element type, as with uint8_t for the kUInt8
    // dropout mask.
    return static_cast<T*>(t.data_ptr());
}

void bench_softmax()
{
    const at::Tensor scores = torch::randn({kBatch, kHeads, kSeq, kSeq});
    at::Tensor mask = torch::zeros({kBatch, 1, 1, kSeq});
    // The last 16 of the 128 key positions are masked. Adding -10000 to a score drives its softmax
    // weight to zero, as padding does in a real batch.
    mask.index_put_({torch::indexing::Slice(), 0, 0, torch::indexing::Slice(kSeq - 16)}, -10000.0f);
    // The launcher gets a copy as its only score buffer, so nothing it writes there can change the
    // scores that PyTorch reads.
    at::Tensor ours = scores.clone();
    report(
        "attention softmax forward [8,16,128,128]",
        [&] {
            launch_attn_softmax<float>(data<float>(ours), data<float>(mask), kBatch, kHeads, kSeq,
                                       nullptr);
        },
        [&] { (void)torch::softmax(scores + mask, -1); });
}

void bench_layer_norm()
{
    const at::Tensor x = torch::randn({kRows, kHidden});
    const at::Tensor gamma = torch::rand({kHidden}) + 0.5;
    const at::Tensor beta = torch::randn({kHidden});
    const at::Tensor dy = torch::randn({kRows, kHidden});
    // The variances and means hold one value per row. The forward benchmark fills them and the
    // backward benchmark reads them, so the two must stay in this order.
    at::Tensor vals = torch::empty_like(x), vars = torch::empty({kRows}),
               means = torch::empty({kRows});
    at::Tensor gamma_grad = torch::empty({kHidden}), betta_grad = torch::empty({kHidden});
    at::Tensor inp_grad = torch::empty_like(x);
    report(
        "layer norm forward [1024,1024]",
        [&] {
            launch_bias_residual_layer_norm<float>(
                data<float>(vals), data<float>(x), data<float>(gamma), data<float>(beta), kEpsilon,
                kRows, kHidden, nullptr, true, true, data<float>(vars), data<float>(means));
        },
        [&] { (void)at::native_layer_norm(x, {kHidden}, gamma, beta, kEpsilon); });

    // PyTorch's backward needs the row statistics of its own forward, elements 1 and 2 of this
    // tuple. They are computed once here so that the forward pass is not counted in the backward
    // time.
    const auto saved = at::native_layer_norm(x, {kHidden}, gamma, beta, kEpsilon);
    // Both entries are null, which is HIP's default stream.
    hipStream_t streams[2] = {nullptr, nullptr};
    report(
        "layer norm backward [1024,1024]",
        [&] {
            launch_layerNorm_backward<float>(data<float>(dy), data<float>(x), data<float>(vars),
                                             data<float>(means), data<float>(gamma),
                                             data<float>(gamma_grad), data<float>(betta_grad),
                                             data<float>(inp_grad), kRows, kHidden, streams);
        },
        [&] {
            (void)at::native_layer_norm_backward(dy, x, {kHidden}, std::get<1>(saved),
                                                 std::get<2>(saved), gamma, beta,
                                                 {true, true, true});
        });
}

// The layer's two dropout shapes: the attention probabilities and the
// hidden-size outputs.
void bench_dropout(const char* name, at::IntArrayRef shape)
{
    const at::Tensor x = torch::randn(shape);
    at::Tensor out = torch::empty_like(x);
    // One byte per element of the input, with the same shape.
    at::Tensor mask = torch::empty(shape, torch::kUInt8);
    const int total = static_cast<int>(x.numel());
    // The launcher takes a flat element count and the length of the last dimension: 2,097,152 and
    // 128 for the attention shape, 1,048,576 and 1024 for the hidden one.
    const int dim = static_cast<int>(shape.back());
    report(
        name,
        [&] {
            launch_dropout<float>(data<float>(out), data<float>(x), data<uint8_t>(mask), total, dim,
                                  kDropoutRatio, nullptr, false);
        },
        [&] { (void)torch::dropout(x, kDropoutRatio, true); });
}

}  // namespace

int main()
{
    // A fixed seed gives every run the same input tensors.
    torch::manual_seed(0);
    // Without this guard PyTorch could record autograd state, which would add work to its side of
    // the comparison.
    at::NoGradGuard no_grad;
    std::printf(
        "float32, batch %d, sequence %d, hidden %d, %d heads; %d OpenMP threads, PyTorch %d "
        "threads\n",
        kBatch, kSeq, kHidden, kHeads, omp_get_max_threads(), at::get_num_threads());
    bench_softmax();
    bench_layer_norm();
    bench_dropout("dropout forward [8,16,128,128]", {kBatch, kHeads, kSeq, kSeq});
    bench_dropout("dropout forward [1024,1024]", {kRows, kHidden});
    return 0;
}
