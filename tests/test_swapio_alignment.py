"""The O_DIRECT checks look only at what a transfer uses: a file not created
yet takes the alignment of the directory it will be created in, the block
size counts only where the transfer takes more than one block, and an empty
transfer makes no request at all (an empty write still creates its file).

The alignment is what the kernel reports (statx) for a file in the test
directory; cases that need 512 bytes are skipped where it is larger."""
import ctypes
import os

import numpy as np
import pytest
import torch

from test_swapio_support import PATHS, Guarded, Runner, file_bytes, stamp_bytes, stamped, write_file

pytest_plugins = ["test_swapio_support"]

STATX_DIOALIGN = 0x2000


def reported_alignment(path):
    """max(stx_dio_mem_align, stx_dio_offset_align) of path, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(256)  # struct statx
    if libc.statx(-100, path.encode(), 0, STATX_DIOALIGN, buf) != 0:  # AT_FDCWD
        return None
    mask = int.from_bytes(buf.raw[0:4], "little")
    mem, offset = (int.from_bytes(buf.raw[i:i + 4], "little") for i in (152, 156))
    return max(mem, offset) if mask & STATX_DIOALIGN and mem and offset else None


@pytest.fixture(scope="module")
def small_alignment(direct_io_root):
    probe = os.path.join(direct_io_root, "alignment-probe")
    write_file(probe, stamp_bytes(0))
    alignment = reported_alignment(probe)
    os.unlink(probe)
    if alignment is None or alignment > 512:
        pytest.skip(f"the test directory reports an O_DIRECT alignment of {alignment}, "
                    "not 512 bytes or less")
    return alignment


def threads_for(path):
    return 1 if path in ("aio", "handle") else 2


# A name without a directory part is a file of the working directory.
@pytest.mark.parametrize("exists,relative", [(False, False), (True, False), (False, True)],
                         ids=["new", "existing", "new-relative"])
@pytest.mark.parametrize("path", PATHS)
def test_write_of_2048_bytes_in_512_byte_blocks(swapio, io_dir, small_alignment, monkeypatch, path,
                                                exists, relative):
    filename = f"{io_dir}/f.bin"
    if relative:
        monkeypatch.chdir(io_dir)
        filename = "f.bin"
    if exists:
        write_file(filename, stamp_bytes(0))
    r = Runner(swapio, path, 512, 4, threads=threads_for(path))
    assert r.write(stamped(2048, salt=2), filename) == r.ok
    assert np.array_equal(file_bytes(filename), stamp_bytes(2048, 2))


# (path, block size, bytes): one request per transfer or per worker slice,
# shorter than a block size that meets no alignment.
SINGLE_REQUEST = [("aio", 1000, 512), ("handle", 1000, 512), ("pwrite", 1000, 1024),
                  ("sync", 1000, 1024), ("async", 1000, 1024)]


@pytest.mark.parametrize("path,block_size,nbytes", SINGLE_REQUEST)
def test_block_size_of_a_single_request_is_not_checked(swapio, io_dir, small_alignment, path,
                                                       block_size, nbytes):
    r = Runner(swapio, path, block_size, 4, threads=threads_for(path))
    written = f"{io_dir}/w.bin"
    assert r.write(stamped(nbytes, salt=3), written) == r.ok
    assert np.array_equal(file_bytes(written), stamp_bytes(nbytes, 3))
    target = Guarded(nbytes)
    assert r.read(target.tensor, written) == r.ok
    assert np.array_equal(target.bytes(), stamp_bytes(nbytes, 3)) and target.guards_intact()


@pytest.mark.parametrize("shift", [0, 64], ids=["aligned", "misaligned-address"])
@pytest.mark.parametrize("path", PATHS)
def test_empty_tensor_makes_no_request(swapio, io_dir, path, shift):
    # Neither the block size nor the address is used: both are accepted.
    r = Runner.shared(swapio, path, 1000, 4, threads=threads_for(path))
    empty = Guarded(0, shift=shift).tensor
    new = f"{io_dir}/new.bin"
    assert r.write(empty, new) == r.ok
    assert os.path.isfile(new) and os.path.getsize(new) == 0
    longer = f"{io_dir}/longer.bin"
    write_file(longer, stamp_bytes(8192, 4))
    assert r.write(empty, longer) == r.ok  # not truncated
    assert np.array_equal(file_bytes(longer), stamp_bytes(8192, 4))
    assert r.read(empty, new) == r.ok


def test_new_file_in_a_missing_directory_is_checked_against_4096(swapio, io_dir, capfd):
    # No directory to ask: the check assumes 4096 bytes, then the open fails.
    filename = f"{io_dir}/missing/f.bin"
    with pytest.raises(ValueError, match="transfer length of 2048 bytes is not a multiple of the "
                                         "4096-byte alignment"):
        swapio.aio_write(stamped(2048), filename, 4096, 4, False, False, False)
    assert swapio.aio_write(stamped(4096), filename, 4096, 4, False, False, False) == -1
    assert capfd.readouterr().err == f"torvex_aio:   open for write  failed on {filename} error = 2\n"
