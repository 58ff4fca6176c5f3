"""Sizes beyond what the system supplies fail the call cleanly: a queue depth
that the kernel refuses costs no memory per request slot, a handle whose
workers cannot all start raises after ending the ones that did, and a wait
that raises leaves the handle usable.

Each runs in a child with a bounded address space, so that a fault raises
there instead of exhausting the machine's memory."""
import json
import os
import re
import resource
import subprocess
import sys

import numpy as np
import pytest

from test_swapio_support import file_bytes, stamp_bytes

pytest_plugins = ["test_swapio_support"]

HERE = os.path.dirname(os.path.abspath(__file__))
STACK = 8 << 20  # each worker's stack, so that the thread test runs out early

CHILD = r"""
import json, os, resource, sys
sys.path[:0] = [sys.argv[1]]
import swapio
from test_swapio_support import Guarded, stamped, write_file, stamp_bytes

def address_space():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))

def threads():
    return len(os.listdir("/proc/self/task"))

def outcome(call):
    try:
        return call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"

resource.setrlimit(resource.RLIMIT_AS, (address_space() + (256 << 20), resource.RLIM_INFINITY))
scenario, work, size = sys.argv[2], sys.argv[3], int(sys.argv[4])
results = {}
if scenario == "depth":
    write_file(f"{work}/in.bin", stamp_bytes(4096))
    results["aio_write"] = outcome(lambda: swapio.aio_write(stamped(4096), f"{work}/out.bin", 4096,
                                                             size, False, False, False))
    results["aio_read"] = outcome(lambda: swapio.aio_read(Guarded(4096).tensor, f"{work}/in.bin",
                                                           4096, size, False, True, False))
    def through_handle():
        h = swapio.aio_handle(4096, size, False, False, 1)
        return [h.write(stamped(4096), f"{work}/h.bin", False),
                h.sync_pwrite(stamped(4096), f"{work}/p.bin")]
    results["handle"] = outcome(through_handle)
elif scenario == "readback":
    # The write lands; its read-back would need the whole file in memory.
    h = swapio.aio_handle(4096, 4, False, False, 2)
    fds = len(os.listdir("/proc/self/fd"))
    results["pwrite"] = outcome(lambda: h.pwrite(stamped(8192, salt=4), f"{work}/sparse.bin",
                                                 True, False))
    results["fds_left"] = len(os.listdir("/proc/self/fd")) - fds
    results["wait"] = h.wait()
    results["after"] = h.sync_pwrite(stamped(8192, salt=3), f"{work}/after.bin")
else:
    before = threads()
    results["pool"] = outcome(
        lambda: swapio.aio_handle(4096, 4, False, False, size).get_thread_count())
    results["threads_left"] = threads() - before
    h = swapio.aio_handle(4096, 4, False, False, 2)
    results["after"] = h.sync_pwrite(stamped(8192, salt=3), f"{work}/after.bin")
print(json.dumps(results))
"""


def limit_stack():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    size = STACK if hard == resource.RLIM_INFINITY else min(STACK, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (size, hard))


def run_child(swapio, io_dir, scenario, size):
    """The child's results and what it wrote on standard error."""
    module_dir = os.path.dirname(swapio.__file__)
    done = subprocess.run([sys.executable, "-c", CHILD, module_dir, scenario, io_dir, str(size)],
                          env=dict(os.environ, PYTHONPATH=HERE), preexec_fn=limit_stack,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def test_queue_depth_the_kernel_refuses_fails_without_allocating_slots(swapio, io_dir):
    results, err = run_child(swapio, io_dir, "depth", 2**31 - 1)
    assert results == {"aio_write": -1, "aio_read": -1, "handle": [-1, -1]}
    lines = err.splitlines()
    code = re.fullmatch(r"torvex_aio:  io_queue_init failed error = (11|22)", lines[0]).group(1)
    failure = f"torvex_aio:  io_queue_init failed error = {code}"
    assert lines == [failure, f"torvex_aio:  aio write failed on {io_dir}/out.bin error = {code}",
                     failure, f"torvex_aio:  aio read failed on {io_dir}/in.bin error = {code}",
                     failure, f"torvex_aio:  aio write failed on {io_dir}/h.bin error = {code}",
                     failure, f"torvex_aio:  aio write failed on {io_dir}/p.bin error = {code}"]


def test_workers_that_cannot_start_fail_the_handle_and_the_others_end(swapio, io_dir):
    # 256 MiB of address space hold at most 32 worker stacks of 8 MiB. The
    # workers that never start release their kernel contexts one by one,
    # each waiting for the kernel, so there are few of them.
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < STACK:
        pytest.skip(f"stacks are limited to {hard} bytes here")
    results, err = run_child(swapio, io_dir, "threads", 64)
    assert re.fullmatch(r"RuntimeError: aio_handle could not start worker thread \d+ of 64: .+",
                        results["pool"])
    assert results["threads_left"] == 0
    assert results["after"] == 1
    assert np.array_equal(file_bytes(f"{io_dir}/after.bin"), stamp_bytes(8192, 3))
    assert err == ""


@pytest.mark.unsanitized("AddressSanitizer's allocator reports a 1 TiB request as an error and "
                         "stops the process instead of failing it with std::bad_alloc")
def test_wait_that_raises_leaves_nothing_pending(swapio, io_dir):
    # A sparse file of 1 TiB: its validation read-back cannot be allocated.
    sparse = f"{io_dir}/sparse.bin"
    with open(sparse, "wb") as f:
        try:
            f.truncate(1 << 40)
        except OSError as e:
            pytest.skip(f"no sparse file of 1 TiB here: {e}")
    results, err = run_child(swapio, io_dir, "readback", 0)
    assert results == {"pwrite": "MemoryError: std::bad_alloc", "fds_left": 0, "wait": 0,
                       "after": 1}
    assert np.array_equal(file_bytes(f"{io_dir}/after.bin"), stamp_bytes(8192, 3))
    with open(sparse, "rb") as f:
        assert np.array_equal(np.frombuffer(f.read(8192), np.uint8), stamp_bytes(8192, 4))
    assert err == ""
