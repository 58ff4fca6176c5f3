"""Bad arguments are refused with a Python exception before any I/O, and a
read never writes past the tensor; so are methods of a handle whose __init__
never ran (in a child process, as they used to crash it)."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from test_swapio_support import (GUARD, PATHS, Guarded, Runner, file_bytes, stamp_bytes, stamped,
                                 write_file)

pytest_plugins = ["test_swapio_support"]

WHOLE_FILE = ["aio", "handle"]


def runner(swapio, path, block_size=4096, threads=1):
    return Runner.shared(swapio, path, block_size, 4, threads=threads)


def both_ways(swapio, path, t, filename, block_size=4096, threads=1):
    """Calls that must raise: a write, and a read of an existing file."""
    r = runner(swapio, path, block_size, threads)
    write_file(filename + ".in", stamp_bytes(t.numel() * t.element_size()))
    return [lambda: r.write(t, filename), lambda: r.read(t, filename + ".in")]


@pytest.mark.parametrize("path", PATHS)
def test_none_file_name(swapio, path):
    r = runner(swapio, path)
    for call in (r.write, r.read):
        with pytest.raises(TypeError, match="filename must be a str, not None"):
            call(stamped(4096), None)


@pytest.mark.parametrize("path", PATHS)
def test_non_contiguous_tensor(swapio, io_dir, path):
    t = stamped(8192, torch.int32).view(32, 64).t()
    for call in both_ways(swapio, path, t, f"{io_dir}/f"):
        with pytest.raises(ValueError, match="buffer must be contiguous"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_tensor_outside_host_memory(swapio, io_dir, path):
    t = torch.empty(4096, dtype=torch.uint8, device="meta")
    message = "host \\(CPU\\) tensor" if path in WHOLE_FILE else "host or GPU tensor"
    for call in both_ways(swapio, path, t, f"{io_dir}/f"):
        with pytest.raises(ValueError, match=message):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_misaligned_buffer_address(swapio, io_dir, path):
    t = Guarded(8192, shift=64).tensor
    for call in both_ways(swapio, path, t, f"{io_dir}/f"):
        with pytest.raises(ValueError, match=r"buffer address \d+ is not a multiple of the \d+-byte "
                                             "alignment that O_DIRECT needs"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_block_size_not_aligned(swapio, io_dir, path):
    for call in both_ways(swapio, path, stamped(16384), f"{io_dir}/f", block_size=1000):
        with pytest.raises(ValueError, match="block_size 1000 is not a multiple of the"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


# A slice of exactly one block is one request: its length is what fails,
# not the block size.
@pytest.mark.parametrize("path,threads,nbytes,block_size", [
    ("aio", 1, 1000, 4096), ("handle", 1, 4100, 4096), ("pwrite", 1, 1000, 4096),
    ("sync", 3, 3000, 4096), ("async", 2, 2 * 4100, 4096),
    ("aio", 1, 1000, 1000), ("sync", 2, 2000, 1000)])
def test_byte_count_not_aligned(swapio, io_dir, path, threads, nbytes, block_size):
    t = stamped(nbytes)
    for call in both_ways(swapio, path, t, f"{io_dir}/f", block_size=block_size, threads=threads):
        with pytest.raises(ValueError, match=rf"transfer length of {nbytes // threads} bytes is not"):
            call()
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("value", [0, -1])
@pytest.mark.parametrize("which", ["block_size", "queue_depth", "num_threads"])
def test_sizes_below_one(swapio, io_dir, which, value):
    args = {"block_size": 4096, "queue_depth": 4, "num_threads": 1}
    args[which] = value
    message = f"{which} must be at least 1, got {value}"
    with pytest.raises(ValueError, match=message):
        swapio.aio_handle(args["block_size"], args["queue_depth"], False, False, args["num_threads"])
    if which == "num_threads":
        return
    write_file(f"{io_dir}/in", stamp_bytes(4096))
    with pytest.raises(ValueError, match=message):
        swapio.aio_write(stamped(4096), f"{io_dir}/f", args["block_size"], args["queue_depth"],
                         False, False, False)
    with pytest.raises(ValueError, match=message):
        swapio.aio_read(Guarded(4096).tensor, f"{io_dir}/in", args["block_size"],
                        args["queue_depth"], False, False, False)
    assert not os.path.exists(f"{io_dir}/f")


@pytest.mark.parametrize("path", PATHS)
def test_file_larger_than_the_tensor_is_not_read(swapio, io_dir, capfd, path):
    filename = f"{io_dir}/big.bin"
    write_file(filename, stamp_bytes(16384))
    target = Guarded(8192)
    expected = [-1, 0] if path == "async" else [-1]
    assert runner(swapio, path, threads=2).read(target.tensor, filename) == expected
    assert (target.bytes() == 0x5A).all() and target.guards_intact()
    captured = capfd.readouterr()
    assert captured.err == (f"torvex_aio:  read of {filename} refused: file bytes 16384 > "
                            "buffer nbytes 8192\n")
    mismatch = "" if path in WHOLE_FILE else f"{filename}: buffer nbytes != file bytes 8192 != 16384\n"
    assert captured.out == mismatch


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
@pytest.mark.parametrize("path", PATHS)
def test_file_name_with_an_embedded_nul(swapio, io_dir, path, as_bytes):
    # A C string would stop at the NUL and name io_dir/x: nothing may be
    # written there or read from there.
    write_file(f"{io_dir}/x", stamp_bytes(4096))
    name = f"{io_dir}/x\x00.bak"
    r = runner(swapio, path)
    target = Guarded(4096)
    for call in (lambda: r.write(stamped(4096, salt=9), name.encode() if as_bytes else name),
                 lambda: r.read(target.tensor, name.encode() if as_bytes else name)):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call()
    assert (target.bytes() == GUARD).all() and target.guards_intact()
    assert np.array_equal(file_bytes(f"{io_dir}/x"), stamp_bytes(4096))
    assert os.listdir(io_dir) == ["x"]


UNINITIALISED = r"""
import json, sys
sys.path[:0] = [sys.argv[1]]
import torch, swapio
t = torch.zeros(4096, dtype=torch.uint8)
name = sys.argv[2]
calls = {"get_block_size": (), "get_queue_depth": (), "get_single_submit": (),
         "get_overlap_events": (), "get_thread_count": (), "read": (t, name, False),
         "write": (t, name, False), "pread": (t, name, False, False),
         "pwrite": (t, name, False, False), "sync_pread": (t, name), "sync_pwrite": (t, name),
         "async_pread": (t, name), "async_pwrite": (t, name), "wait": ()}
