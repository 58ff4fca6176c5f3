"""The tensor file: raw bytes at offset 0, created with mode 0600, written in
place without truncation; a shorter file fills only the tensor's start."""
import os
import stat

import numpy as np
import pytest

from test_swapio_support import PATHS, Guarded, Runner, file_bytes, stamp_bytes, stamped, write_file

pytest_plugins = ["test_swapio_support"]

PARALLEL = {"threads": 2}


@pytest.mark.parametrize("path", PATHS)
def test_new_file_has_mode_0600_and_exactly_the_bytes(swapio, io_dir, path):
    filename = f"{io_dir}/new.bin"
    runner = Runner.shared(swapio, path, 8192, 4, **PARALLEL)
    old_umask = os.umask(0o022)
    try:
        assert runner.write(stamped(16384, salt=3), filename) == runner.ok
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(os.stat(filename).st_mode) == 0o600
    assert np.array_equal(file_bytes(filename), stamp_bytes(16384, 3))


@pytest.mark.parametrize("path", PATHS)
def test_write_over_longer_file_keeps_its_tail(swapio, io_dir, path):
    filename = f"{io_dir}/long.bin"
    write_file(filename, stamp_bytes(3 * 16384, salt=9))
    runner = Runner.shared(swapio, path, 8192, 4, **PARALLEL)
    assert runner.write(stamped(16384, salt=4), filename) == runner.ok
    expected = np.concatenate([stamp_bytes(16384, 4), stamp_bytes(3 * 16384, 9)[16384:]])
    assert np.array_equal(file_bytes(filename), expected)


# Only the file's bytes move, so only the file's length must meet the O_DIRECT
# alignment: a tensor of any size that holds them will do.
@pytest.mark.parametrize("buffer_bytes", [3 * 8192, 8192 + 100])
@pytest.mark.parametrize("path", ["aio", "handle"])
def test_read_of_shorter_file_fills_only_the_tensor_start(swapio, io_dir, path, buffer_bytes):
    filename = f"{io_dir}/short.bin"
    write_file(filename, stamp_bytes(8192, salt=5))
    target = Guarded(buffer_bytes)
    runner = Runner.shared(swapio, path, 8192, 4)
    assert runner.read(target.tensor, filename) == runner.ok
    got = target.bytes()
    assert np.array_equal(got[:8192], stamp_bytes(8192, 5))
    assert (got[8192:] == 0x5A).all() and target.guards_intact()
