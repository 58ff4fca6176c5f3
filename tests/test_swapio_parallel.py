"""Parallel operations: the split into one slice per worker, the lines for a
size mismatch and for a size that does not divide, and wait's bookkeeping."""
import gc
import os

import numpy as np
import pytest

from test_swapio_support import Guarded, file_bytes, stamp_bytes, stamped, write_file

pytest_plugins = ["test_swapio_support"]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("threads", [1, 2, 3, 4])
@pytest.mark.parametrize("engine", [(False, False), (True, True)])
def test_each_worker_moves_its_own_slice(swapio, io_dir, threads, engine):
    # 12 pages split into 12/threads pages per worker; blocks of 8192 make
    # the slices of 3 and 4 workers end in a short request.
    nbytes = 12 * 4096
    h = swapio.aio_handle(8192, 2, *engine, threads)
    filename = f"{io_dir}/slices.bin"
    assert h.sync_pwrite(stamped(nbytes, salt=11), filename) == 1
    assert np.array_equal(file_bytes(filename), stamp_bytes(nbytes, 11))
    write_file(filename, stamp_bytes(nbytes, 12))
    target = Guarded(nbytes)
    assert h.sync_pread(target.tensor, filename) == 1
    assert np.array_equal(target.bytes(), stamp_bytes(nbytes, 12)) and target.guards_intact()


# The split, the alignment check and the validation all go by the file's
# size: a tensor of 16485 bytes, neither divisible by the workers nor
# aligned, still takes the file's two slices.
@pytest.mark.parametrize("buffer_bytes,validate", [(16384, False), (16485, True)])
def test_pread_of_shorter_file_prints_mismatch_and_reads_the_file_slices(swapio, io_dir, capfd,
                                                                         buffer_bytes, validate):
    filename = f"{io_dir}/half.bin"
    write_file(filename, stamp_bytes(8192, salt=13))
    target = Guarded(buffer_bytes)
    h = swapio.aio_handle(4096, 4, False, False, 2)
    assert h.pread(target.tensor, filename, validate, False) == 1
    validation = (f"regular read of {filename} returned 8192 bytes\n"
                  "Pass: correctness of  torvex_aio_read()using read()\n") if validate else ""
    assert capfd.readouterr().out == (
        f"{filename}: buffer nbytes != file bytes {buffer_bytes} != 8192\n" + validation)
    got = target.bytes()
    assert np.array_equal(got[:8192], stamp_bytes(8192, 13))  # worker 0: 0-4095, worker 1: 4096-8191
    assert (got[8192:] == 0x5A).all() and target.guards_intact()


@pytest.mark.parametrize("read_op,nbytes,threads", [(False, 1000, 3), (False, 12288, 5), (True, 8192, 3),
                                                     (False, 3, 4), (True, 2, 3)])
def test_size_not_divisible_by_workers_is_refused(swapio, io_dir, capfd, read_op, nbytes, threads):
    filename = f"{io_dir}/odd.bin"
    h = swapio.aio_handle(4096, 4, False, False, threads)
    if read_op:
        write_file(filename, stamp_bytes(nbytes))
        assert h.sync_pread(Guarded(nbytes).tensor, filename) == -1
    else:
        assert h.sync_pwrite(stamped(nbytes), filename) == -1
        assert not os.path.exists(filename)
    op = "Read" if read_op else "Write"
    assert capfd.readouterr().out == (f"torvex_aio failure: parallel {op} num_bytes = {nbytes} "
                                      f"not divisible by thread count = {threads}\n")
    assert h.wait() == 0


def test_wait_collects_async_operations_in_order_and_closes_their_files(swapio, io_dir):
    h = swapio.aio_handle(4096, 4, False, True, 2)
    assert h.wait() == 0
    before = open_fds()
    sources = [stamped(16384, salt=s) for s in (21, 22)]
    names = [f"{io_dir}/a.bin", f"{io_dir}/b.bin"]
    assert [h.async_pwrite(s, n) for s, n in zip(sources, names)] == [0, 0]
    assert h.wait() == 2
    assert open_fds() == before
    for salt, name in zip((21, 22), names):
        assert np.array_equal(file_bytes(name), stamp_bytes(16384, salt))
    assert h.wait() == 0


def test_sync_operation_also_completes_earlier_async_ones(swapio, io_dir):
    h = swapio.aio_handle(4096, 4, False, False, 2)
    write_file(f"{io_dir}/in.bin", stamp_bytes(16384, salt=31))
    target = Guarded(16384)
    assert h.async_pread(target.tensor, f"{io_dir}/in.bin") == 0
    assert h.sync_pwrite(stamped(16384, salt=32), f"{io_dir}/out.bin") == 2
    assert np.array_equal(target.bytes(), stamp_bytes(16384, 31))
    assert np.array_equal(file_bytes(f"{io_dir}/out.bin"), stamp_bytes(16384, 32))


@pytest.mark.parametrize("pending", [0, 3])
def test_destroying_a_handle_ends_its_workers_and_closes_dropped_files(swapio, io_dir, pending):
    before = open_fds()
    h = swapio.aio_handle(4096, 4, False, False, 3)
    sources = [stamped(12288, salt=s) for s in range(pending)]
    for i, s in enumerate(sources):
        assert h.async_pwrite(s, f"{io_dir}/{i}.bin") == 0
    del h
    gc.collect()
    assert open_fds() == before
