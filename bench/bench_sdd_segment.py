"""sparselayout.sdd_segment against the plain Python segmentation, on layouts
of 16 heads x 256 x 256 blocks at several densities, then how our time grows
with the number of blocks.

Run: TORVEX_MODULE_DIR=build/python /usr/bin/python3 bench/bench_sdd_segment.py
"""
import os
import sys
import time

import torch

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TORVEX_MODULE_DIR", os.path.join(_ROOT, "build", "python")))
sys.path.insert(0, os.path.join(_ROOT, "tests"))

import sparselayout  # noqa: E402
from sdd_segment_reference import sdd_segment_reference  # noqa: E402

HEADS = 16
START_WIDTH = 8


def layout_of(heads, blocks, density, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return (torch.rand(heads, blocks, blocks, generator=generator) < density).to(torch.int32)


def best_seconds(run, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def ours_seconds(layout, repeats=5):
    # Each run clears its layout, so it segments a fresh copy (the copy is
    # timed too; it is small next to the segmentation).
    return best_seconds(lambda: sparselayout.sdd_segment(layout.clone(), START_WIDTH), repeats)


def main():
    print(f"sdd_segment, {HEADS} heads x 256 x 256 blocks, start width {START_WIDTH}, "
          f"{torch.get_num_threads()} threads")
    for density in (0.05, 0.25, 0.5, 0.9):
        layout = layout_of(HEADS, 256, density)
        ours = ours_seconds(layout)
        as_lists = layout.tolist()
        reference = best_seconds(lambda: sdd_segment_reference([[row[:] for row in h] for h in as_lists],
                                                                START_WIDTH), 1)
        print(f"density {density:4.2f}: ours {ours * 1e3:9.2f} ms   plain Python {reference * 1e3:10.1f} ms   "
              f"Python/ours = {reference / ours:7.1f}x")

    print(f"growth with the number of blocks (ours, density 0.5, {HEADS} heads):")
    previous = None
    for blocks in (32, 64, 128, 256, 512):
        layout = layout_of(HEADS, blocks, 0.5)
        seconds = ours_seconds(layout)
        count = layout.numel()
        growth = f"   x{seconds / previous:5.2f} for x4 blocks" if previous else ""
        print(f"  {HEADS} x {blocks:3d} x {blocks:3d} = {count:8d} blocks: {seconds * 1e3:8.2f} ms, "
              f"{seconds / count * 1e9:6.1f} ns per block{growth}")
        previous = seconds


if __name__ == "__main__":
    main()
