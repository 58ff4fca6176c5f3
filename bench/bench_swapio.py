#!/usr/bin/python3
"""swapio throughput beside its counterparts, in one run.

File I/O: a 2 GiB tensor written and read with the aio handle (block size
1 MiB, queue depth 8 and 32, 1 and 4 workers) against fio's libaio engine
with O_DIRECT, the same block size, depth and job count over the same file,
and against torch.save/torch.load (fsync'd, page cache dropped before the
load). A virtual disk's rate drifts from one second to the next, so each row
gives the best rate of each side and two ratios over turns taken alternately:
of the best runs, and the median of the turns' own ratios. Beside the rates
stand the CPU seconds each side spent, which depend far less than the rates on
a shared or virtual device. Host copy: torvex_memcpy of 1G floats against
torch.Tensor.copy_ and the memory bandwidth of a triad.

Run: TORVEX_MODULE_DIR=<build>/python /usr/bin/python3 bench/bench_swapio.py
[--gib N] [--floats N] [--repeat N]
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.environ.get("TORVEX_MODULE_DIR", os.path.join(ROOT, "build", "python")),
                os.path.join(ROOT, "tests")]
import swapio  # noqa: E402
from memory_bound import Bound  # noqa: E402
from test_swapio_support import aligned, direct_io_candidates, find_direct_io_dir  # noqa: E402

MIB = 1 << 20
GB = 1e9


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best_time(fn, repeat):
    return min(seconds(fn) for _ in range(repeat))


def completes(call, *args):
    """A timed callable for one synchronous parallel operation that checks it succeeded."""
    def run():
        assert call(*args) == 1, "swapio operation failed"
    return run


def measured(fn, nbytes):
    """A callable running fn once and returning (bytes/s, CPU seconds of
    this process, every thread included)."""
    def run():
        before = resource.getrusage(resource.RUSAGE_SELF)
        rate = nbytes / seconds(fn)
        after = resource.getrusage(resource.RUSAGE_SELF)
        return rate, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return run


def turns(ours, theirs, repeat):
    """`repeat` pairs of (bytes/s, CPU seconds) runs, ours and theirs taken
    turn about so that drifts of the device or the host affect both alike."""
    return [(ours(), theirs()) for _ in range(repeat)]


def compared(pairs):
    """(best run of ours, best run of theirs, ratio of their rates, median of
    the turns' own ratios)."""
    ours, theirs = max(p[0] for p in pairs), max(p[1] for p in pairs)
    return ours, theirs, ours[0] / theirs[0], statistics.median(p[0][0] / p[1][0] for p in pairs)


RATE_HEADER = (f"{'swapio GB/s':>12} {'fio GB/s':>9} {'ratio':>6} {'median':>7} "
               f"{'swapio CPU s':>13} {'fio CPU s':>10}")


def rate_columns(pairs):
    (rate, cpu), (fio, fio_cpu), best, median = compared(pairs)
    return (f"{rate / GB:>12.3f} {fio / GB:>9.3f} {best:>6.2f} {median:>7.2f} "
            f"{cpu:>13.3f} {fio_cpu:>10.3f}")


def fio_rate(filename, rw, nbytes, depth, jobs):
    """(aggregate bytes/s, CPU seconds of all jobs) of one fio run over the file."""
    cmd = ["fio", "--name=swapio", f"--filename={filename}", f"--rw={rw}", "--bs=1M",
           f"--iodepth={depth}", "--ioengine=libaio", "--direct=1", f"--numjobs={jobs}",
           f"--size={nbytes // jobs}", f"--offset_increment={nbytes // jobs}",
           "--group_reporting", "--output-format=json"]
    job = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)["jobs"][0]
    return job[rw]["bw_bytes"], (job["usr_cpu"] + job["sys_cpu"]) / 100 * job[rw]["runtime"] / 1000


