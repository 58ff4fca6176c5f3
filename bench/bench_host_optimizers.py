"""One host optimizer step over many parameters, against PyTorch and against memory bandwidth.

A step is bound by memory: it reads and writes every parameter, gradient and
state value once. Each case prints its time, the bandwidth it reaches over the
bytes it must move, that bandwidth as a share of a triad measured in the same
run, and its speed-up over the PyTorch optimizer doing the same step.

The bound is the faster of two triads measured in the same run (see
Bound); the runs of a case alternate with the triads.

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
from memory_bound import Bound  # noqa: E402

REPEATS = 7


def best_times(runs):
    """Fastest of REPEATS runs of each callable, in seconds, after one warm-up run each.

    The runs alternate, so that a change of load on the machine affects every
    one of them alike.
    """
    for run in runs:
        run()
    times = [[] for _ in runs]
    for _ in range(REPEATS):
        for run, spent in zip(runs, times):
            start = time.perf_counter()
            run()
            spent.append(time.perf_counter() - start)
    return [min(spent) for spent in times]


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


def report(name, n, bytes_per_element, bound, t_ours, t_bound, t_theirs=None):
    bandwidth = bytes_per_element * n / t_ours
    triad = bound.bandwidth(t_bound)
    line = (f"{name:24s} {t_ours * 1e3:7.1f} ms {bandwidth / 1e9:6.1f} GB/s over "
            f"{bytes_per_element} B/param = {bandwidth / triad:6.1%} of triad {triad / 1e9:5.1f} GB/s")
    if t_theirs is None:
        line += "  (no PyTorch counterpart)"
    else:
        line += f"  PyTorch {t_theirs * 1e3:7.1f} ms: ours {t_theirs / t_ours:5.2f}x faster"
    print(line, flush=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000_000
    # Pass 0 to skip the three-tile step (4.3 GB of tensors).
    n_tiles = int(sys.argv[2]) if len(sys.argv) > 2 else 2 * 134_217_728 + 64
    bound = Bound(n)
    print(f"{n} parameters, {torch.get_num_threads()} threads")
    for name, case, dtype in CASES:
        ours, theirs, bytes_per_element, destroy = case(n, dtype)
        runs = [ours] + bound.runs + ([theirs] if theirs else [])
        t_ours, *t_bound = best_times(runs)
        t_theirs = t_bound.pop() if theirs else None
        destroy()
        del ours, theirs, runs  # free this case's tensors before the next one
        report(name, n, bytes_per_element, bound, t_ours, t_bound, t_theirs)
    if n_tiles:
        tiled_adam(n_tiles, bound)


def tiled_adam(n, bound):
    """A step across three tiles of the engine: the third waits for its buffer's stream."""
    params, grads = state(n, torch.float32)
    exp_avg, exp_avg_sq = torch.zeros(n), torch.zeros(n)
    hostadam.create_adam(0, 1e-3, 0.9, 0.999, 1e-8, 0.0, True, False)
    ours = lambda: hostadam.adam_update(0, 1, 1e-3, 0.9, 0.999, 1e-8, 0.01, True,
                                        params, grads, exp_avg, exp_avg_sq)
    t_ours, *t_bound = best_times([ours] + bound.runs)
    hostadam.destroy_adam(0)
    report("Adam fp32, three tiles", n, 28, bound, t_ours, t_bound)


if __name__ == "__main__":
    main()
