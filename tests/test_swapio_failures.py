"""Failed transfers are reported and return -1, never 0: requests that
complete with an error or short, and kernel contexts that cannot be made.

Transfer failures come from a file size limit (RLIMIT_FSIZE) in a child
process: a write at or beyond the limit fails with EFBIG, one that crosses it
is cut short at the limit."""
import errno
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from test_swapio_support import PATHS, Runner, file_bytes, stamp_bytes, stamped

pytest_plugins = ["test_swapio_support"]

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 8192

# (case, path, block size, workers, bytes, file size limit, engine) and what
# the engine reports: requests that fail, or one that stops short.
CASES = []
for path in PATHS:
    threads = 1 if path in ("aio", "handle") else 2
    for engine in [(False, False), (True, True)]:
        CASES.append((f"error-{path}-{int(engine[0])}{int(engine[1])}", path, 4096, threads,
                      16384, LIMIT, engine))
    # One request crosses the limit: the whole tensor in one block, or worker
    # 1's slice [8192, 16384) against a limit of 12288.
    block = 16384 if threads == 1 else 8192
    CASES.append((f"short-{path}", path, block, threads, 16384, 12288, (False, False)))
# Eight workers fail at once, each on its whole slice of one batch (all but
# the first request of worker 0): their reports must come out line by line.
CASES.append(("concurrent-sync", "sync", 4096, 8, 8 * 4 * 4096, 4096, (False, False)))

CHILD = r"""
import json, resource, sys
sys.path[:0] = [sys.argv[1]]
import swapio
from test_swapio_support import Runner, stamped
results = {}
for name, path, block, threads, nbytes, limit, engine, filename in json.loads(sys.argv[2]):
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    runner = Runner(swapio, path, block, 4, *engine, threads=threads)
    sys.stderr.write(f"<<{name}>>\n"); sys.stderr.flush()
    results[name] = runner.write(stamped(nbytes, salt=5), filename)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
# One wait over a good and a failing operation.
good, bad = sys.argv[3:5]
resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.RLIM_INFINITY))
h = swapio.aio_handle(4096, 4, False, False, 2)
sys.stderr.write("<<mixed>>\n"); sys.stderr.flush()
results["mixed"] = [h.async_pwrite(stamped(8192, salt=6), good),
                    h.async_pwrite(stamped(16384, salt=5), bad), h.wait(), h.wait()]
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def child_run(direct_io_root):
    work = os.path.join(direct_io_root, "limited")
    os.makedirs(work, exist_ok=True)
    cases = [list(c) + [f"{work}/{c[0]}.bin"] for c in CASES]
    env = dict(os.environ, PYTHONPATH=HERE)
    module_dir = sys.modules["swapio"].__file__ if "swapio" in sys.modules else None
    search = os.path.dirname(module_dir) if module_dir else os.environ.get("TORVEX_MODULE_DIR", "")
    mixed = [f"{work}/good.bin", f"{work}/bad.bin"]
    done = subprocess.run([sys.executable, "-c", CHILD, search, json.dumps(cases)] + mixed, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout.strip().splitlines()[-1])
    reports = dict(re.findall(r"<<(.*?)>>\n(.*?)(?=<<|\Z)", done.stderr, re.S))
    return results, reports, dict({c[0]: c[-1] for c in cases}, good=mixed[0], bad=mixed[1])


def expected_engine_lines(path, block, threads, nbytes, limit):
    slice_bytes = nbytes // threads
    lines = set()
    for start in range(0, nbytes, slice_bytes):
        for offset in range(start, start + slice_bytes, block):
            count = min(block, start + slice_bytes - offset)
            request = f"torvex_aio:  write of {count} bytes at file offset {offset}"
            if offset >= limit:
                lines.add(f"{request} failed error = {errno.EFBIG}")
            elif offset + count > limit:
                lines.add(f"{request} transferred {limit - offset} bytes")
    return lines


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failed_requests_are_reported_and_return_minus_one(swapio, child_run, case):
    name, path, block, threads, nbytes, limit, engine = case
    results, reports, files = child_run
    assert results[name] == ([0, -1] if path == "async" else [-1])
    lines = reports[name].splitlines()
    code = errno.EIO if name.startswith("short") else errno.EFBIG
    assert lines[-1] == f"torvex_aio:  aio write failed on {files[name]} error = {code}"
    assert set(lines[:-1]) == expected_engine_lines(path, block, threads, nbytes, limit)
    # What the kernel accepted below the limit did land.
    assert np.array_equal(file_bytes(files[name]), stamp_bytes(nbytes, 5)[:limit])


def aio_limit():
    with open("/proc/sys/fs/aio-max-nr") as f:
        return int(f.read())


@pytest.mark.parametrize("path", PATHS)
def test_context_that_cannot_be_created_fails_the_call(swapio, io_dir, capfd, path):
    depth = aio_limit() + 1  # more events than the system allows
    if depth > 1 << 22:
        pytest.skip("the system's AIO event limit is too large to exceed cheaply")
    runner = Runner(swapio, path, 4096, depth, threads=1)
    filename = f"{io_dir}/x.bin"
    assert runner.write(stamped(4096), filename) == ([0, -1] if path == "async" else [-1])
    err = capfd.readouterr().err.splitlines()
    assert re.fullmatch(r"torvex_aio:  io_queue_init failed error = (11|22)", err[0])
    code = err[0].rsplit(" ", 1)[1]
    assert err[1:] == [f"torvex_aio:  aio write failed on {filename} error = {code}"]


def test_wait_over_a_good_and_a_failed_operation_returns_minus_one(swapio, child_run):
    results, reports, files = child_run
    assert results["mixed"] == [0, 0, -1, 0]  # the second wait: both were collected
    lines = reports["mixed"].splitlines()
    assert lines[-1] == f"torvex_aio:  aio write failed on {files['bad']} error = {errno.EFBIG}"
    assert set(lines[:-1]) == expected_engine_lines("async", 4096, 2, 16384, LIMIT)
    assert np.array_equal(file_bytes(files["good"]), stamp_bytes(8192, 6))
