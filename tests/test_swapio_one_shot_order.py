"""The one-shot aio_read and aio_write note their start time, stat and open
the file, and only then build their kernel AIO context: a call that fails on
the file builds none, a call that transfers builds exactly one, and the
printed times include building it. The handle's read and write use the
handle's context and build none.

Contexts are counted, and delayed, by the hooks of tests/cpp/swapio_faults
preloaded into a child interpreter."""
import json
import os
import re
import subprocess
import sys

import pytest

from test_swapio_support import preloading

pytest_plugins = ["test_swapio_support"]

HERE = os.path.dirname(os.path.abspath(__file__))
DELAY_USEC = 200000

CHILD = r"""
import ctypes, json, os, sys
sys.path[:0] = [sys.argv[1]]
import swapio
from test_swapio_support import Guarded, stamp_bytes, stamped, write_file
hooks = ctypes.CDLL(sys.argv[2])
hooks.swapio_delay_contexts.argtypes = [ctypes.c_long]
work, delay = sys.argv[3], int(sys.argv[4])
write_file(f"{work}/in.bin", stamp_bytes(8192))
handle = swapio.aio_handle(4096, 4, False, False, 1)
calls = {
    "read missing file": lambda: swapio.aio_read(Guarded(8192).tensor, f"{work}/absent.bin",
                                                 4096, 4, False, False, False),
    "write unopenable path": lambda: swapio.aio_write(stamped(8192), f"{work}/no/dir.bin",
                                                      4096, 4, False, False, False),
    "read": lambda: swapio.aio_read(Guarded(8192).tensor, f"{work}/in.bin",
                                    4096, 4, False, True, False),
    "write": lambda: swapio.aio_write(stamped(8192), f"{work}/out.bin", 4096, 4, True, False, False),
    "handle read": lambda: handle.read(Guarded(8192).tensor, f"{work}/in.bin", False),
    "handle write": lambda: handle.write(stamped(8192), f"{work}/h.bin", False),
}
results = {}
for name, call in calls.items():
    before = hooks.swapio_contexts_built()
    outcome = call()
    results[name] = [outcome, hooks.swapio_contexts_built() - before]
hooks.swapio_delay_contexts(delay)
for name in ("read", "write"):
    print(f"<<delayed {name}>>", flush=True)
    results[f"delayed {name}"] = [calls[name](), 0]
print(json.dumps(results), flush=True)
"""

# (call, result, contexts built)
EXPECTED = [("read missing file", -1, 0), ("write unopenable path", -1, 0),
            ("read", 0, 1), ("write", 0, 1),
            ("handle read", 0, 0), ("handle write", 0, 0)]


@pytest.fixture(scope="module")
def child_run(swapio, direct_io_root):
    module_dir = os.path.dirname(swapio.__file__)
    hooks = os.path.join(module_dir, "libswapio_call_hooks.so")
    if not os.path.exists(hooks):
        pytest.skip(f"{hooks} is not built")
    work = os.path.join(direct_io_root, "one-shot")
    os.makedirs(work, exist_ok=True)
    done = subprocess.run([sys.executable, "-c", CHILD, module_dir, hooks, work, str(DELAY_USEC)],
                          env=preloading(hooks, PYTHONPATH=HERE),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    return json.loads(lines[-1]), "\n".join(lines[:-1]) + "\n"


@pytest.mark.parametrize("name,result,contexts", EXPECTED, ids=[e[0] for e in EXPECTED])
def test_contexts_built_by_each_call(child_run, name, result, contexts):
    assert child_run[0][name] == [result, contexts]


@pytest.mark.parametrize("name", ["read", "write"])
def test_printed_times_include_building_the_context(child_run, name):
    results, out = child_run
    assert results[f"delayed {name}"] == [0, 0]
    section = re.search(rf"<<delayed {name}>>\n(.*?)(?=<<|\Z)", out, re.S).group(1)
    times = re.fullmatch(r"Elapsed time\(usec\): aio = (\S+) call = (\S+)\n", section)
    assert times, section
    aio, call = (float(v) for v in times.groups())
    assert DELAY_USEC <= aio <= call
