"""One fused transformer layer against torch.nn.TransformerEncoderLayer of the
same sizes, on this machine's CPU: forward, and forward plus backward.

Both layers are pre-layer-norm BERT layers with GELU, dropout 0.1 in training
mode, in fp32: batch 8, sequence 128, hidden 1024, 16 heads, intermediate
4096. Each case prints the best time of several runs for both and the ratio
(ours / PyTorch; below 1 means ours is faster).

Run on an idle machine:
  TORVEX_MODULE_DIR=build/python /usr/bin/python3 bench/bench_transformer_layer.py [module]
with module fusedlayer (default) or stochlayer.
"""
import importlib
import os
import sys
import time

import torch

sys.path.insert(0, os.environ.get("TORVEX_MODULE_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "python")))

BATCH, SEQ, HIDDEN, HEADS, INTERMEDIATE = 8, 128, 1024, 16, 4096
DROPOUT = 0.1
REPEATS = 5


def best_time(run):
    """Fastest of REPEATS runs after one warm-up run, in seconds."""
    run()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def parameters():
    h, i = HIDDEN, INTERMEDIATE
    g = torch.Generator().manual_seed(0)

    def rand(*shape, scale=0.02, offset=0.0):
        return offset + scale * torch.randn(*shape, generator=g)

    return [rand(3 * h, h), rand(3 * h), rand(h, h), rand(h), rand(h, offset=1.0), rand(h),
            rand(i, h), rand(i), rand(h, i), rand(h), rand(h, offset=1.0), rand(h)]


def fused_layer(module):
    module.create_transformer_layer_fp32(0, BATCH, HIDDEN, HEADS, INTERMEDIATE, DROPOUT, DROPOUT,
                                         1e-12, 42, True, False, False, False, False, False)
    x = torch.randn(BATCH, SEQ, HIDDEN)
    mask = torch.zeros(BATCH, 1, 1, SEQ)
    params = parameters()
    grad = torch.randn(BATCH, SEQ, HIDDEN)

    def forward():
        return module.forward_fp32(0, x, mask, *params, True, True, False, False, False)

    def forward_backward():
        saved = forward()
        return module.backward_fp32(0, grad, *saved, x, mask, *params)

    return forward, forward_backward


def torch_layer():
    layer = torch.nn.TransformerEncoderLayer(HIDDEN, HEADS, INTERMEDIATE, DROPOUT,
                                             activation="gelu", batch_first=True,
                                             norm_first=True)
    layer.train()
    x = torch.randn(BATCH, SEQ, HIDDEN, requires_grad=True)
    grad = torch.randn(BATCH, SEQ, HIDDEN)

    def forward():
        with torch.no_grad():
            return layer(x)

    def forward_backward():
        layer.zero_grad(set_to_none=True)
        x.grad = None
        layer(x).backward(grad)

    return forward, forward_backward


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "fusedlayer"
    module = importlib.import_module(name)
    print(f"{name} against torch.nn.TransformerEncoderLayer: batch {BATCH}, sequence {SEQ}, "
          f"hidden {HIDDEN}, {HEADS} heads, intermediate {INTERMEDIATE}, fp32, dropout {DROPOUT}, "
          f"{torch.get_num_threads()} threads")
    ours = fused_layer(module)
    theirs = torch_layer()
    for case, our_run, their_run in zip(("forward", "forward+backward"), ours, theirs):
        our_time = best_time(our_run)
        their_time = best_time(their_run)
        print(f"{case:17s} {name} {our_time * 1e3:8.1f} ms   PyTorch {their_time * 1e3:8.1f} ms"
              f"   ratio {our_time / their_time:5.2f}")


if __name__ == "__main__":
    main()