def drop_from_cache(filename):
    fd = os.open(filename, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def bench_file_io(directory, nbytes, repeat):
    tensor = aligned(nbytes)
    tensor.random_(0, 256)
    target = aligned(nbytes)
    target.zero_()
    filename = os.path.join(directory, "tensor.bin")
    have_fio = shutil.which("fio") is not None

    # Lay the file out once so that every timed write goes over allocated blocks.
    warm = swapio.aio_handle(MIB, 32, False, True, 4)
    assert warm.sync_pwrite(tensor, filename) == 1
    del warm

    print(f"file I/O, {nbytes / (1 << 30):.1f} GiB in {directory}, block size 1 MiB, overlapped "
          f"engine, {repeat} turns about with fio")
    print(f"{'depth':>5} {'workers':>7} {'op':>5} {RATE_HEADER}")
    for depth in (8, 32):
        for workers in (1, 4):
            h = swapio.aio_handle(MIB, depth, False, True, workers)
            for op in ("write", "read"):
                ours = completes(h.sync_pwrite, tensor, filename) if op == "write" \
                    else completes(h.sync_pread, target, filename)
                theirs = (lambda: fio_rate(filename, op, nbytes, depth, workers)) if have_fio \
                    else (lambda: (float("nan"), float("nan")))
                pairs = turns(measured(ours, nbytes), theirs, repeat)
                print(f"{depth:>5} {workers:>7} {op:>5} {rate_columns(pairs)}", flush=True)
            del h
    if not have_fio:
        print("fio not found: install the fio package (scripts/setup.sh with TORVEX_WITH_BENCH_TOOLS=1)")

    saved = os.path.join(directory, "tensor.pt")

    def save():
        torch.save(tensor, saved)
        drop_from_cache(saved)

    t_save = best_time(save, repeat)
    t_load = best_time(lambda: (drop_from_cache(saved), torch.load(saved)), repeat)
    h = swapio.aio_handle(MIB, 32, False, True, 4)
    t_write = best_time(completes(h.sync_pwrite, tensor, filename), repeat)
    t_read = best_time(completes(h.sync_pread, target, filename), repeat)
    # fio wrote its own data over the file above; this read follows our write.
    assert torch.equal(target, tensor), "read back differs from what was written"
    print(f"torch.save {nbytes / t_save / GB:.3f} GB/s, torch.load {nbytes / t_load / GB:.3f} GB/s; "
          f"swapio (depth 32, 4 workers) write {t_save / t_write:.2f}x, read {t_load / t_read:.2f}x as fast")


def bench_memcpy(n, repeat):
    src = torch.rand(n)
    dest = torch.zeros(n)
    # A copy reads and writes every byte once: its traffic is twice its size.
    traffic = 2 * n * 4
    bound = Bound(max(n // 4, 1))
    runs = [measured(lambda: swapio.torvex_memcpy(dest, src), traffic),
            measured(lambda: dest.copy_(src), traffic)] + \
        [measured(run, 12 * bound.n) for run in bound.runs]
    rates = [max(results)[0] for results in zip(*[[run() for run in runs] for _ in range(repeat)])]
    ours, theirs, triad = rates[0], rates[1], max(rates[2:])
    swapio.torvex_memcpy(dest, src)
    assert torch.equal(dest, src)
    # Both copies run on the same OpenMP team, whose size PyTorch sets.
    print(f"host copy of {n} floats ({n * 4 / (1 << 30):.1f} GiB), best of {repeat}, "
          f"{torch.get_num_threads()} threads")
    print(f"torvex_memcpy {ours / GB:.2f} GB/s, copy_ {theirs / GB:.2f} GB/s (memory traffic), "
          f"ratio {ours / theirs:.2f}; memory bandwidth (triad) {triad / GB:.2f} GB/s, "
          f"torvex_memcpy {ours / triad:.0%} of it")


def bench_file_io_in_direct_io_dir(nbytes, repeat):
    directory = find_direct_io_dir()
    if directory is None:
        print("no directory on a file system with O_DIRECT support among "
              + ", ".join(direct_io_candidates()) + "; set TMPDIR to one. File I/O skipped.")
        return
    work = tempfile.mkdtemp(prefix="swapio-bench-", dir=directory)
    try:
        bench_file_io(work, nbytes, repeat)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gib", type=float, default=2.0, help="tensor size for file I/O (0: skip)")
    parser.add_argument("--floats", type=int, default=1 << 30, help="floats for the host copy")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    if args.gib > 0:
        bench_file_io_in_direct_io_dir(int(args.gib * (1 << 30)) // MIB * MIB, args.repeat)
    bench_memcpy(args.floats, args.repeat)


if __name__ == "__main__":
    main()
