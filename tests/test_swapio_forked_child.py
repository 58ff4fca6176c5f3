"""A handle's workers and I/O contexts exist only in the process that made
it: a child forked from that process is refused every transfer and wait on
the handle it inherited, at once, and may make a handle of its own. The
parent's handle works on, and a child that drops its copy exits."""
import gc
import os
import select
import time

import numpy as np
import pytest

from test_swapio_support import aligned, file_bytes, stamp_bytes, stamped, write_file

pytest_plugins = ["test_swapio_support"]

NBYTES = 8192
CHILD_SECONDS = 30


def in_child(body):
    """Runs body() in a forked child and returns the line it reports, or
    fails the test when the child does not end in time (a hang)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            report = body()
        except BaseException as e:  # every outcome goes to the parent
            report = f"{type(e).__name__}: {e}"
        os.write(write_end, str(report).encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + CHILD_SECONDS
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(read_end)
            pytest.fail("the forked child did not end")
        time.sleep(0.01)
    ready, _, _ = select.select([read_end], [], [], 0)
    report = os.read(read_end, 4096).decode() if ready else ""
    os.close(read_end)
    return report


# (name, the call the child makes on the inherited handle h)
CALLS = [("sync_pwrite", lambda h, t, f: h.sync_pwrite(t, f)),
         ("sync_pread", lambda h, t, f: h.sync_pread(t, f)),
         ("async_pwrite", lambda h, t, f: h.async_pwrite(t, f)),
         ("async_pread", lambda h, t, f: h.async_pread(t, f)),
         ("pwrite", lambda h, t, f: h.pwrite(t, f, True, False)),
         ("pread", lambda h, t, f: h.pread(t, f, True, True)),
         ("write", lambda h, t, f: h.write(t, f, False)),
         ("read", lambda h, t, f: h.read(t, f, False)),
         ("wait", lambda h, t, f: h.wait())]


@pytest.mark.parametrize("name,call", CALLS, ids=[c[0] for c in CALLS])
def test_a_forked_child_is_refused_the_inherited_handle(swapio, io_dir, name, call):
    h = swapio.aio_handle(4096, 4, False, False, 2)
    filename = f"{io_dir}/f.bin"
    write_file(filename, stamp_bytes(NBYTES, salt=3))
    t = stamped(NBYTES, salt=4)
    parent = os.getpid()
    report = in_child(lambda: call(h, t, filename))
    assert report.startswith(f"RuntimeError: aio_handle was made in process {parent}, ")
    assert report.endswith(" does not have: make a new aio_handle here")
    assert np.array_equal(file_bytes(filename), stamp_bytes(NBYTES, 3))
    # The parent's handle is untouched by what its copy in the child did.
    assert h.sync_pwrite(t, filename) == 1
    assert np.array_equal(file_bytes(filename), stamp_bytes(NBYTES, 4))


def test_a_forked_child_can_make_a_handle_of_its_own(swapio, io_dir):
    filename = f"{io_dir}/f.bin"
    t = stamped(NBYTES, salt=5)
    back = aligned(NBYTES)

    def body():
        own = swapio.aio_handle(4096, 4, False, False, 2)
        return own.sync_pwrite(t, filename), own.sync_pread(back, filename)

    assert in_child(body) == "(1, 1)"
    assert np.array_equal(file_bytes(filename), stamp_bytes(NBYTES, 5))


def test_a_forked_child_drops_a_handle_with_an_operation_pending(swapio, io_dir):
    # The parent's worker may hold its queue's lock at the fork; the child's
    # copy of the handle must not wait for it.
    handles = [swapio.aio_handle(1 << 20, 4, False, False, 1)]
    write_file(f"{io_dir}/long.bin", stamp_bytes(32 << 20, salt=1))
    long_read = aligned(32 << 20)
    assert handles[0].async_pread(long_read, f"{io_dir}/long.bin") == 0

    def body():
        handles.clear()  # the child's only reference to its copy
        gc.collect()
        return "dropped"

    assert in_child(body) == "dropped"
    assert handles[0].wait() == 1
    assert np.array_equal(long_read.numpy(), stamp_bytes(32 << 20, salt=1))
