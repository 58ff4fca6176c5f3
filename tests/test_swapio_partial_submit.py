"""A submission the kernel accepts only in part fails the call: it is
reported, the call returns -1, the accepted requests are reaped (and did
their transfer) and the engine never waits for the ones refused.

The refusal comes from a library preloaded into a child interpreter that
cuts io_submit short at a chosen request (tests/cpp/swapio_faults)."""
import errno
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from test_swapio_support import ENGINES, GUARD, PATHS, file_bytes, preloading, stamp_bytes

pytest_plugins = ["test_swapio_support"]

HERE = os.path.dirname(os.path.abspath(__file__))
BLOCK, DEPTH, NBYTES = 4096, 4, 8 * 4096
# Requests accepted before the refused one: part of the first submission,
# none of it, and (sequential engine only, whose batches are fixed) one
# request into the second batch.
REFUSALS = [(2, engine) for engine in ENGINES] + [(0, engine) for engine in ENGINES] + [
    (5, engine) for engine in ENGINES if not engine[1]]

CASES = [(f"{op}-{path}-s{int(engine[0])}o{int(engine[1])}-a{accepted}", op, path, engine, accepted)
         for op in ("write", "read") for path in PATHS for accepted, engine in REFUSALS]

CHILD = r"""
import ctypes, json, sys
sys.path[:0] = [sys.argv[1]]
import swapio
from test_swapio_support import Guarded, Runner, stamped, write_file, stamp_bytes
refuse = ctypes.CDLL(sys.argv[2]).swapio_refuse_request
refuse.argtypes = [ctypes.c_long]
block, depth, nbytes = json.loads(sys.argv[3])
results = {}
for name, op, path, engine, accepted, filename in json.loads(sys.argv[4]):
    runner = Runner(swapio, path, block, depth, *engine, threads=1)
    if op == "read":
        write_file(filename, stamp_bytes(nbytes, 3))
        target = Guarded(nbytes)
    sys.stderr.write(f"<<{name}>>\n"); sys.stderr.flush()
    refuse(accepted)
    if op == "write":
        results[name] = runner.write(stamped(nbytes, salt=4), filename)
    else:
        results[name] = runner.read(target.tensor, filename)
        write_file(filename + ".got", target.bytes())
    refuse(-1)
    # Two one-block writes on the same handle and workers after the failure.
    after = [runner.write(stamped(block, salt=s), filename + ".after") for s in (5, 6)]
    results[name + " after"] = [sum(after, []), runner.ok * 2]
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def child_run(direct_io_root):
    module_dir = os.path.dirname(sys.modules["swapio"].__file__)
    shim = os.path.join(module_dir, "libswapio_submit_refusal.so")
    if not os.path.exists(shim):
        pytest.skip(f"{shim} is not built")
    work = os.path.join(direct_io_root, "partial")
    os.makedirs(work, exist_ok=True)
    cases = [list(c) + [f"{work}/{c[0]}.bin"] for c in CASES]
    env = preloading(shim, PYTHONPATH=HERE)
    # A wait for a request that was never accepted would never return.
    done = subprocess.run([sys.executable, "-c", CHILD, module_dir, shim,
                           json.dumps([BLOCK, DEPTH, NBYTES]), json.dumps(cases)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout.strip().splitlines()[-1])
    reports = dict(re.findall(r"<<(.*?)>>\n(.*?)(?=<<|\Z)", done.stderr, re.S))
    return results, reports, {c[0]: c[-1] for c in cases}


@pytest.mark.parametrize("name,op,path,engine,accepted", CASES, ids=[c[0] for c in CASES])
def test_partly_accepted_submission_fails_the_call(swapio, child_run, name, op, path, engine,
                                                   accepted):
    results, reports, files = child_run
    assert results[name] == ([0, -1] if path == "async" else [-1])

    # One request at a time, or a submission of which nothing was accepted:
    # the refused call returns the kernel's error itself.
    in_batch = accepted % DEPTH
    kernel_error = engine[0] or in_batch == 0
    code = errno.EAGAIN if kernel_error else errno.EIO
    expected = ([f"torvex_aio:  io_submit failed error = {code}"] if kernel_error else []) + [
        f"torvex_aio:  io_submit accepted {in_batch} of {DEPTH} requests",
        f"torvex_aio:  aio {op} failed on {files[name]} error = {code}"]
    assert reports[name].splitlines() == expected

    # Nothing the failed call submitted is left in flight to be taken for
    # the completion of a later request: the later calls succeed silently.
    after, ok = results[name + " after"]
    assert after == ok
    assert np.array_equal(file_bytes(files[name] + ".after"), stamp_bytes(BLOCK, 6))

    done = accepted * BLOCK
    if op == "write":
        assert np.array_equal(file_bytes(files[name]), stamp_bytes(NBYTES, 4)[:done])
    else:
        got = file_bytes(files[name] + ".got")
        assert np.array_equal(got[:done], stamp_bytes(NBYTES, 3)[:done])
        assert (got[done:] == GUARD).all()
