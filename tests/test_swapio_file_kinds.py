"""Only regular files are read or written. A path that names a FIFO, a
device, a directory or a socket is refused with ValueError before any I/O,
on every path; a file put in the path's place between the checks and the
open (by the preloaded hooks of tests/cpp/swapio_faults) is refused by the
open or by the check of the opened descriptor, and never blocks it.

Opening a FIFO can block for ever, so every case runs in a child process
with a timeout."""
import json
import os
import re
import stat
import subprocess
import sys

import pytest

from test_swapio_support import PATHS, preloading

pytest_plugins = ["test_swapio_support"]

HERE = os.path.dirname(os.path.abspath(__file__))
HOOKS = "libswapio_call_hooks.so"

KINDS = {"fifo": "a FIFO", "directory": "a directory", "chardev": "a character device",
         "socket": "a socket"}
MODES = {"fifo": stat.S_IFIFO, "directory": stat.S_IFDIR, "chardev": stat.S_IFCHR,
         "socket": stat.S_IFSOCK, "blockdev": stat.S_IFBLK}
# A file of another kind takes the path's place just before the open.
SWAPS = [("fifo", "write"), ("fifo", "read"), ("blockdev", "read")]

CASES = ([(f"{kind}-{op}-{path}", kind, op, path, False) for kind in KINDS
          for op in ("write", "read") for path in PATHS]
         + [(f"swapped-{kind}-{op}-{path}", kind, op, path, True) for kind, op in SWAPS
            for path in PATHS])

CHILD = r"""
import ctypes, json, os, socket, stat, sys
sys.path[:0] = [sys.argv[1]]
import swapio
from test_swapio_support import Guarded, Runner, stamp_bytes, stamped, write_file
hooks = ctypes.CDLL(sys.argv[2])
hooks.swapio_swap_before_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
work = sys.argv[3]
sockets = []

def make(kind, name):
    if kind == "fifo":
        os.mkfifo(name)
    elif kind == "directory":
        os.mkdir(name)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(name)
        sockets.append(s)
    elif kind == "blockdev":
        os.mknod(name, 0o600 | stat.S_IFBLK, os.makedev(7, 0))  # a loop device, opened read-only

results = {}
for name, kind, op, path, swapped in json.loads(sys.argv[4]):
    filename = "/dev/null" if kind == "chardev" else f"{work}/{name}"
    if swapped:
        write_file(filename, stamp_bytes(4096))
        try:
            make(kind, filename + ".other")
        except PermissionError as e:
            results[name] = {"skip": str(e)}
            continue
        hooks.swapio_swap_before_open(filename.encode(), (filename + ".other").encode())
    else:
        make(kind, filename)
    target = Guarded(4096)
    sys.stderr.write(f"<<{name}>>\n"); sys.stderr.flush()
    runner = Runner(swapio, path, 4096, 4, threads=1)
    try:
        outcome = {"result": runner.write(stamped(4096), filename) if op == "write"
                   else runner.read(target.tensor, filename)}
    except Exception as e:
        outcome = {"raised": type(e).__name__, "message": str(e)}
    hooks.swapio_swap_before_open(b"", b"")
    outcome["untouched"] = bool((target.bytes() == 0x5A).all()) and target.guards_intact()
    outcome["mode"] = stat.S_IFMT(os.stat(filename).st_mode)
    results[name] = outcome
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def child_run(swapio, direct_io_root):
    module_dir = os.path.dirname(swapio.__file__)
    hooks = os.path.join(module_dir, HOOKS)
    if not os.path.exists(hooks):
        pytest.skip(f"{hooks} is not built")
    work = os.path.join(direct_io_root, "kinds")
    os.makedirs(work, exist_ok=True)
    done = subprocess.run([sys.executable, "-c", CHILD, module_dir, hooks, work, json.dumps(CASES)],
                          env=preloading(hooks, PYTHONPATH=HERE),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout.strip().splitlines()[-1])
    reports = dict(re.findall(r"<<(.*?)>>\n(.*?)(?=<<|\Z)", done.stderr, re.S))
    return results, reports, work


def filename(work, name, kind):
    return "/dev/null" if kind == "chardev" else f"{work}/{name}"


@pytest.mark.parametrize("name,kind,op,path,swapped", [c for c in CASES if not c[4]],
                         ids=[c[0] for c in CASES if not c[4]])
def test_file_that_is_not_regular_is_refused(child_run, name, kind, op, path, swapped):
    results, reports, work = child_run
    where = filename(work, name, kind)
    assert results[name] == {"raised": "ValueError",
                             "message": f"{where} is {KINDS[kind]}, not a regular file",
                             "untouched": True, "mode": MODES[kind]}
    assert reports[name] == ""


@pytest.mark.parametrize("name,kind,op,path,swapped", [c for c in CASES if c[4]],
                         ids=[c[0] for c in CASES if c[4]])
def test_file_swapped_in_before_the_open_is_refused(child_run, name, kind, op, path, swapped):
    results, reports, work = child_run
    outcome = results[name]
    if "skip" in outcome:
        pytest.skip(f"no device node can be made here: {outcome['skip']}")
    where = filename(work, name, kind)
    assert outcome["mode"] == MODES[kind]  # the swap did happen
    assert outcome["untouched"]
    if kind == "blockdev":
        # The open succeeds; the opened descriptor is checked.
        assert outcome["raised"] == "ValueError"
        assert outcome["message"] == f"{where} is a block device, not a regular file"
        assert reports[name] == ""
    else:
        # A FIFO never blocks the open: without a reader a write end cannot
        # be opened (ENXIO), and a read end refuses O_DIRECT (EINVAL).
        assert outcome["result"] == ([-1, 0] if path == "async" else [-1])
        code = 6 if op == "write" else 22
        assert reports[name] == f"torvex_aio:   open for {op}  failed on {where} error = {code}\n"
