"""One host optimizer step over many parameters, against PyTorch and against memory bandwidth.

A step is bound by memory: it reads and writes every parameter, gradient and
state value once. Each case prints its time, the bandwidth it reaches over the
bytes it must move, that bandwidth as a share of a triad measured in the same
run, and its speed-up over the PyTorch optimizer doing the same step.

The bound is the faster of two triads measured in the same run (see
memory_bandwidth).

Run on an idle machine:
  TORVEX_MODULE_DIR=build/python /usr/bin/python3 bench/bench_host_optimizers.py [n [n_tiles]]
"""
import os
import sys
import time

import torch

sys.path.insert(0, os.environ.get("TORVEX_MODULE_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "python")))
import hostadagrad  # noqa: E402
import hostadam  # noqa: E402

REPEATS = 7


def best_time(run):
    """Fastest of REPEATS runs after one warm-up run, in seconds."""
    run()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def memory_bandwidth(n):
    """Bytes per second of the better of two triads over fp32 arrays, 12 bytes per element.

    a = b + s * c is the usual triad; its destination also costs the
    write-allocate read that the count leaves out. a += s * b reads what it
    writes, as the optimizers do, so it has none.
    """
    a, b, c = torch.zeros(n), torch.rand(n), torch.rand(n)
    triad = 12 * n / best_time(lambda: torch.add(b, c, alpha=0.5, out=a))
    in_place = 12 * n / best_time(lambda: a.add_(b, alpha=0.5))
    return triad, in_place


def state(n, dtype):
    params = torch.randn(n).to(dtype)
    return params, torch.randn(n).to(dtype) * 0.01


def torch_step(optimizer_class, params, grads, **options):
    """A PyTorch optimizer stepping the same tensors; None if it cannot."""
    theirs = torch.nn.Parameter(params.clone())
    theirs.grad = grads.clone()
    try:
        optimizer = optimizer_class([theirs], foreach=True, **options)
        optimizer.step()
    except (RuntimeError, TypeError):
        return None
    return optimizer.step


def adam_case(n, dtype):
    params, grads = state(n, dtype)
    exp_avg, exp_avg_sq = torch.zeros(n), torch.zeros(n)
    hostadam.create_adam(0, 1e-3, 0.9, 0.999, 1e-8, 0.0, True, False)
    steps = iter(range(1, 1 << 30))
    ours = lambda: hostadam.adam_update(0, next(steps), 1e-3, 0.9, 0.999, 1e-8, 0.01, True,
                                        params, grads, exp_avg, exp_avg_sq)
    theirs = torch_step(torch.optim.AdamW, params, grads, lr=1e-3, weight_decay=0.01)
    # params, grads read; params written; both moments read and written.
    element = params.element_size()
    return ours, theirs, 3 * element + 16, lambda: hostadam.destroy_adam(0)


def adagrad_case(n, dtype):
    params, grads = state(n, dtype)
    exp_avg_sq = torch.zeros(n)
    hostadagrad.create_adagrad(0, 1e-2, 1e-10, 0.0, False)
    ours = lambda: hostadagrad.adagrad_update(0, 1, 1e-2, 1e-10, 0.0, params, grads, exp_avg_sq)
    theirs = torch_step(torch.optim.Adagrad, params, grads, lr=1e-2, eps=1e-10)
    # params, grads and the accumulator read; params and the accumulator written.
    return ours, theirs, 3 * params.element_size() + 8, lambda: hostadagrad.destroy_adagrad(0)


CASES = [
    ("Adam fp32", adam_case, torch.float32),
    ("Adam fp16 params", adam_case, torch.float16),
    ("Adagrad fp32", adagrad_case, torch.float32),
]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000_000
    # Pass 0 to skip the three-tile step (4.3 GB of tensors).
    n_tiles = int(sys.argv[2]) if len(sys.argv) > 2 else 2 * 134_217_728 + 64
    triad, in_place = memory_bandwidth(n)
    print(f"{n} parameters, {torch.get_num_threads()} threads")
    print(f"triad a = b + s * c {triad / 1e9:.1f} GB/s, a += s * b {in_place / 1e9:.1f} GB/s")
    triad = max(triad, in_place)
    for name, case, dtype in CASES:
        ours, theirs, bytes_per_element, destroy = case(n, dtype)
        t_ours = best_time(ours)
        destroy()
        bandwidth = bytes_per_element * n / t_ours
        line = (f"{name:17s} {t_ours * 1e3:8.1f} ms  {bandwidth / 1e9:6.1f} GB/s over "
                f"{bytes_per_element} B/param = {bandwidth / triad:5.1%} of triad")
        if theirs is None:
            line += "  (PyTorch cannot step these tensors)"
        else:
            t_theirs = best_time(theirs)
            line += f"  PyTorch {t_theirs * 1e3:8.1f} ms, ours {t_theirs / t_ours:5.2f}x faster"
        print(line, flush=True)
    if n_tiles:
        tiled_adam(n_tiles, triad)


def tiled_adam(n, triad):
    """A step across three tiles of the engine: the third waits for its buffer's stream."""
    params, grads = state(n, torch.float32)
    exp_avg, exp_avg_sq = torch.zeros(n), torch.zeros(n)
    hostadam.create_adam(0, 1e-3, 0.9, 0.999, 1e-8, 0.0, True, False)
    t = best_time(lambda: hostadam.adam_update(0, 1, 1e-3, 0.9, 0.999, 1e-8, 0.01, True,
                                               params, grads, exp_avg, exp_avg_sq))
    hostadam.destroy_adam(0)
    bandwidth = 28 * n / t
    print(f"Adam fp32 {n} params (three tiles) {t * 1e3:8.1f} ms  {bandwidth / 1e9:6.1f} GB/s "
          f"= {bandwidth / triad:5.1%} of triad", flush=True)


if __name__ == "__main__":
    main()
