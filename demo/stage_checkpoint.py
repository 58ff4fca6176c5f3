"""Stage 2: the trained parameters and the optimizer state written with
swapio's handle (asynchronous parallel writes, then `wait`) into a temporary
directory on a file system that takes O_DIRECT, read back the same way,
compared bit for bit, and training resumed from the read copy."""
import mmap
import os
import tempfile

import torch

import swapio

from model import ROOT, fused_training_layer
from report import Stopwatch
from training import FlatParameters, HostAdamTraining, max_difference, train_side_by_side

ALIGN = 4096  # O_DIRECT wants buffers, offsets and lengths on this boundary
THREADS, BLOCK_SIZE, QUEUE_DEPTH = 4, 1 << 20, 8
SLICE = THREADS * ALIGN  # every worker's slice of a file starts and ends aligned
# A fresh optimizer starts its decay powers with pow() where the running one
# multiplies step by step; they may differ in the last bit.
RESUME_TOLERANCE = 1e-5


def supports_direct_io(directory):
    """True if a page can be written with O_DIRECT in a fresh directory below
    `directory` (tmpfs, for one, refuses it)."""
    try:
        probe_dir = tempfile.mkdtemp(prefix="torvex-demo-probe-", dir=directory)
    except OSError:
        return False
    path = os.path.join(probe_dir, "probe")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o600)
        try:
            return os.write(fd, mmap.mmap(-1, ALIGN)) == ALIGN  # anonymous maps are page aligned
        finally:
            os.close(fd)
    except OSError:
        return False
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(probe_dir)


def direct_io_dir():
    candidates = [os.environ.get("TMPDIR"), "/var/tmp", "/tmp", os.path.join(ROOT, "build"),
                  os.getcwd()]
    for candidate in candidates:
        if candidate and os.path.isdir(candidate) and supports_direct_io(candidate):
            return candidate
    raise RuntimeError("no directory on a file system with O_DIRECT support among "
                       + ", ".join(c for c in candidates if c) + "; set TMPDIR to one")


def aligned_bytes(nbytes):
    """A zeroed uint8 tensor of nbytes rounded up to whole slices, starting
    on an ALIGN boundary."""
    padded = -(-nbytes // SLICE) * SLICE
    backing = torch.zeros(padded + ALIGN, dtype=torch.uint8)
    start = -backing.data_ptr() % ALIGN
    return backing[start:start + padded]


def as_bytes(t):
    return t.view(-1).view(torch.uint8)


def staged(t):
    """An aligned copy of t's bytes made with swapio's parallel host copy."""
    buffer = aligned_bytes(t.numel() * t.element_size())
    swapio.torvex_memcpy(buffer[:t.numel() * t.element_size()].view(torch.float32),
                         as_bytes(t).view(torch.float32))
    return buffer


def write_and_read(handle, state, directory):
    """The files written from `state` and read back into new aligned buffers:
    (read buffers, write seconds, read seconds)."""
    paths = {name: os.path.join(directory, f"{name}.bin") for name in state}
    write, read = Stopwatch(), Stopwatch()
    with write:
        buffers = {name: staged(t) for name, t in state.items()}
        for name, buffer in buffers.items():
            if handle.async_pwrite(buffer, paths[name]) != 0:
                raise RuntimeError(f"async_pwrite of {paths[name]} failed")
        if handle.wait() != len(buffers):
            raise RuntimeError("wait did not complete every write")
    with read:
        copies = {name: aligned_bytes(buffer.numel()) for name, buffer in buffers.items()}
        for name, copy in copies.items():
            if handle.async_pread(copy, paths[name]) != 0:
                raise RuntimeError(f"async_pread of {paths[name]} failed")
        if handle.wait() != len(copies):
            raise RuntimeError("wait did not complete every read")
    return copies, write.seconds, read.seconds


def torch_save_and_load(state, directory):
    path = os.path.join(directory, "state.pt")
    write, read = Stopwatch(), Stopwatch()
    with write:
        torch.save(state, path)
    with read:
        loaded = torch.load(path)
    return loaded, write.seconds, read.seconds


def differing_bytes(original, copy):
    """How many bytes of `original` the read-back copy does not reproduce."""
    nbytes = original.numel() * original.element_size()
    return int((as_bytes(original) != copy[:nbytes]).sum())


def round_trip(report, state):
    """Writes `state` with swapio and torch.save, reads it back with both,
    checks both copies bit for bit; swapio's copies, as tensors like the
    state's."""
    nbytes = sum(t.numel() * t.element_size() for t in state.values())
    handle = swapio.aio_handle(BLOCK_SIZE, QUEUE_DEPTH, False, True, THREADS)
    root = direct_io_dir()
    with tempfile.TemporaryDirectory(prefix="torvex-demo-", dir=root) as directory:
        copies, write_s, read_s = write_and_read(handle, state, directory)
        loaded, save_s, load_s = torch_save_and_load(state, directory)
    differing = sum(differing_bytes(t, copies[name]) for name, t in state.items())
    torch_differing = sum(differing_bytes(t, as_bytes(loaded[name])) for name, t in state.items())
    print(f"Checkpoint: {nbytes / 1e6:.1f} MB in {len(state)} files in a temporary directory "
          f"under {root}")
    print(f"  swapio, {THREADS} workers, O_DIRECT: write {nbytes / write_s / 1e9:.2f} GB/s, "
          f"read {nbytes / read_s / 1e9:.2f} GB/s; {differing} bytes differ")
    print(f"  torch.save / torch.load:          write {nbytes / save_s / 1e9:.2f} GB/s, "
          f"read {nbytes / load_s / 1e9:.2f} GB/s; {torch_differing} bytes differ\n")
    report.check("checkpoint", f"swapio aio_handle: {len(state)} async_pwrite + wait, "
                 f"{len(state)} async_pread + wait", "torch.save / torch.load (bytes differing)",
                 differing + torch_differing, 0, write_s + read_s, save_s + load_s)
    return {name: copies[name][:t.numel() * t.element_size()].view(t.dtype)
            for name, t in state.items()}


def resume(report, training, state, batches):
    """A fresh optimizer on the read copy steps beside the original one."""
    resumed = HostAdamTraining(2, FlatParameters(training.model.templates, flat=state["params"]),
                               fused_training_layer, exp_avg=state["exp_avg"],
                               exp_avg_sq=state["exp_avg_sq"], step=int(state["step"][0]))
    (resumed_losses, resumed_s), (losses, uninterrupted_s) = train_side_by_side(
        resumed, training, batches)
    resumed.close()
    print("Resume: losses after the round trip / without it: "
          + ", ".join(f"{a:.5f} / {b:.5f}" for a, b in zip(resumed_losses, losses)) + "\n")
    report.check("resume", f"{len(batches)} more steps from the read copy",
                 "the same steps without the round trip (loss per step)",
                 max_difference(resumed_losses, losses), RESUME_TOLERANCE, resumed_s,
                 uninterrupted_s)


def run(report, training, resume_batches):
    state = {"params": training.master, "exp_avg": training.exp_avg,
             "exp_avg_sq": training.exp_avg_sq,
             "step": torch.tensor([training.step_number], dtype=torch.int64)}
    resume(report, training, round_trip(report, state), resume_batches)
