"""The sanitizer step is live: a write to the byte just past a device
allocation, made through the platform library the modules load, stops the
process with an AddressSanitizer report, while a write that fills the
allocation passes. The platform refuses a fill that starts inside an
allocation and runs past its end; a fill that starts past the end lies in no
allocation it knows, so only the sanitizer can stop it. Each runs in a
child that reports on its own standard error, so that the deliberate report
neither stops the suite nor counts as a finding of the sanitizer run."""
import os
import re
import subprocess
import sys

import pytest

from conftest import MODULE_DIR

pytestmark = pytest.mark.sanitized

ALLOCATED = 16

CHILD = r"""
import ctypes, sys
platform = ctypes.CDLL(sys.argv[1])
allocated, offset, written = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ptr = ctypes.c_void_p()
assert platform.hipMalloc(ctypes.byref(ptr), ctypes.c_size_t(allocated)) == 0
start = ctypes.c_void_p(ptr.value + offset)
assert platform.hipMemset(start, 0x5A, ctypes.c_size_t(written)) == 0
assert platform.hipFree(ptr) == 0
print("done")
"""


def run_child(offset, written):
    library = os.path.join(MODULE_DIR, "libhostgpu.so")
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":log_path=stderr")
    args = [library, str(ALLOCATED), str(offset), str(written)]
    return subprocess.run([sys.executable, "-c", CHILD, *args], env=env, capture_output=True,
                          text=True, timeout=120)


def test_write_inside_the_allocation_passes():
    done = run_child(0, ALLOCATED)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["done"]
    assert "AddressSanitizer" not in done.stderr


def test_write_one_byte_past_the_allocation_is_reported():
    done = run_child(ALLOCATED, 1)
    assert done.returncode != 0
    assert "done" not in done.stdout
    assert "ERROR: AddressSanitizer: heap-buffer-overflow" in done.stderr, done.stderr
    assert "WRITE of size 1" in done.stderr, done.stderr
    assert re.search(rf"0 bytes (to the right of|after) {ALLOCATED}-byte region", done.stderr), done.stderr