results = {}
handle = swapio.aio_handle.__new__(swapio.aio_handle)
for method, args in calls.items():
    try:
        results[method] = ["returned", getattr(handle, method)(*args)]
    except Exception as e:
        results[method] = [type(e).__name__, str(e)]
del handle
# __init__ after a refused call builds a working handle.
late = swapio.aio_handle.__new__(swapio.aio_handle)
try:
    late.get_thread_count()
except TypeError:
    pass
late.__init__(4096, 4, False, False, 2)
results["late"] = [late.get_thread_count(), late.get_block_size()]
print(json.dumps(results))
"""

HANDLE_METHODS = ["get_block_size", "get_queue_depth", "get_single_submit", "get_overlap_events",
                  "get_thread_count", "read", "write", "pread", "pwrite", "sync_pread",
                  "sync_pwrite", "async_pread", "async_pwrite", "wait"]


@pytest.fixture(scope="module")
def uninitialised_run(swapio, direct_io_root):
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", UNINITIALISED, os.path.dirname(swapio.__file__),
                           f"{direct_io_root}/uninitialised.bin"],
                          env=dict(os.environ, PYTHONPATH=here), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr  # no SIGFPE or SIGSEGV
    return json.loads(done.stdout.strip().splitlines()[-1]), direct_io_root


@pytest.mark.parametrize("method", HANDLE_METHODS)
def test_handle_whose_init_never_ran(uninitialised_run, method):
    results, root = uninitialised_run
    assert results[method] == ["TypeError", "aio_handle.__init__ was not called on this object"]
    assert not os.path.exists(f"{root}/uninitialised.bin")


def test_handle_initialised_late_works(uninitialised_run):
    assert uninitialised_run[0]["late"] == [2, 4096]
